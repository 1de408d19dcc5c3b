// The state snapshot as the dashboard receives it: its exact text for a small
// central, the incident counters, the agents' order, and bytes from outside
// that are not UTF-8.

#include "engine/snapshot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "engine/engine_test_util.h"
#include "hub/incidents.h"

namespace tvm::engine {
namespace {

using records::json::Document;
using testing::FakeClock;
using testing::StateFixture;

// TVM_TEST_DATA when set, else the tests/data folder the build compiled in.
std::filesystem::path golden_path(const std::string& name) {
  // When TVM_TEST_DATA is set it wins over the folder compiled in, so the golden files can be read
  // from another place without rebuilding.
  const char* env = std::getenv("TVM_TEST_DATA");
  const std::filesystem::path dir =
      env ? std::filesystem::path(env) : std::filesystem::path(TVM_TEST_DATA_DIR);
  return dir / "engine" / name;
}

// TVM_UPDATE_GOLDEN=1 rewrites the file from the output (review the diff).
void expect_golden(const std::string& name, const std::string& actual) {
  // Any value of TVM_UPDATE_GOLDEN counts, since only the variable's presence is tested. The
  // temporary stream is flushed and closed at the end of this statement, so the read below sees
  // the new text and the comparison passes in that mode.
  if (std::getenv("TVM_UPDATE_GOLDEN")) std::ofstream(golden_path(name), std::ios::binary) << actual;
  // A missing golden file reads as empty text, so the comparison fails and prints the actual
  // output instead of crashing.
  std::ifstream in(golden_path(name), std::ios::binary);
  std::ostringstream stored;
  stored << in.rdbuf();
  EXPECT_EQ(actual, stored.str()) << "golden file " << name;
}

// Only the id and host name are set; every other field keeps its default, which the agent-order
// test relies on for a null room id.
hub::AgentInfo agent(std::string id, std::string hostname) {
  hub::AgentInfo info;
  info.agentId = std::move(id);
  info.hostname = std::move(hostname);
  return info;
}

class SnapshotTest : public ::testing::Test {
 protected:
  hub::CentralState& state() { return fixture_.state; }

  // Runs raw SQL on the history database inside its guarded access, so tests can put incident rows
  // into states the code under test does not create.
  void exec(std::string_view sql) {
    state().history.with_db([&](hub::HistoryDb& db) { hub::testing::exec_sql(db, sql); });
  }
  // Returns the new incident's id, which rises with each call, so later checks can tell which rows
  // were listed and in what order.
  std::int64_t store(const std::string& mode) {
    return state().history.with_db(
        [&](hub::HistoryDb& db) { return hub::testing::store_incident(db, mode); });
  }

  // Every snapshot is checked for valid UTF-8 before parsing. On a parse failure an empty Document
  // is returned, so the test reports failures and goes on instead of aborting.
  Document snapshot() {
    const auto text = publish_state_snapshot(state(), clock_.clock());
    EXPECT_TRUE(base::is_valid_utf8(*text));
    auto doc = records::json::parse_document(*text);
    EXPECT_TRUE(doc.ok()) << *text;
    return doc.ok() ? *doc : Document();
  }

