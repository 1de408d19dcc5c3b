// The agent's tray and configuration window under a private X server, with a
// real agent (its HTTP server and link supervisor on the run time) and
// stand-ins for the machine, the search and the autostart entry.
#include "agent/agent_tray.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_test_util.h"
#include "agent/run_agent.h"
#include "agent/tray_view.h"
#include "net/raw_http_client.h"
#include "platform/gui/desktop_stand_ins.h"
#include "platform/gui/loop_wait.h"
#include "platform/gui/toolkit.h"
#include "platform/gui/tray_host.h"
#include "platform/gui/xvfb.h"
#include "platform/launcher.h"
#include "platform/message_box.h"
#include "runtime/runtime.h"
#include "runtime/task.h"

TVM_DESKTOP_TEST_NO_LEAK_CHECK

namespace tvm::agent {
namespace {

using namespace std::chrono_literals;
using tvm::testing::in_loop;
using tvm::testing::spin_until;
using Clock = std::chrono::steady_clock;

// An autostart entry the operator's own (the user's entry) or the system's
// (one the agent cannot remove) can enable.
struct FakeAutostart {
  std::atomic<bool> user{false};
  std::atomic<bool> system{false};
  std::atomic<int> changes{0};
};

// A read of an item property of the tray host while the loop turns (the
// item answers from the loop).
std::string item_property(tvm::testing::FakeTrayHost& host, const std::string& property) {
  const std::string item = host.items().front();
  const std::string name = item.substr(0, item.find(' '));
  std::string path = item.substr(item.find(' ') + 1);
  if (path.empty() || path[0] != '/') path = "/StatusNotifierItem";
  std::future<std::string> value = host.item_property(name, path, property);
  spin_until([&] { return value.wait_for(0s) == std::future_status::ready; }, property);
  return value.get();
}

class AgentTrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TVM_REQUIRE_XVFB();
    ASSERT_TRUE(platform::gui::start_toolkit());
    stand_ins_.take_launches();
    runtime_ = runtime::build_runtime();
  }

  void TearDown() override {
    if (state_) stop_agent(*state_);
    state_.reset();
    if (runtime_) runtime_->shutdown();
    stand_ins_.restore();
  }

