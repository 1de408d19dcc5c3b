// The link supervisor with a stand-in search, session and pause: each of
// them writes down what the supervisor had set when it was called, so the
// state sequences are read from a log instead of timed. Once the script of a
// case is used up, the stand-ins hold still.

#include "agent/link_supervisor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/agent_test_util.h"
#include "agent/run_agent.h"
#include "runtime/runtime.h"
#include "runtime/task.h"

namespace tvm::agent {
namespace {

using namespace std::chrono_literals;
using records::DiscoveredCentral;
using Kind = SessionOutcome::Kind;

constexpr std::chrono::hours kForever{24};

// What one stand-in saw when the supervisor called it.
struct Call {
  std::string what;  // "search", "session" or "pause"
  // The link status as read at the moment of the call, so a session's `before` hook shows up only
  // in the call after it.
  AgentLinkStatus link;
  // For a session, the copy the supervisor handed it; for a search or a pause, the state's own
  // copy at that moment.
  records::AgentConfig config;
  // Set only for pause calls; searches and sessions keep zero.
  std::chrono::milliseconds pause{0};
  bool changeUnseen = false;  // the supervisor's receiver holds a change
};

// The calls so far, shared with the stand-ins on the run time's threads.
class CallLog {
 public:
  // False once the case's calls are all made: the stand-in then holds still.
  bool add(Call call) {
    // `limit_` starts at zero, so every call is refused until `start` sets the case's count.
    std::lock_guard<std::mutex> lock(mutex_);
    if (calls_.size() >= limit_) return false;
    calls_.push_back(std::move(call));
    // Wakes `wait_for`, which rechecks the count under the same mutex.
    grown_.notify_all();
    return true;
  }
  // The first `count` calls; fails the test when they do not come.
  std::vector<Call> wait_for(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate form guards against spurious wakeups; 30 s bounds a supervisor that never
    // makes the calls.
    const bool came = grown_.wait_for(lock, 30s, [&] { return calls_.size() >= count; });
    EXPECT_TRUE(came) << "only " << calls_.size() << " of " << count << " calls";
    // Returns every call logged, which is at most the limit, so a case waiting for its full count
    // sees exactly that many.
    return calls_;
  }
  void set_limit(std::size_t limit) {
    std::lock_guard<std::mutex> lock(mutex_);
    limit_ = limit;
  }