  StateFixture fixture_;
  FakeClock clock_;
};

// Every time, path, port and version is fixed, so the whole snapshot text can be compared with a
// stored golden file byte for byte.
TEST_F(SnapshotTest, TwoRoomsOneIncidentOneAgent) {
  state().startedAt = "2025-05-10T13:55:00.000-03:00";
  state().dataDir = "/var/lib/vondra";
  state().reportsDir = "/var/lib/vondra/relatorios";
  state().port = 8765;
  state().config.update([](records::Config& config) {
    config.event.name = "Congresso de Teste";
    records::Room a = records::new_numbered_room(1);
    a.name = "Audit\xC3\xB3rio A";
    a.host = "10.0.0.11";
    a.password = "segredo-da-sala";
    records::Room b = records::new_numbered_room(2);
    b.kind = tvm::records::SourceKind::Obs;
    b.port = 4455;
    b.enabled = false;
    config.rooms = {a, b};
    config.settings.telegramToken = "123:token-do-bot";
    config.settings.agentKey = "chave-de-pareamento";
  });

  records::RoomRuntime rt = records::new_room_runtime(1);
  rt.conn = records::Conn::Online;
  rt.software = "vMix";
  rt.version = "27.0.0.49";
  rt.lastOk = FakeClock::text_at(std::chrono::seconds(1));
  rt.rec = records::OutputState::Off;
  // A NaN sample, so the golden text pins how a value that is not finite is written.
  rt.history = {-18.5, std::numeric_limits<double>::quiet_NaN()};
  rt.conditions = {records::Condition{"rec", records::Level::Danger, "Grava\xC3\xA7\xC3\xA3o parada",
                                      FakeClock::text_at(std::chrono::seconds(0)), true}};
  rt.severity = records::Severity::Danger;
  state().rooms.put_runtime(1, rt);  // room 2 has none yet: a fresh one is listed

  store("real");

  hub::AgentInfo pc = agent("ag-01", "PC-SALA-01");
  pc.roomName = "Sala 01";
  pc.ip = "10.0.0.11";
  pc.version = "1.1.0";
  pc.software = "vmix";
  pc.connected = true;
  pc.approved = true;
  pc.roomId = 1;
  pc.connectedAt = FakeClock::text_at(std::chrono::seconds(2));
  pc.lastSeen = FakeClock::text_at(std::chrono::seconds(3));
  state().agents.put(pc);

  // The clock is moved past the 0 to 3 second stamps set above, so the snapshot's own time differs
  // from each of them.
  clock_.set(std::chrono::seconds(4));
  const auto text = publish_state_snapshot(state(), clock_.clock());
  expect_golden("snapshot_two_rooms.json", *text);
  // Both sides are pointers: publishing leaves this very text as the feed's current one, not a
  // copy of it.
  EXPECT_EQ(text, state().feed.current());
  // Secrets never reach the dashboard; the pairing key is meant to.
  EXPECT_EQ(text->find("segredo-da-sala"), std::string::npos);
  EXPECT_EQ(text->find("token-do-bot"), std::string::npos);
}

// The secret members are left out, not sent blank: a client cannot take an
// empty text for the stored value. Only the flags say whether one is set.
TEST_F(SnapshotTest, SecretMembersAreAbsentAndTheirFlagsStay) {
  // Room 1 gets both secrets and room 2 none; set[] below holds the flags each is expected to
  // show.
  state().config.update([](records::Config& config) {
    records::Room a = records::new_numbered_room(1);
    a.password = "senha";
    a.agentToken = "token";
    config.rooms = {a, records::new_numbered_room(2)};
    config.settings.remotePasswordHash = "hash";
    config.settings.telegramToken = "bot";
  });
  const Document doc = snapshot();
  const Document& settings = doc["settings"];
  EXPECT_FALSE(settings.contains("remotePasswordHash"));
  EXPECT_FALSE(settings.contains("telegramToken"));
  EXPECT_EQ(settings["hasRemotePassword"], true);
  EXPECT_EQ(settings["hasTelegram"], true);
  // The pairing key is sent as stored, unlike the secrets above.
  EXPECT_EQ(settings["agentKey"], "");
  const bool set[] = {true, false};
  ASSERT_EQ(doc["rooms"].size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const Document& cfg = doc["rooms"][i]["cfg"];
    EXPECT_FALSE(cfg.contains("password"));
    EXPECT_FALSE(cfg.contains("agentToken"));
    EXPECT_EQ(cfg["hasPassword"], set[i]);
    EXPECT_EQ(cfg["hasAgentToken"], set[i]);
    // The user name is not a secret, so it stays in each room's cfg.
    EXPECT_TRUE(cfg.contains("username"));
  }
}

// Worked case: the archived and the demo rows are not listed, and the rest come newest first. The
// counters then give openCount 4 (capital, warn, acked, open_danger; closed is recovered).
// unackedCritical is 1: only open_danger, because acked has an ack, warn is not danger, and
// 'Danger' does not match 'danger'.
TEST_F(SnapshotTest, CountersCountOnlyTheListedIncidents) {
  const std::int64_t open_danger = store("real");
  const std::int64_t acked = store("real");
  exec("UPDATE incidents SET ack_at='x', ack_by='Operador' WHERE id=" + std::to_string(acked));
  const std::int64_t warn = store("real");
  exec("UPDATE incidents SET level='warn' WHERE id=" + std::to_string(warn));
  const std::int64_t closed = store("real");
  exec("UPDATE incidents SET recovered_at='x', close_reason='recuperado' WHERE id=" + std::to_string(closed));
  const std::int64_t archived = store("real");
  exec("UPDATE incidents SET archived=1 WHERE id=" + std::to_string(archived));
  store("demo");
  // Levels are compared byte for byte.
  const std::int64_t capital = store("real");
  exec("UPDATE incidents SET level='Danger' WHERE id=" + std::to_string(capital));

  const Document doc = snapshot();
  std::vector<std::int64_t> ids;
  for (const Document& incident : doc["incidents"]) ids.push_back(incident["id"].get<std::int64_t>());
  EXPECT_EQ(ids, (std::vector<std::int64_t>{capital, closed, warn, acked, open_danger}));
  EXPECT_EQ(doc["openCount"], 4);
  EXPECT_EQ(doc["unackedCritical"], 1);
}

TEST_F(SnapshotTest, OnlyTheNewestHundredFiftyAreListedAndCounted) {
  store("real");  // open, but older than the 150 listed
  // The recursive CTE counts i from 1 to 150 and inserts one closed 'real' row for each, so ids 2
  // to 151 are closed and the open id 1 is the oldest.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<150) "
      "INSERT INTO incidents(mode,room_id,room_name,key,level,text,detected_at,started_at,evidence,"
      "recovered_at,close_reason) SELECT 'real',1,'Sala 01','rec','danger','t','a','b','{}','c','recuperado' "
      "FROM n");