  // A real agent on a free loopback port. Its search finds nothing, so the
  // link settles on "idle" and stays there (the next search is an hour
  // away) until a test writes the link status itself.
  void start_agent() {
    AgentOptions options;
    options.dataDir = dir_.path() / "dados";
    options.secrets = dir_.secrets();
    options.port = 0;
    options.bind = "127.0.0.1";
    options.services.status = testing::fake_status;
    options.services.is_admin = [] { return false; };
    options.services.autostart_enabled = [a = autostart_] { return a->user || a->system; };
    options.services.set_autostart = [a = autostart_](bool enable) {
      a->user = enable;
      ++a->changes;
    };
    options.link.searchPause = 1h;
    auto started = runtime::block_on(*runtime_, run_agent(std::move(options)));
    ASSERT_TRUE(started.ok()) << started.error();
    state_ = *started;
    const auto deadline = Clock::now() + 30s;
    while (read_agent_link_status(*state_).state != AgentLinkState::Idle && Clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(records::word_of(read_agent_link_status(*state_).state), "idle");
  }

  std::string page_url() const { return "http://127.0.0.1:" + std::to_string(state_->port) + "/agent/ui"; }

  // Runs the tray with `scenario` started from its loop; the scenario ends
  // the tray itself (probe.quit(), or the quit item). A tray that never ends
  // fails the test.
  void run_tray(AgentTrayOptions options, std::function<void(AgentTrayProbe&)> scenario) {
    options.on_open = [scenario](AgentTrayProbe& probe) { in_loop([&probe, scenario] { scenario(probe); }); };
    const tvm::testing::LoopGuard guard("the tray");
    run_agent_tray(*state_, stand_ins_.services(), std::move(options));
  }

  // A clock that stands still unless the test moves it.
  AgentTrayOptions still_clock() {
    AgentTrayOptions options;
    options.refresh = 50ms;
    options.now = [this] { return now_; };
    return options;
  }

  // Answers every box with `answer` and records it (inside the scenario;
  // until then the tray's boxes are dialogs).
  void answer_boxes(platform::BoxAnswer answer) { stand_ins_.answer_boxes(answer); }
  std::vector<std::vector<std::string>> launched() { return stand_ins_.launches(); }
  std::vector<platform::MessageBoxRequest> asked() { return stand_ins_.boxes(); }

  // POST /agent/api/show as the same machine's page or a second start sends it.
  int post_show() {
    net::testing::RawClient client(state_->port);
    if (!client.connected()) return 0;
    const std::string port = std::to_string(state_->port);
    client.send("POST /agent/api/show HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nContent-Length: 0\r\n\r\n");
    const auto response = client.read_response(false);
    return response ? response->status : 0;
  }

  // Waits for `n` more refreshes of the tray.
  static void wait_refreshes(AgentTrayProbe& probe, int n) {
    auto seen = std::make_shared<int>(0);
    probe.on_refresh = [seen] { ++*seen; };
    spin_until([&] { return *seen >= n; }, "refreshes");
    probe.on_refresh = nullptr;
  }

  static std::string eval(AgentTrayProbe& probe, const std::string& script) {
    return tvm::testing::eval_in_page(probe, script);
  }

  testing::TempFolder dir_;
  std::unique_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<AgentState> state_;
  std::shared_ptr<FakeAutostart> autostart_ = std::make_shared<FakeAutostart>();
  Clock::time_point now_ = Clock::now();

 private:
  tvm::testing::DesktopStandIns stand_ins_;
};

// A second start (or the page) asks for the window: it opens on the agent's
// page at its own size, a second request keeps that one window, and a closed
// window comes back on the next request. Without a notification area the
// agent runs on without an icon.
TEST_F(AgentTrayTest, AShowRequestOpensTheConfigurationWindowOnTheAgentsPage) {
  start_agent();
  std::vector<std::string> loaded;
  run_tray(still_clock(), [&](AgentTrayProbe& probe) {
    probe.on_page_loaded = [&loaded](std::string_view uri) { loaded.emplace_back(uri); };
    EXPECT_FALSE(probe.has_tray());
    EXPECT_TRUE(probe.labels().empty());
    EXPECT_FALSE(probe.choose("Configurar…"));
    EXPECT_EQ(probe.tooltip().rfind("TARVO Vondra Agent\nNão configurado\n", 0), 0u) << probe.tooltip();
    wait_refreshes(probe, 2);
    EXPECT_FALSE(probe.window_open());

    EXPECT_EQ(post_show(), 200);
    spin_until([&] { return probe.window_open(); }, "the window");
    spin_until([&] { return !loaded.empty(); }, "the agent's page");
    EXPECT_EQ(loaded.front(), page_url());
    // The page's first state, with the stand-in machine's name.
    spin_until(
        [&] {
          return eval(probe,
                      "document.getElementById('machine').textContent.includes('maquina-teste') ? "
                      "'yes' : 'no'") == "yes";
        },
        "the machine's status on the page");
    EXPECT_EQ(eval(probe, "document.title"), "TARVO Vondra Agent");
    EXPECT_EQ(eval(probe, "window.innerWidth + 'x' + window.innerHeight"), "560x760");
    tvm::testing::wait_for_two_frames([&probe](const std::string& script) { return eval(probe, script); });
    tvm::testing::save_screenshot(TVM_SHOTS_DIR, "agent-config-window.png");

    // Already open: brought forward, never a second window or a reload.
    EXPECT_EQ(post_show(), 200);
    wait_refreshes(probe, 2);
    EXPECT_EQ(loaded.size(), 1u);
    EXPECT_EQ(probe.window_uri(), page_url());

    probe.request_window_close();
    spin_until([&] { return !probe.window_open(); }, "the window to close");
    wait_refreshes(probe, 2);
    EXPECT_FALSE(probe.window_open());
    state_->showWindow = true;
    spin_until([&] { return probe.window_open(); }, "the window again");
    EXPECT_FALSE(state_->showWindow.load());
    probe.quit();
  });
  EXPECT_TRUE(launched().empty());
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "dados" / "webview-agent"));
}