 private:
  std::mutex mutex_;
  std::condition_variable grown_;
  std::vector<Call> calls_;
  std::size_t limit_ = 0;
};

struct Script {
  std::mutex mutex;
  // Each search takes the front entry; once the deque is empty, searches find nothing.
  std::deque<std::vector<DiscoveredCentral>> searches;
  // A session's end; `before` runs first (a session that sets the link).
  struct Session {
    SessionOutcome outcome;
    std::function<void(AgentState&)> before;
  };
  // Taken front first, one per session that does not end through the unseen-change path.
  std::deque<Session> sessions;
  // Pauses handed to the real timer instead of ending at once.
  bool realPauses = false;
};

Call call_of(const std::string& what, const AgentState& state, const records::AgentConfig& config,
             runtime::Watch<std::uint64_t>::Receiver& changes) {
  // The pause field starts at zero; only `scripted_pause` fills it in.
  return Call{what, read_agent_link_status(state), config, 0ms, changes.has_changed()};
}

boost::asio::awaitable<std::vector<DiscoveredCentral>> scripted_search(std::shared_ptr<AgentState> state,
                                                                       std::shared_ptr<Script> script,
                                                                       std::shared_ptr<CallLog> log) {
  // The supervisor hands a search no receiver, so a fresh subscription fills the `changeUnseen`
  // field; no case asserts it for searches.
  runtime::Watch<std::uint64_t>::Receiver unused = state->configChanged.subscribe();
  // A refused call sleeps here, so the supervisor stays blocked inside this search and the log
  // stops at the case's count.
  if (!log->add(call_of("search", *state, state->config_copy(), unused)))
    co_await runtime::sleep_for(kForever);
  std::lock_guard<std::mutex> lock(script->mutex);
  // With no scripted result the search finds nothing, which is the blank-central case's empty
  // search.
  if (script->searches.empty()) co_return std::vector<DiscoveredCentral>{};
  std::vector<DiscoveredCentral> found = std::move(script->searches.front());
  script->searches.pop_front();
  co_return found;
}

// Behaves as the real session does with a change it has not served: it ends
// at once with a restart.
boost::asio::awaitable<SessionOutcome> scripted_session(std::shared_ptr<AgentState> state,
                                                        records::AgentConfig config,
                                                        runtime::Watch<std::uint64_t>::Receiver& changes,
                                                        std::shared_ptr<Script> script,
                                                        std::shared_ptr<CallLog> log) {
  if (!log->add(call_of("session", *state, config, changes))) co_await runtime::sleep_for(kForever);
  // Consumes the pending change before restarting, so the next session sees none; this is the
  // first-session and second-session pair in the adoption case.
  if (changes.has_changed()) {
    co_await changes.changed();
    co_return SessionOutcome{Kind::kRestart, {}};
  }
  // The fallback when the script runs dry: an error outcome, so the supervisor pauses as it does
  // for any failed session.
  Script::Session next{SessionOutcome{Kind::kError, "sem roteiro"}, {}};
  {
    std::lock_guard<std::mutex> lock(script->mutex);
    if (!script->sessions.empty()) {
      next = std::move(script->sessions.front());
      script->sessions.pop_front();
    }
  }
  // Runs after the call is logged, so its effect on the link reaches only the following pause's
  // snapshot.
  if (next.before) next.before(*state);
  co_return next.outcome;
}

boost::asio::awaitable<bool> scripted_pause(std::shared_ptr<AgentState> state,
                                            std::chrono::milliseconds pause,
                                            runtime::Watch<std::uint64_t>::Receiver& changes,
                                            std::shared_ptr<Script> script, std::shared_ptr<CallLog> log) {
  Call call = call_of("pause", *state, state->config_copy(), changes);
  call.pause = pause;
  if (!log->add(std::move(call))) co_await runtime::sleep_for(kForever);
  bool real = false;
  {
    std::lock_guard<std::mutex> lock(script->mutex);
    real = script->realPauses;
  }
  // Only with `realPauses` does the pause wait on the supervisor's receiver; otherwise it returns
  // at once, so the sequences do not depend on the configured pause lengths.
  if (real) co_return co_await pause_or_change(pause, changes);
  co_return true;
}

class LinkSupervisor : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = runtime::build_runtime();
    state_ = std::make_shared<AgentState>();
    state_->bindIp = "127.0.0.1";
    // The configuration file lives in the case's temporary folder, so an adoption's save can be
    // read back with `load_agent_config`.
    state_->configFile = std::make_unique<AgentConfigFile>(dir_.path() / "agent.json", true, dir_.secrets());
    // Searches go through the state's services, while sessions and pauses are set through the
    // options in `start`.
    state_->services.find_centrals = [this](const std::string& local_ip) {
      EXPECT_EQ(local_ip, "127.0.0.1");
      return scripted_search(state_, script_, log_);
    };
  }
  void TearDown() override {
    supervisor_.cancel();
    runtime_->shutdown();
  }

  // Runs the supervisor until the case's `calls` are made.
  void start(const std::string& central, std::size_t calls) {
    // Set before the spawn, so the supervisor's first call is already counted.
    log_->set_limit(calls);
    records::AgentConfig config;
    config.central = central;
    // The central is stored as given; blank and space-padded values are what the cases test.
    state_->set_config(config);
    // A copy, so a case can change `options_` (the search pause) before calling `start`.
    LinkSupervisorOptions options = options_;
    options.session = [script = script_, log = log_](std::shared_ptr<AgentState> state,
                                                     records::AgentConfig config_copy,
                                                     runtime::Watch<std::uint64_t>::Receiver& changes) {
      return scripted_session(std::move(state), std::move(config_copy), changes, script, log);
    };
    options.pause = [state = state_, script = script_, log = log_](
                        std::chrono::milliseconds pause, runtime::Watch<std::uint64_t>::Receiver& changes) {
      return scripted_pause(state, pause, changes, script, log);
    };
    // Runs on the run time's threads; the test thread sees its progress only through the log.
    supervisor_ = runtime::spawn(*runtime_, run_central_link(state_, std::move(options)));
  }