  const Document doc = snapshot();
  // Only ids 151 down to 2 fit in the 150 listed, so the open id 1 drops out and both counters
  // read 0. The counters follow the list, not the whole table.
  EXPECT_EQ(doc["incidents"].size(), 150u);
  EXPECT_EQ(doc["incidents"][0]["id"], 151);
  EXPECT_EQ(doc["openCount"], 0);
  EXPECT_EQ(doc["unackedCritical"], 0);
}

// Expected order by byte value: "" first, then "Sala-b" (capital S sorts before lower case), then
// "sala" (a prefix sorts first), then the three "sala-b" agents tied and ordered by id as a0, a1,
// a4.
TEST_F(SnapshotTest, AgentsInByteOrderOfHostNameTiesInIdOrder) {
  for (auto [id, host] : std::vector<std::pair<const char*, const char*>>{{"a1", "sala-b"},
                                                                          {"a2", "Sala-b"},
                                                                          {"a3", "sala"},
                                                                          {"a4", "sala-b"},
                                                                          {"a0", "sala-b"},
                                                                          {"a5", ""}}) {
    state().agents.put(agent(id, host));
  }
  const Document doc = snapshot();
  std::vector<std::string> order;
  for (const Document& a : doc["agents"]) order.push_back(a["agentId"].get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"a5", "a2", "a3", "a0", "a1", "a4"}));
  // The agent with the empty host name never had a room set, so its roomId goes out as null, not
  // as 0.
  EXPECT_TRUE(doc["agents"][0]["roomId"].is_null());
}

// Each bad sequence is expected to become the replacement character: one for the lone "\xC3", two
// for "\xFE\xFE", and two for the cut-off "\xE2\x82" host name.
TEST_F(SnapshotTest, BytesThatAreNotUtf8AreReplacedNotThrownOn) {
  const std::string kReplacement = "\xEF\xBF\xBD";
  state().dataDir = "/dados/\xFF";
  state().config.update([](records::Config& config) {
    records::Room room = records::new_numbered_room(1);
    room.name = "Sala \xC3";
    config.rooms = {room};
  });
  records::RoomRuntime rt = records::new_room_runtime(1);
  rt.error = "falha \xFE\xFE";
  // The length is given so the embedded NUL survives construction; NUL is valid UTF-8 and is
  // expected back unchanged.
  rt.program = std::string("CAM\0A", 5);
  state().rooms.put_runtime(1, rt);
  hub::AgentInfo pc = agent("ag-\x80", "pc-\xE2\x82");
  state().agents.put(pc);

  const Document doc = snapshot();
  EXPECT_EQ(doc["dataDir"], "/dados/" + kReplacement);
  EXPECT_EQ(doc["rooms"][0]["cfg"]["name"], "Sala " + kReplacement);
  EXPECT_EQ(doc["rooms"][0]["rt"]["error"], "falha " + kReplacement + kReplacement);
  EXPECT_EQ(doc["rooms"][0]["rt"]["program"], std::string("CAM\0A", 5));
  EXPECT_EQ(doc["agents"][0]["agentId"], "ag-" + kReplacement);
  EXPECT_EQ(doc["agents"][0]["hostname"], "pc-" + kReplacement + kReplacement);
}

}  // namespace
}  // namespace tvm::engine