// An agent that found no central opens its window by itself, once, when more
// than 3 s have passed since the tray started.
TEST_F(AgentTrayTest, AnUnconfiguredAgentOpensItsWindowOnceAfterThreeSeconds) {
  start_agent();
  const Clock::time_point start = now_;
  run_tray(still_clock(), [&](AgentTrayProbe& probe) {
    now_ = start + 3s;
    wait_refreshes(probe, 2);
    EXPECT_FALSE(probe.window_open());
    now_ = start + 3100ms;
    spin_until([&] { return probe.window_open(); }, "the automatic opening");
    probe.request_window_close();
    spin_until([&] { return !probe.window_open(); }, "the window to close");
    now_ = start + 60s;
    wait_refreshes(probe, 3);
    EXPECT_FALSE(probe.window_open());
    probe.quit();
  });
}

// A web view that cannot show the page hands it to the browser, and the
// window goes.
TEST_F(AgentTrayTest, AWindowThatCannotShowThePageOpensTheBrowserInstead) {
  start_agent();
  run_tray(still_clock(), [&](AgentTrayProbe& probe) {
    probe.open_window();
    probe.end_page_process();
    spin_until([&] { return !probe.window_open(); }, "the window to go");
    probe.quit();
  });
  EXPECT_EQ(launched(), (std::vector<std::vector<std::string>>{{"xdg-open", page_url()}}));
}