  // Reduces the calls to their names, so a whole sequence compares in one assertion.
  static std::vector<std::string> kinds(const std::vector<Call>& calls) {
    std::vector<std::string> out;
    out.reserve(calls.size());
    for (const Call& call : calls) out.push_back(call.what);
    return out;
  }

  testing::TempFolder dir_;
  std::unique_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<AgentState> state_;
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  std::shared_ptr<CallLog> log_ = std::make_shared<CallLog>();
  LinkSupervisorOptions options_;
  runtime::TaskHandle<void> supervisor_;
};

const DiscoveredCentral kControl{"10.0.0.7", 8765, "Controle", "1.1.0"};
const DiscoveredCentral kReserve{"10.0.0.8", 8780, "Reserva", "1.1.0"};

TEST_F(LinkSupervisor, ABlankCentralSearchesAndNothingFoundWaitsTheSearchPause) {
  // Spaces and a tab count as no central, so the supervisor searches first; with no scripted
  // result the search finds nothing.
  start(" \t ", 3);
  const std::vector<Call> calls = log_->wait_for(3);
  EXPECT_EQ(kinds(calls), (std::vector<std::string>{"search", "pause", "search"}));
  EXPECT_EQ(records::word_of(calls[0].link.state), "searching");
  EXPECT_EQ(calls[0].link.message, "Procurando a central na rede…");
  EXPECT_EQ(records::word_of(calls[1].link.state), "idle");
  EXPECT_EQ(calls[1].link.message, "Nenhuma central encontrada — informe o endereço em Configurar");
  // The search pause is 8000 ms, against 3000 ms after a session, as the later cases show.
  EXPECT_EQ(calls[1].pause, 8000ms);
  EXPECT_TRUE(calls[1].link.found.empty());
  EXPECT_EQ(calls[1].config.central, " \t ");  // nothing adopted, nothing written over
}

TEST_F(LinkSupervisor, TheOneCentralFoundIsAdoptedSavedPublishedAndConnectedAtOnce) {
  script_->searches.push_back({kControl});
  script_->sessions.push_back({SessionOutcome{Kind::kError, "tempo esgotado"}, {}});
  // The change counter before adoption; exactly one increment is expected, from the adoption
  // itself.
  const std::uint64_t before = state_->configChanged.borrow();
  ::testing::internal::CaptureStderr();
  start("", 4);
  const std::vector<Call> calls = log_->wait_for(4);
  const std::string log = ::testing::internal::GetCapturedStderr();
  // No pause between the adoption and the sessions: the first session meets
  // the adoption's own change and restarts, the second runs normally.
  EXPECT_EQ(kinds(calls), (std::vector<std::string>{"search", "session", "session", "pause"}));
  for (int i : {1, 2}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i].config.central, "10.0.0.7:8765");
    EXPECT_EQ(calls[i].link.centralAddr, "10.0.0.7:8765");
    EXPECT_EQ(records::word_of(calls[i].link.state), "connecting");
    EXPECT_EQ(calls[i].link.message, "Conectando a 10.0.0.7:8765…");
    EXPECT_EQ(calls[i].link.found, std::vector<DiscoveredCentral>{kControl});
  }
  EXPECT_TRUE(calls[1].changeUnseen);
  EXPECT_FALSE(calls[2].changeUnseen);
  EXPECT_EQ(calls[3].pause, 3000ms);
  // One increment: adoption publishes once, and the restart consumes that change rather than
  // making a new one.
  EXPECT_EQ(state_->configChanged.borrow(), before + 1);
  // The adopted central is also on disk, read back through the same secrets.
  EXPECT_EQ(load_agent_config(dir_.path() / "agent.json", *dir_.secrets()).config.central, "10.0.0.7:8765");
  EXPECT_NE(log.find("[INFO] central encontrada automaticamente: 10.0.0.7:8765"), std::string::npos) << log;
}

