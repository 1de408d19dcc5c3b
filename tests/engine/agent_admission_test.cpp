// Agent admission: the decision on a hello (as a table), the room an agent is
// bound to, the return of a bound agent from its own or another address, two
// admissions racing for one free room, and the messages and previews.

#include "engine/agent_admission.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/engine_test_util.h"
#include "hub/audit.h"
#include "records/config.h"
#include "runtime/unbounded_queue.h"

namespace tvm::engine {
namespace {

using records::AgentHello;
using records::Config;
using records::Room;

// The pairing key every Central stores. Admission trims the key a hello sends and ignores ASCII
// case before comparing it with this, so "  KP7MQ2XZ\t" is accepted as it.
constexpr std::string_view kKey = "Kp7mQ2xZ";
// The default address for admit(). It differs from room 2's host, so room 2's own agent calling
// from here counts as coming from another address.
constexpr std::string_view kAgentIp = "192.168.10.21";

// A central with its history and config.json in a temporary folder, and the
// configuration a case starts from: three rooms, room 2 bound to
// "agente-sala-02" at 192.168.10.22, room 3 free with a blank host.
class Central {
 public:
  // `setup` runs last inside the same update, so a case can override the three-room default: clear
  // the rooms, blank the key or turn on automatic acceptance. Room 1 gets a host so it never
  // counts as free, which leaves room 3 as the only free room.
  explicit Central(const std::function<void(Config&)>& setup = {})
      : state(std::make_shared<hub::CentralState>(dir.path() / "config.json")) {
    // The history database is opened with its schema so admissions can write audit rows and
    // audit() can read them back.
    state->history.attach(hub::testing::open_with_schema(dir.path() / hub::kHistoryDbFileName));
    // This update runs before any test takes its change_count() baseline, so tests measure only
    // what the admission itself changes.
    state->config.update([&](Config& c) {
      c.settings.agentKey = std::string(kKey);
      c.rooms = {records::new_numbered_room(1), records::new_numbered_room(2), records::new_numbered_room(3)};
      c.rooms[0].host = "10.0.0.1";
      c.rooms[1].host = "192.168.10.22";
      c.rooms[1].via = tvm::records::Via::Agent;
      c.rooms[1].agentId = "agente-sala-02";
      if (setup) setup(c);
    });
  }

  // The outcome of one admission: every message queued to the agent during the call, plus the
  // agent registry's entry afterwards (empty if admission registered nothing).
  struct Admitted {
    std::vector<std::string> messages;
    std::optional<hub::AgentInfo> info;
  };

  // admit_agent runs to completion before the queue is drained, so `messages` holds exactly what
  // it sent. Session tag 77 is fixed so DecidesEachHello can check that it is stored.
  Admitted admit(const AgentHello& hello, std::string_view ip = kAgentIp) {
    auto [sender, receiver] = runtime::make_unbounded_queue<std::string>();
    admit_agent(*state, hello, std::string(ip), sender, 77);
    Admitted out;
    while (auto m = receiver.try_recv()) out.messages.push_back(std::move(*m));
    out.info = state->agents.find(hello.agentId);
    return out;
  }

  Config config() const { return state->config.copy(); }
  // Returns a pointer into `c`, so the Config must outlive its use. It returns nullptr when no
  // room has that id.
  const Room* room(const Config& c, std::uint32_t id) const {
    for (const auto& r : c.rooms)
      if (r.id == id) return &r;
    return nullptr;
  }
  // Reads at most 100 audit rows from the history database.
  std::vector<hub::AuditEntry> audit() {
    return state->history.with_db([](hub::HistoryDb& db) { return hub::list_audit(db, 100); });
  }