// With a notification area: the icon registers, its picture, tooltip and
// menu lines follow the link, and the menu's actions do what they say.
TEST_F(AgentTrayTest, TheIconFollowsTheLinkAndTheMenuActs) {
  tvm::testing::FakeTrayHost host;
  TVM_REQUIRE_TRAY_HOST(host);
  start_agent();
  const std::string logs = (dir_.path() / "dados" / "logs").string();
  bool second_step_ran = false;
  run_tray(still_clock(), [&](AgentTrayProbe& probe) {
    ASSERT_TRUE(probe.has_tray());
    spin_until([&] { return !host.items().empty(); }, "the icon to register");
    EXPECT_EQ(probe.labels(),
              (std::vector<std::string>{"TARVO Vondra Agent", "Não configurado", "", "Configurar…",
                                        "Abrir a central no navegador", "Iniciar com o sistema",
                                        "Abrir pasta de logs", "", "Sair do agente"}));
    EXPECT_EQ(item_property(host, "IconName"), "tarvo-vondra-agent-gray");
    EXPECT_EQ(item_property(host, "Title"), probe.tooltip());

    // Online with vMix recording, in the room the central assigned.
    state_->update_link([](AgentLinkStatus& link) {
      link.state = AgentLinkState::Online;
      link.swOk = true;
      link.software = "vMix";
      link.rec = records::OutputState::On;
      link.roomName = "Sala 3";
      link.link = records::LinkRt{23.4, 2.0, 0.0};
    });
    const std::string online_tooltip =
        "TARVO Vondra Agent — Sala 3\nConectado à central · RTT 23 ms\nvMix OK · REC ATIVO";
    spin_until([&] { return probe.tooltip() == online_tooltip; }, "the online tooltip");
    EXPECT_EQ(probe.labels()[0], "TARVO Vondra Agent — Sala 3");
    EXPECT_EQ(probe.labels()[1], "Conectado à central · RTT 23 ms");
    spin_until([&] { return item_property(host, "IconName") == "tarvo-vondra-agent-green"; }, "green");
    EXPECT_EQ(item_property(host, "Title"), online_tooltip);
    set_agent_link_status(*state_, AgentLinkState::Offline, "Sem conexão com a central: recusada");
    spin_until([&] { return probe.labels()[1] == "Sem conexão com a central · RTT 23 ms"; }, "offline");
    spin_until([&] { return item_property(host, "IconName") == "tarvo-vondra-agent-red"; }, "red");

    // The check mark follows the entry the menu asked for, then what the
    // entry really is: a system entry keeps the agent starting.
    EXPECT_EQ(probe.checked("Iniciar com o sistema"), false);
    EXPECT_TRUE(probe.choose("Iniciar com o sistema"));
    spin_until([&] { return autostart_->changes == 1; }, "the autostart entry");
    EXPECT_TRUE(autostart_->user);
    EXPECT_EQ(probe.checked("Iniciar com o sistema"), true);
    autostart_->system = true;
    EXPECT_TRUE(probe.choose("Iniciar com o sistema"));
    spin_until([&] { return autostart_->changes == 2; }, "the autostart entry removed");
    EXPECT_FALSE(autostart_->user);
    wait_refreshes(probe, 1);
    EXPECT_EQ(probe.checked("Iniciar com o sistema"), true);
    EXPECT_EQ(autostart_->changes, 2);  // setting the mark ran no handler

    // Without a central the browser item does nothing; the log folder opens.
    EXPECT_TRUE(probe.choose("Abrir a central no navegador"));
    EXPECT_TRUE(probe.choose("Abrir pasta de logs"));
    spin_until([&] { return launched().size() == 1; }, "the log folder");
    EXPECT_EQ(launched()[0], (std::vector<std::string>{"xdg-open", logs}));
    state_->change_config(
        [](records::AgentConfig& config) { config.central = "https://central.local:8443/x"; });
    EXPECT_TRUE(probe.choose("Abrir a central no navegador"));
    spin_until([&] { return launched().size() == 2; }, "the central in the browser");
    EXPECT_EQ(launched()[1], (std::vector<std::string>{"xdg-open", "https://central.local:8443/"}));

    EXPECT_TRUE(probe.choose("Configurar…"));
    spin_until([&] { return probe.window_open(); }, "the window from the menu");

    // "Sair do agente" answered No: the tray goes on (the next step runs
    // from its loop); Yes ends it.
    answer_boxes(platform::BoxAnswer::kNo);
    EXPECT_TRUE(probe.choose("Sair do agente"));
    spin_until([&] { return asked().size() == 1; }, "the quit question");
    in_loop([&] {
      second_step_ran = true;
      answer_boxes(platform::BoxAnswer::kYes);
      EXPECT_TRUE(probe.choose("Sair do agente"));
    });
  });
  EXPECT_TRUE(second_step_ran);
  ASSERT_EQ(asked().size(), 2u);
  for (const platform::MessageBoxRequest& box : asked()) {
    EXPECT_EQ(box.title, "TARVO Vondra Agent");
    EXPECT_EQ(box.text, agent_quit_question().text);
    EXPECT_EQ(box.preselected, platform::BoxAnswer::kNo);
  }
}

// Ctrl+C or SIGTERM (end_agent_tray from another thread) while the quit
// question waits for the operator: the box goes unanswered and the tray
// ends, as the confirmed quit item would end it.
TEST_F(AgentTrayTest, AnEndFromOutsideDismissesTheQuitQuestionAndEndsTheTray) {
  tvm::testing::FakeTrayHost host;
  TVM_REQUIRE_TRAY_HOST(host);
  start_agent();
  std::vector<std::string> shown;
  std::atomic<bool> ended_by_request{false};
  std::thread ender;
  // The scenario does not end the tray: only the end request can.
  run_tray(still_clock(), [&](AgentTrayProbe& probe) {
    ASSERT_TRUE(probe.has_tray());
    tvm::testing::when_boxes_show(1, [&] {
      shown = tvm::testing::open_box_texts();
      ender = std::thread(
          [&ended_by_request] { ended_by_request = end_agent_tray(platform::gui::toolkit_desktop()); });
    });
    EXPECT_TRUE(probe.choose("Sair do agente"));
  });
  if (ender.joinable()) ender.join();
  EXPECT_EQ(shown, (std::vector<std::string>{agent_quit_question().text}));
  EXPECT_TRUE(ended_by_request);
  EXPECT_TRUE(tvm::testing::open_box_texts().empty());
}

}  // namespace
}  // namespace tvm::agent