TEST_F(LinkSupervisor, AFailedSaveKeepsTheAdoptedCentralInTheRunningConfiguration) {
  // The parent folder does not exist, so the save cannot succeed.
  state_->configFile =
      std::make_unique<AgentConfigFile>(dir_.path() / "falta" / "agent.json", true, dir_.secrets());
  script_->searches.push_back({kControl});
  start("", 2);
  const std::vector<Call> calls = log_->wait_for(2);
  // The limit of 2 stops the log at the first session, which the adopted central reaches despite
  // the failed save.
  EXPECT_EQ(kinds(calls), (std::vector<std::string>{"search", "session"}));
  EXPECT_EQ(calls[1].config.central, "10.0.0.7:8765");
  EXPECT_EQ(state_->config_copy().central, "10.0.0.7:8765");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "falta" / "agent.json"));
}

TEST_F(LinkSupervisor, TwoCentralsWaitForTheOperatorAndSearchAgainAfterThePause) {
  // Two results, one for each search, so both searches see the same pair.
  script_->searches.push_back({kControl, kReserve});
  script_->searches.push_back({kControl, kReserve});
  start("", 3);
  const std::vector<Call> calls = log_->wait_for(3);
  EXPECT_EQ(kinds(calls), (std::vector<std::string>{"search", "pause", "search"}));
  EXPECT_EQ(records::word_of(calls[1].link.state), "idle");
  EXPECT_EQ(calls[1].link.message, "Várias centrais encontradas — escolha em Configurar");
  EXPECT_EQ(calls[1].link.found, (std::vector<DiscoveredCentral>{kControl, kReserve}));
  EXPECT_EQ(calls[1].pause, 8000ms);
  // With more than one central found, nothing is adopted; the operator must pick.
  EXPECT_EQ(state_->config_copy().central, "");
}

TEST_F(LinkSupervisor, AConfigurationChangeEndsThePauseAtOnce) {
  // Only this case uses real pauses, so that a change can end one.
  script_->realPauses = true;
  options_.searchPause = kForever;  // only the change can end it
  script_->searches.push_back({kControl, kReserve});
  start("", 3);
  EXPECT_EQ(kinds(log_->wait_for(2)), (std::vector<std::string>{"search", "pause"}));
  // The operator picks one of them in the settings, as the settings API does.
  state_->change_config([](records::AgentConfig& config) { config.central = "10.0.0.8:8780"; });
  // Editing the config alone does not signal; the counter bump is what wakes the pause's receiver.
  state_->configChanged.modify([](std::uint64_t& n) { ++n; });
  const std::vector<Call> calls = log_->wait_for(3);
  EXPECT_EQ(calls[2].what, "session");
  EXPECT_EQ(calls[2].config.central, "10.0.0.8:8780");
  // The pause's receiver took the change, so the session that follows does not restart.
  EXPECT_FALSE(calls[2].changeUnseen);  // the pause took it
}