  // Declared before `state` so it is built first (state's initializer uses dir.path()) and
  // destroyed after it.
  hub::testing::TempDir dir;
  std::shared_ptr<hub::CentralState> state;
};

// Positional aggregate: the agent id, a fixed host name "PC-PRODUCAO" (which appears in audit
// details and new room names), the requested room, the key, a version, and the reported software.
// Key and room default to empty.
AgentHello hello(std::string agent_id, std::string key = {}, std::string room = {},
                 std::string software = "vmix") {
  return AgentHello{std::move(agent_id), "PC-PRODUCAO", std::move(room),
                    std::move(key),      "1.4.0",       std::move(software)};
}

// One admission case: the expected room (empty means the agent stays pending) and whether the
// configuration should be saved and its change counter advanced.
struct AdmissionCase {
  const char* name;
  std::function<void(Config&)> setup;
  AgentHello hello;
  std::string ip;
  std::optional<std::uint32_t> room;  // nothing: pending
  bool configChanged;
};

// Each case builds a fresh Central, admits one hello, and checks the message, the registry entry,
// the audit row, the configuration, the saved file and the feed's dirty flag.
TEST(AgentAdmission, DecidesEachHello) {
  // Clears the pairing key. The cases below show an empty key never matches, so only a bound agent
  // at its host or automatic acceptance gets in.
  const auto no_key = [](Config& c) { c.settings.agentKey.clear(); };
  // Turns on automatic acceptance. The cases show it admits a new agent whatever key it sends, but
  // it does not move a bound agent that calls from another address.
  const auto auto_accept = [](Config& c) { c.settings.autoAcceptAgents = true; };
  // A bound agent at its room's host is welcomed without any key check, and nothing changes
  // because the host already matches. The same agent with the key from elsewhere rebinds room 2 to
  // the new address, so the configuration changes. New agents that are admitted take room 3. Case
  // folding covers ASCII letters only, so the UTF-8 "ç" and "Ç" bytes never match each other.
  const std::vector<AdmissionCase> cases{
      {"bound agent from its room's host, wrong key",
       {},
       hello("agente-sala-02", "errada"),
       "192.168.10.22",
       2,
       false},
      {"bound agent from its room's host, no key at all", no_key, hello("agente-sala-02"), "192.168.10.22", 2,
       false},
      {"bound agent from another address with the key",
       {},
       hello("agente-sala-02", "kp7mq2xz"),
       "192.168.10.50",
       2,
       true},
      {"bound agent from another address without the key",
       {},
       hello("agente-sala-02", "errada"),
       "192.168.10.50",
       std::nullopt,
       false},
      {"bound agent from another address, automatic acceptance", auto_accept, hello("agente-sala-02"),
       "192.168.10.50", std::nullopt, false},
      {"key with spaces and another case",
       {},
       hello("agente-novo-01", "  KP7MQ2XZ\t"),
       "192.168.10.30",
       3,
       true},
      {"wrong key", {}, hello("agente-novo-01", "Kp7mQ2xY"), "192.168.10.30", std::nullopt, false},
      {"non-ASCII letters compare exactly",
       [](Config& c) { c.settings.agentKey = "chave-\xC3\xA7\xC3\xA3o"; },  // chave-ção
       hello("agente-novo-01", "CHAVE-\xC3\x87\xC3\x83O"), "192.168.10.30", std::nullopt,
       false},  // CHAVE-ÇÃO
      {"non-ASCII letters, same bytes, ASCII case differs",
       [](Config& c) { c.settings.agentKey = "chave-\xC3\xA7\xC3\xA3o"; },
       hello("agente-novo-01", "CHAVE-\xC3\xA7\xC3\xA3O"), "192.168.10.30", 3, true},
      {"empty pairing key admits nobody", no_key, hello("agente-novo-01"), "192.168.10.30", std::nullopt,
       false},
      {"empty pairing key, automatic acceptance",
       [&](Config& c) {
         // Both setters touch different settings, so their order does not matter.
         no_key(c);
         auto_accept(c);
       },
       hello("agente-novo-01"), "192.168.10.30", 3, true},
      {"no key, automatic acceptance", auto_accept, hello("agente-novo-01", "errada"), "192.168.10.30", 3,
       true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Central central(tc.setup);
    const std::uint64_t changes = central.state->config.change_count();
    // Snapshot used to prove that a pending admission leaves the configuration untouched.
    const Config before = central.config();
    (void)central.state->feed.take_dirty();

    // Connects from tc.ip, not the default address, so host matching is exercised.
    const auto admitted = central.admit(tc.hello, tc.ip);

    // Exactly one reply each time: a welcome or the pending notice.
    ASSERT_EQ(admitted.messages.size(), 1u);
    ASSERT_TRUE(admitted.info.has_value());
    const hub::AgentInfo& info = *admitted.info;
    EXPECT_EQ(info.roomId, tc.room);
    // An agent counts as approved exactly when it was given a room.
    EXPECT_EQ(info.approved, tc.room.has_value());
    EXPECT_TRUE(info.connected);
    EXPECT_EQ(info.ip, tc.ip);
    EXPECT_EQ(info.sessionTag, 77u);
    // On a first connection both timestamps are set from the same moment.
    EXPECT_EQ(info.connectedAt, info.lastSeen);
    const auto audit = central.audit();
    ASSERT_FALSE(audit.empty());
    EXPECT_EQ(audit.front().actor, "agente");
    if (tc.room) {
      // The welcome is rebuilt after admission, so it reflects the room as just bound.
      EXPECT_EQ(admitted.messages[0],
                build_agent_assignment(*central.state, *tc.room, AssignmentKind::Welcome));
      EXPECT_EQ(audit.front().action, "conectado");
      // The detail names the hello's host name, the connecting address and the room id.
      EXPECT_EQ(audit.front().detail, fmt::format("PC-PRODUCAO ({}) \xE2\x86\x92 sala {}", tc.ip, *tc.room));
      const Config after = central.config();
      const Room* room = central.room(after, *tc.room);
      ASSERT_NE(room, nullptr);
      EXPECT_EQ(room->agentId, tc.hello.agentId);
      // Binding rewrites the room's host to the address the agent connected from.
      EXPECT_EQ(room->host, tc.ip);
      EXPECT_EQ(room->via.word(), "agent");
    } else {
      EXPECT_EQ(admitted.messages[0], build_agent_pending());
      EXPECT_EQ(audit.front().action, "pendente");
      EXPECT_EQ(audit.front().detail,
                fmt::format("PC-PRODUCAO ({}) aguardando aprova\xC3\xA7\xC3\xA3o", tc.ip));
      // Pending admissions neither bind nor edit anything.
      EXPECT_EQ(central.config(), before);
    }
    // The counter advances only when configChanged is true. For example, "bound agent from its
    // room's host" binds room 2 again to the same values and must not count as a change.
    EXPECT_EQ(central.state->config.change_count() > changes, tc.configChanged);
    // config.json is expected to exist only when this admission changed something, so the
    // constructor's update alone leaves no file behind.
    EXPECT_EQ(std::filesystem::exists(central.state->config.path()), tc.configChanged);
    // Every admission, pending ones included, marks the feed dirty.
    EXPECT_TRUE(central.state->feed.take_dirty());
  }
}

// Hellos left waiting without a key get one audit row per address and
// minute; a hello with a key that failed, and every welcome, get their row.
TEST(AgentAdmission, KeylessWaitingHellosShareOneRowPerAddress) {
  // Uses the default three rooms and the default key.
  Central central;
  // Counts the audit rows that have the given action.
  const auto rows = [&](std::string_view action) {
    const auto audit = central.audit();
    return std::count_if(audit.begin(), audit.end(),
                         [&](const hub::AuditEntry& row) { return row.action == action; });
  };
  // Five distinct keyless agents from the same address, all within one minute.
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(central.admit(hello(fmt::format("agente-anonimo-{}", i))).info->approved);
  }
  // They share one row because the rows are grouped by address and minute, not by agent.
  EXPECT_EQ(rows("pendente"), 1);
  // A key of blanks from a new address still gets the pending reply and a fresh row.
  EXPECT_EQ(central.admit(hello("agente-anonimo-9", "  "), "192.168.10.99").messages.at(0),
            build_agent_pending());
  EXPECT_EQ(rows("pendente"), 2);  // another address
  (void)central.admit(hello("agente-anonimo-9", "  "), "192.168.10.99");
  // The same address again within the minute adds no row, because a blank key is treated as no
  // key.
  EXPECT_EQ(rows("pendente"), 2);  // blanks are no key
  // A wrong key is not throttled: two attempts add two rows, which brings the pending count to 4.
  for (int i = 0; i < 2; ++i) (void)central.admit(hello("agente-chave-errada", "errada"));
  EXPECT_EQ(rows("pendente"), 4);
  // The room's own agent from its host, without a key: welcomed, a row each.
  for (int i = 0; i < 2; ++i) {
    // Room 2's agent at its own host is welcomed without a key, and each welcome writes its own
    // row.
    EXPECT_TRUE(central.admit(hello("agente-sala-02"), "192.168.10.22").info->approved);
  }
  EXPECT_EQ(rows("conectado"), 2);
}

// The pending notice is constant, so agents can match it byte for byte.
TEST(AgentAdmission, PendingMessageIsTheFixedText) {
  EXPECT_EQ(
      build_agent_pending(),
      R"x({"message":"Aguardando aprovação na central (ou informe a chave de pareamento)","t":"pending"})x");
}

// A machine that knows only a bound agent's identity (shown in every snapshot)
// must not move its room; once the operator approves it, the room follows.
TEST(AgentAdmission, BoundAgentFromElsewhereWaitsForTheOperator) {
  // Automatic acceptance is on, which shows it does not cover a bound agent that calls from
  // elsewhere.
  Central central([](Config& c) { c.settings.autoAcceptAgents = true; });
  // The hello asks for room 2 by name and reuses its agent's id, but comes from a new address.
  const auto impostor = central.admit(hello("agente-sala-02", "", "Sala 02"), "192.168.10.66");
  EXPECT_FALSE(impostor.info->approved);
  // The room keeps its host, so a pending impostor cannot redirect it.
  EXPECT_EQ(central.room(central.config(), 2)->host, "192.168.10.22");
  // A preview from the still-pending agent is dropped rather than shown for room 2.
  store_agent_preview(*central.state, "agente-sala-02", {0xFF, 0xD8});
  EXPECT_EQ(central.state->rooms.preview(2), nullptr);

  // The approve handler binds the agent: the room's own agent, now elsewhere.
  EXPECT_EQ(bind_agent_room(*central.state, hello("agente-sala-02"), "192.168.10.66"), 2u);
  // After an explicit bind the room follows the agent to its new address, and a later admit there
  // is welcomed.
  EXPECT_EQ(central.room(central.config(), 2)->host, "192.168.10.66");
  // From then on it is welcomed there without a key.
  const auto back = central.admit(hello("agente-sala-02"), "192.168.10.66");
  // The welcome comes from the host match now stored for room 2.
  EXPECT_EQ(back.info->roomId, 2u);
}

// One binding case: the room id bind_agent_room should return, plus optional extra checks on that
// room.
struct BindCase {
  const char* name;
  std::function<void(Config&)> setup;
  AgentHello hello;
  std::uint32_t room;
  std::function<void(const Room&)> check;
};

// Each case disables room 3 and sets it to direct first, so every bind must also re-enable the
// room and switch it to agent. The cases follow one order of preference: the agent's own room,
// then a name match, then a room whose host equals the address, then a blank host, then a new
// room.
TEST(AgentAdmission, BindsTheFirstRoomThatFits) {
  // Adds a room with a name and a non-blank host that is not the agent's address, so only a name
  // match can pick it.
  const auto named = [](std::uint32_t id, std::string name) {
    return [id, name](Config& c) {
      Room r = records::new_numbered_room(id);
      r.name = name;
      r.host = "10.0.0.40";
      c.rooms.push_back(r);
    };
  };
  // 100 two-byte characters make 200 bytes. Cutting at 90 characters keeps 180 bytes, which is why
  // the check compares against substr(0, 180).
  std::string hundred_c;
  for (int i = 0; i < 100; ++i) hundred_c += "\xC3\xA7";  // ç
  // In "a room bound to another agent", room 7's name matches but its owner blocks it, so the bind
  // falls through to blank-hosted room 3. In "new room", only rooms 1 and 40 remain and both have
  // hosts, so a room 41 is created.
  const std::vector<BindCase> cases{
      {"own room first",
       [](Config& c) { c.rooms[0].agentId = "agente-novo-01"; },
       hello("agente-novo-01"),
       1,
       {}},
      {"name, ASCII case and spaces ignored", named(7, "Audit\xC3\xB3rio B"),
       hello("agente-novo-01", "", "  audit\xC3\xB3rio b "), 7,
       [](const Room& r) { EXPECT_EQ(r.name, "audit\xC3\xB3rio b"); }},
      {"a room bound to another agent is never taken",
       [&](Config& c) {
         // Adds room 7 named "Plenaria", then binds it to another agent.
         named(7, "Plenaria")(c);
         c.rooms.back().agentId = "outro-agente-9";
       },
       hello("agente-novo-01", "", "Plenaria"),
       3,
       {}},
      {"host equal to the connection's address",
       [](Config& c) {
         // Room 8's host equals the connecting address, and it outranks blank-hosted room 3.
         Room r = records::new_numbered_room(8);
         r.host = std::string(kAgentIp);
         c.rooms.push_back(r);
       },
       hello("agente-novo-01"),
       8,
       {}},
      {"blank host", [](Config& c) { c.rooms[2].host = " \t"; }, hello("agente-novo-01"), 3, {}},
      {"new room one past the highest id, named after the host",
       [](Config& c) {
         // Leaves room 1 (which has a host) and room 2 renumbered to 40 (which is bound), so no
         // existing room is free.
         c.rooms.resize(2);
         c.rooms[1].id = 40;
       },
       hello("agente-novo-01", "", "", "auto"), 41,
       [](const Room& r) {
         // The new room takes the hello's host name; with software "auto" it gets kind vmix and
         // expects the multicorder.
         EXPECT_EQ(r.name, "PC-PRODUCAO");
         EXPECT_EQ(r.kind.word(), "vmix");
         EXPECT_TRUE(r.expect.multi);
       }},
      {"first room of an empty configuration",
       [](Config& c) { c.rooms.clear(); },
       hello("agente-novo-01"),
       1,
       {}},
      {"OBS software sets the kind and drops the multicorder",
       {},
       hello("agente-novo-01", "", "", "obs"),
       3,
       [](const Room& r) {
         // An OBS report switches the room to obs and stops expecting the multicorder.
         EXPECT_EQ(r.kind.word(), "obs");
         EXPECT_FALSE(r.expect.multi);
       }},
      {"other software leaves the kind", [](Config& c) { c.rooms[2].kind = tvm::records::SourceKind::Obs; },
       hello("agente-novo-01", "", "", "auto"), 3,
       [](const Room& r) {
         // Software "auto" keeps the obs kind that setup gave room 3.
         EXPECT_EQ(r.kind.word(), "obs");
         EXPECT_FALSE(r.expect.multi);
       }},
      {"long room name cut at 90 characters",
       {},
       hello("agente-novo-01", "", hundred_c),
       3,
       [&](const Room& r) { EXPECT_EQ(r.name, hundred_c.substr(0, 180)); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The captured case's setup runs after room 3 is disabled, so a case can still override that.
    Central central([&](Config& c) {
      c.rooms[2].enabled = false;
      c.rooms[2].via = tvm::records::Via::Direct;
      if (tc.setup) tc.setup(c);
    });
    // Baseline; every successful bind must advance the counter.
    const std::uint64_t changes = central.state->config.change_count();
    EXPECT_EQ(bind_agent_room(*central.state, tc.hello, kAgentIp), tc.room);
    const Config after = central.config();
    const Room* room = central.room(after, tc.room);
    ASSERT_NE(room, nullptr);
    EXPECT_EQ(room->agentId, "agente-novo-01");
    EXPECT_EQ(room->via.word(), "agent");
    EXPECT_EQ(room->host, kAgentIp);
    EXPECT_TRUE(room->enabled);
    if (tc.check) tc.check(*room);
    // A bind always changes the configuration, because at least the room's agent, via and enabled
    // fields are written.
    EXPECT_GT(central.state->config.change_count(), changes);
  }
}

// kMaxRooms rooms, each with a distinct host: nothing is free and no room can be added.
TEST(AgentAdmission, FullConfigurationAdmitsNobody) {
  Central central([](Config& c) {
    c.rooms.clear();
    for (std::uint32_t id = 1; id <= kMaxRooms; ++id) {
      Room r = records::new_numbered_room(id);
      r.host = fmt::format("10.0.1.{}", id);
      c.rooms.push_back(r);
    }
  });
  // Snapshot to show that even a valid key leaves the configuration as it was.
  const Config before = central.config();
  const auto admitted = central.admit(hello("agente-novo-01", std::string(kKey)));
  // The only reply is the pending notice; no welcome follows.
  EXPECT_EQ(admitted.messages, std::vector<std::string>{build_agent_pending()});
  EXPECT_FALSE(admitted.info->approved);
  EXPECT_EQ(central.config(), before);
  // Binding directly also finds no room and reports nothing.
  EXPECT_EQ(bind_agent_room(*central.state, hello("agente-novo-02"), "10.9.9.9"), std::nullopt);
}

// The choice and the binding happen under one writer lock: of two agents
// admitted at once, one takes the last free room and the other finds the
// configuration full.
TEST(AgentAdmission, ConcurrentAdmissionsNeverShareARoom) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    Central central([](Config& c) {
      c.rooms.clear();
      for (std::uint32_t id = 1; id <= kMaxRooms; ++id) {
        Room r = records::new_numbered_room(id);
        r.host = fmt::format("10.0.1.{}", id);
        if (id == 17) r.host.clear();
        c.rooms.push_back(r);
      }
    });
    // Both threads wait here so their admissions start as close together as possible.
    std::latch start(2);
    const auto admit = [&](std::string id, std::string ip) {
      auto [sender, receiver] = runtime::make_unbounded_queue<std::string>();
      start.arrive_and_wait();
      // Each call gets its own queue, and the replies are discarded; the verdict is read from the
      // registry.
      admit_agent(*central.state, hello(std::move(id), std::string(kKey)), std::move(ip), sender, 1);
    };
    std::thread a(admit, "agente-corrida-a", "192.168.20.1");
    std::thread b(admit, "agente-corrida-b", "192.168.20.2");
    a.join();
    b.join();

    const auto info_a = central.state->agents.find("agente-corrida-a");
    const auto info_b = central.state->agents.find("agente-corrida-b");
    ASSERT_TRUE(info_a && info_b);
    // Exactly one of the two is approved.
    EXPECT_NE(info_a->approved, info_b->approved);
    const auto& winner = info_a->approved ? *info_a : *info_b;
    // The winner must hold room 17, the only free room.
    EXPECT_EQ(winner.roomId, 17u);
    const Config after = central.config();
    // The loser created no extra room, so the count is still kMaxRooms.
    EXPECT_EQ(after.rooms.size(), kMaxRooms);
    EXPECT_EQ(central.room(after, 17)->agentId, winner.agentId);
  }
}

// Builds assignments from a configuration with an event name, SRT inputs and an obs kind on room
// 2.
TEST(AgentAdmission, AssignmentCarriesTheRoomAndTheStoredPollInterval) {
  Central central([](Config& c) {
    // 60000 ms is passed through unchanged in the JSON's pollMs.
    c.settings.pollMs = 60000;  // outside what the pollers clamp to; sent as stored
    c.event.name = "Congresso";
    c.rooms[1].srtInputs = {"SRT Palco", "SRT 2"};
    c.rooms[1].kind = tvm::records::SourceKind::Obs;
  });
  // The welcome's exact text: the room's id, name, kind, SRT inputs, the event name and the stored
  // poll interval.
  EXPECT_EQ(build_agent_assignment(*central.state, 2, AssignmentKind::Welcome),
            R"({"approved":true,"event":"Congresso","kind":"obs","pollMs":60000,"roomId":2,)"
            R"("roomName":"Sala 02","srtInputs":["SRT Palco","SRT 2"],"t":"welcome"})");
  // The config kind differs only in its "t" value.
  EXPECT_NE(build_agent_assignment(*central.state, 2, AssignmentKind::Config)->find(R"("t":"config")"),
            std::string::npos);
  // A room that does not exist yields no assignment at all.
  EXPECT_EQ(build_agent_assignment(*central.state, 99, AssignmentKind::Config), std::nullopt);
}

// Each report writes the room's kind and saves the configuration.
TEST(AgentAdmission, ReportedSoftwareSetsTheRoomsKind) {
  Central central;
  const std::uint64_t changes = central.state->config.change_count();
  // OBS also turns off the multicorder expectation.
  set_room_software_from_agent(*central.state, 2, records::SourceKind::Obs);
  EXPECT_EQ(central.room(central.config(), 2)->kind.word(), "obs");
  EXPECT_FALSE(central.room(central.config(), 2)->expect.multi);
  set_room_software_from_agent(*central.state, 2, records::SourceKind::Vmix);
  EXPECT_EQ(central.room(central.config(), 2)->kind.word(), "vmix");
  // Saved and announced even when the room is gone.
  set_room_software_from_agent(*central.state, 99, records::SourceKind::Obs);
  // Three calls advance the counter by exactly three.
  EXPECT_EQ(central.state->config.change_count(), changes + 3);
  EXPECT_TRUE(std::filesystem::exists(central.state->config.path()));
}

// A registry entry for room 2's agent with the given approval and room.
hub::AgentInfo agent_entry(bool approved, std::optional<std::uint32_t> room) {
  hub::AgentInfo info;
  info.agentId = "agente-sala-02";
  info.connected = true;
  info.approved = approved;
  info.roomId = room;
  return info;
}

// A preview is kept only for an approved agent that has a room. Keeping one stores the bytes,
// bumps the room's previewRev and marks the feed dirty.
TEST(AgentAdmission, PreviewIsKeptOnlyForAnApprovedAgentWithARoom) {
  struct PreviewCase {
    const char* name;
    std::optional<hub::AgentInfo> agent;
    bool kept;
  };
  const std::vector<PreviewCase> cases{
      {"unknown agent", std::nullopt, false},
      {"pending agent", agent_entry(false, std::nullopt), false},
      {"approved without a room", agent_entry(true, std::nullopt), false},
      {"approved with its room", agent_entry(true, 2), true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Central central;
    // The unknown-agent case leaves the registry empty.
    if (tc.agent) central.state->agents.put(*tc.agent);
    central.state->rooms.put_runtime(2, records::new_room_runtime(2));
    (void)central.state->feed.take_dirty();

    // Three bytes stand in for an image.
    store_agent_preview(*central.state, "agente-sala-02", {0xFF, 0xD8, 0xFF});

    const hub::PreviewImage image = central.state->rooms.preview(2);
    EXPECT_EQ(image != nullptr, tc.kept);
    if (image) {
      EXPECT_EQ(*image, (std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF}));
    }
    // previewRev goes from 0 to 1 only when the image was kept.
    EXPECT_EQ(central.state->rooms.runtime(2)->previewRev, tc.kept ? 1u : 0u);
    // The feed is marked dirty only for a kept preview.
    EXPECT_EQ(central.state->feed.take_dirty(), tc.kept);
  }
}

// Keys match after trimming whitespace and folding ASCII case. An empty or all-blank key never
// matches, and non-ASCII bytes must be identical.
TEST(AgentAdmission, PairingKeyComparison) {
  struct KeyCase {
    std::string_view sent;
    std::string_view stored;
    bool matches;
  };
  const KeyCase cases[]{
      {"Kp7mQ2xZ", "Kp7mQ2xZ", true},
      {" kp7mq2xz\n", "KP7MQ2XZ ", true},
      {"Kp7mQ2x", "Kp7mQ2xZ", false},
      {"Kp7mQ2xZZ", "Kp7mQ2xZ", false},
      {"", "", false},
      {"  ", " ", false},
      {"\xC3\xA9", "\xC3\x89", false},  // é against É
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pairing_key_matches(c.sent, c.stored), c.matches) << c.sent << " / " << c.stored;
  }
}

}  // namespace
}  // namespace tvm::engine