TEST_F(LinkSupervisor, SessionEndsBecomeTheLinkStates) {
  const auto rejected = [](AgentState& state) {
    // Sets its own message, which replaces the session's error text in the pause that follows.
    set_agent_link_status(state, AgentLinkState::Rejected, "A central recusou este agente");
  };
  const auto welcomed = [](AgentState& state) {
    state.update_link([](AgentLinkStatus& link) {
      link.centralName = "Congresso";
      link.roomName = "Sala 1";
      link.roomId = 1;
    });
  };
  // One entry per session, in order: an error after the welcome, a rejection, a restart and a
  // plain end.
  script_->sessions.push_back({SessionOutcome{Kind::kError, "a central encerrou a conexão"}, welcomed});
  script_->sessions.push_back({SessionOutcome{Kind::kError, "recusado pela central"}, rejected});
  script_->sessions.push_back({SessionOutcome{Kind::kRestart, {}}, {}});
  script_->sessions.push_back({SessionOutcome{Kind::kEnd, {}}, {}});
  // Not blank: used as stored, spaces and all.
  start(" 10.0.0.9:8765", 7);
  const std::vector<Call> calls = log_->wait_for(7);
  EXPECT_EQ(kinds(calls), (std::vector<std::string>{"session", "pause", "session", "pause", "session",
                                                    "session", "pause"}));
  for (const Call& call : calls) {
    if (call.what != "session") continue;
    EXPECT_EQ(records::word_of(call.link.state), "connecting");
    // The leading space is kept in the message, hence two spaces after "a".
    EXPECT_EQ(call.link.message, "Conectando a  10.0.0.9:8765…");
    EXPECT_EQ(call.link.centralAddr, " 10.0.0.9:8765");
  }
  EXPECT_EQ(records::word_of(calls[1].link.state), "offline");
  EXPECT_EQ(calls[1].link.message, "Sem conexão com a central: a central encerrou a conexão");
  EXPECT_EQ(calls[1].pause, 3000ms);
  // The central's values stay while the link is down.
  EXPECT_EQ(calls[1].link.centralName, "Congresso");
  EXPECT_EQ(calls[1].link.roomName, "Sala 1");
  EXPECT_EQ(calls[1].link.roomId, 1U);
  EXPECT_EQ(records::word_of(calls[3].link.state), "rejected");
  EXPECT_EQ(calls[3].link.message, "A central recusou este agente");
  EXPECT_EQ(calls[3].pause, 3000ms);
  // A restart connects again at once; a plain end pauses without a message.
  EXPECT_EQ(records::word_of(calls[6].link.state), "connecting");
  EXPECT_EQ(calls[6].pause, 3000ms);
  // No search ran, because the central was set, so the found list stays empty.
  EXPECT_TRUE(state_->link_copy().found.empty());
}

// Never returns, which holds the supervisor in its searching state while the test reads it.
boost::asio::awaitable<std::vector<DiscoveredCentral>> search_forever() {
  co_await runtime::sleep_for(kForever);
  co_return std::vector<DiscoveredCentral>{};
}

// The agent's start spawns the supervisor with the agent's own search, and
// stop_agent ends it.
TEST(LinkSupervisorTask, RunsWithTheAgentAndStopsWithIt) {
  testing::TempFolder dir;
  auto runtime = runtime::build_runtime();
  // Fulfilled by the first search; `search_forever` keeps it from running a second time.
  auto searched = std::make_shared<std::promise<std::string>>();
  AgentOptions options;
  options.dataDir = dir.path() / "dados";
  options.secrets = dir.secrets();
  options.port = 0;
  options.bind = "127.0.0.1";
  options.services.find_centrals = [searched](const std::string& local_ip) {
    searched->set_value(local_ip);
    return search_forever();
  };
  auto started = runtime::block_on(*runtime, run_agent(std::move(options)));
  ASSERT_TRUE(started.ok()) << started.error();
  const std::shared_ptr<AgentState> state = *started;
  // Blocks until the agent's supervisor has begun its search, so the state read next is already
  // "searching".
  EXPECT_EQ(searched->get_future().get(), "127.0.0.1");
  EXPECT_EQ(records::word_of(read_agent_link_status(*state).state), "searching");
  // Stopping the agent is expected to cancel the supervisor task, which the join then confirms.
  stop_agent(*state);
  runtime::TaskHandle<void> supervisor = state->linkSupervisor;
  EXPECT_FALSE(runtime::block_on(*runtime, supervisor.join()));
  EXPECT_EQ(supervisor.end(), runtime::TaskEnd::kCancelled);
  runtime->shutdown();
}

}  // namespace
}  // namespace tvm::agent
