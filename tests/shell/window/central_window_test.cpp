// The central's desktop window under a private X server: the dashboard from
// a real central, the page's messages, addresses that leave the window,
// hostile frames, the close question and the tray's updates.
#include <gdk/gdk.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "hub/history_test_util.h"
#include "platform/gui/tray_host.h"
#include "shell/child_process.h"
#include "shell/window/page_server.h"
#include "shell/window/window_test_util.h"
#include "shell/window_rules.h"

TVM_DESKTOP_TEST_NO_LEAK_CHECK

namespace tvm::shell {
namespace {

using testing::Child;
using testing::eval;
using testing::PageServer;
using testing::spin_until;
using testing::WindowTest;

// The whole screen of the private X server, for a person to look at.
void save_screenshot(const std::string& name) {
  tvm::testing::save_screenshot(TVM_SHOTS_DIR, name);
}

// Waits until the page has drawn two more frames, so a screenshot shows what
// the page holds now.
void wait_for_frames(CentralWindowProbe& probe) {
  tvm::testing::wait_for_two_frames([&probe](const std::string& script) { return eval(probe, script); });
}

TEST_F(WindowTest, ShowsTheDashboardOfACentralAndObeysOnlyItsOwnMessages) {
  hub::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "dados");
  // Demo mode from the start: a fresh real-mode page would scan the local
  // networks for sources.
  std::ofstream(dir.path() / "dados" / "config.json")
      << R"({"mode": "demo", "settings": {"acceptAgents": false}})";
  Child central({"--headless", "--data-dir", (dir.path() / "dados").string(), "--port", "0"});
  const std::string prefix = "Central: http://127.0.0.1:";
  ASSERT_TRUE(central.read_until("  (Ctrl+C para encerrar)\n")) << central.err();
  const std::size_t at = central.out().find(prefix);
  ASSERT_NE(at, std::string::npos);
  const std::string url =
      "http://127.0.0.1:" + std::to_string(std::stoi(central.out().substr(at + prefix.size()))) + "/";

  std::vector<TrayStatus> statuses;
  int passes = 0;
  CentralWindowOptions options;
  options.url = url;
  options.data_dir = dir.path() / "janela";
  options.tray_interval = std::chrono::milliseconds(50);
  // Failing rooms rise at every other pass.
  options.tray_status = [&passes] {
    ++passes;
    return TrayStatus{"TARVO Vondra Monitor\n5 sala(s) monitoradas · 1 em falha · 2 em atenção", "red",
                      passes % 2 == 1};
  };
  run_window(std::move(options), [&](CentralWindowProbe& probe) {
    probe.on_tray_status = [&statuses](const TrayStatus& status) { statuses.push_back(status); };
    EXPECT_EQ(probe.current_uri(), url);
    EXPECT_FALSE(probe.has_tray());  // no notification area on this display
    // The dashboard itself, drawn with the demo rooms.
    spin_until([&] { return eval(probe, "document.getElementById('modeBadge').textContent") == "DEMO"; },
               "the demonstration");
    spin_until(
        [&] {
          return eval(probe, "document.querySelectorAll('#grid .room').length > 0 ? 'yes' : 'no'") == "yes";
        },
        "the demo rooms' cards");
    // The demo rooms' first readings, for the screenshot.
    spin_until(
        [&] {
          return eval(probe,
                      "document.querySelectorAll('#grid .room .sev.green, #grid .room .sev.red, #grid .room "
                      ".sev.amber').length > 0 ? 'yes' : 'no'") == "yes";
        },
        "the demo rooms' readings");
    EXPECT_EQ(eval(probe, "typeof window.tvmDesktop.post"), "function");
    wait_for_frames(probe);
    save_screenshot("window-dashboard.png");
    eval(probe, "document.querySelector('[data-act=openSettings][data-arg=event]').click(); 'ok'");
    spin_until(
        [&] {
          return eval(probe, "document.querySelectorAll('.drawer-body select').length > 0 ? 'yes' : 'no'") ==
                 "yes";
        },
        "the event tab");
    wait_for_frames(probe);
    save_screenshot("window-drawer.png");

    // A message without the window's nonce changes nothing; the page's own
    // "fullscreen" (through its bridge) toggles full screen, twice back.
    eval(probe, "window.webkit.messageHandlers.tvmDesktop.postMessage('fullscreen'); 'ok'");
    eval(probe, "window.webkit.messageHandlers.tvmDesktop.postMessage(':fullscreen'); 'ok'");
    eval(probe, "window.tvmDesktop.post('Fullscreen'); 'ok'");
    eval(probe, "window.tvmDesktop.post('fullscreen'); 'ok'");
    spin_until([&] { return probe.fullscreen(); }, "full screen");
    eval(probe, "window.tvmDesktop.post('fullscreen'); 'ok'");
    spin_until([&] { return !probe.fullscreen(); }, "back from full screen");
    // The bridge cannot be replaced by a later script of the page.
    EXPECT_EQ(eval(probe, "try { window.tvmDesktop = null; } catch (e) {} typeof window.tvmDesktop"),
              "object");

    // "open:" hands an address to the browser; nothing else does.
    eval(probe, "window.tvmDesktop.post('open:https://example.org/ajuda'); 'ok'");
    eval(probe, "window.tvmDesktop.post('open:'); 'ok'");
    spin_until([&] { return !launched().empty(); }, "the browser");
    EXPECT_EQ(launched(), (std::vector<std::string>{"https://example.org/ajuda"}));

    // Every status reaches the window; a rise asks for the operator's
    // attention without showing or raising anything.
    spin_until([&] { return statuses.size() >= 2; }, "two tray statuses");
    EXPECT_EQ(statuses[0].colour, "red");
    EXPECT_NE(statuses[0].rose, statuses[1].rose);
    EXPECT_EQ(probe.current_uri(), url);
  });
  EXPECT_FALSE(statuses.empty());
}

// The central's origin serves the top page; another origin serves the pages
// that try to leave or to talk to the window.
std::map<std::string, std::string> top_pages(const std::string& foreign) {
  return {{"/top.html", R"(<!doctype html><html><body><h1>topo</h1>
<a id="out" href=")" + foreign +
                            R"(/fora.html">fora</a>
<a id="blank" target="_blank" href=")" +
                            foreign + R"(/nova.html">nova</a>
<a id="inside" href="/dentro.html">dentro</a>
<script>
window.frameSteps = [];
addEventListener('message', (e) => { window.frameSteps.push(String(e.data)); });
</script></body></html>)"},
          {"/dentro.html", "<!doctype html><html><body>dentro</body></html>"}};
}

std::map<std::string, std::string> foreign_pages(const std::string& foreign) {
  return {{"/fora.html", "<!doctype html><html><body>fora</body></html>"},
          {"/nova.html", "<!doctype html><html><body>nova</body></html>"},
          // The frame first moves itself (which frames may do), then, from
          // its second page, posts every message it can think of and tries
          // to move the top document. (Moving itself after that attempt
          // could race with the refused top-document load.)
          {
              "/frame.html", R"(<!doctype html><html><body>quadro<script>
parent.postMessage('frame-loaded', '*');
location.href = ')" + foreign + R"(/frame2.html';
</script></body></html>)"},
          {"/frame2.html", R"(<!doctype html><html><body>quadro 2<script>
parent.postMessage('frame-moved', '*');
const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tvmDesktop;
if (h) { h.postMessage('fullscreen'); h.postMessage(':fullscreen'); h.postMessage('open:https://example.org/x'); }
try { window.top.tvmDesktop.post('fullscreen'); } catch (e) {}
try { window.top.location = ')" +
                               foreign + R"(/fora.html?top'; } catch (e) {}
parent.postMessage('frame-tried', '*');
</script></body></html>)"}};
}

TEST_F(WindowTest, AddressesThatLeaveGoToTheBrowserAndFramesCannotCommandTheWindow) {
  hub::testing::TempDir dir;
  PageServer foreign(std::map<std::string, std::string>{});
  foreign.set_pages(foreign_pages(foreign.origin()));
  PageServer own(top_pages(foreign.origin()));
  const std::string top = own.origin() + "/top.html";

  CentralWindowOptions options;
  options.url = top;
  options.data_dir = dir.path();
  run_window(std::move(options), [&](CentralWindowProbe& probe) {
    // A frame of another origin moves itself, then tries everything it can
    // against the window.
    eval(probe, "const f = document.createElement('iframe'); f.src = '" + foreign.origin() +
                    "/frame.html'; document.body.appendChild(f); 'ok'");
    spin_until(
        [&] { return eval(probe, "window.frameSteps.join(',')") == "frame-loaded,frame-moved,frame-tried"; },
        "the frame's own move and its attempts");
    EXPECT_FALSE(probe.fullscreen());
    EXPECT_TRUE(launched().empty());
    spin_until([&] { return probe.current_uri() == top; }, "the window to stay");
    EXPECT_EQ(eval(probe, "document.querySelector('h1').textContent"), "topo");

    // A link to another origin that the operator follows (scripts run from
    // here count as the operator's own action): the browser gets it, the
    // page stays.
    eval(probe, "document.getElementById('out').click(); 'ok'");
    spin_until([&] { return launched().size() == 1; }, "the browser for the link");
    EXPECT_EQ(launched().back(), foreign.origin() + "/fora.html");
    // A link asking for a new window: the browser, and no second window.
    eval(probe, "document.getElementById('blank').click(); 'ok'");
    spin_until([&] { return launched().size() == 2; }, "the browser for the new window");
    EXPECT_EQ(launched().back(), foreign.origin() + "/nova.html");
    // An address that only starts like the central's.
    const std::string lookalike = own.origin() + "@" + foreign.origin().substr(7) + "/fora.html";
    eval(probe, "location.href = '" + lookalike + "'; 'ok'");
    spin_until([&] { return launched().size() == 3; }, "the browser for the look-alike");
    EXPECT_EQ(launched().back(), lookalike);
    spin_until([&] { return probe.current_uri() == top; }, "the page to stay");
    EXPECT_EQ(eval(probe, "document.querySelector('h1').textContent"), "topo");

    // The central's own pages open inside.
    eval(probe, "document.getElementById('inside').click(); 'ok'");
    spin_until([&] { return probe.current_uri() == own.origin() + "/dentro.html"; }, "the inside link");
    EXPECT_EQ(launched().size(), 3u);
  });
  // The frame's own move reached the other origin.
  const std::vector<std::string> asked = foreign.asked();
  EXPECT_NE(std::find(asked.begin(), asked.end(), "/frame2.html"), asked.end());
}

TEST_F(WindowTest, AViewerClosesOnlyWhenTheOperatorSaysYes) {
  hub::testing::TempDir dir;
  CentralWindowOptions options = one_page_window(dir.path() / "viewer");
  bool still_open_after_no = false;
  run_window(std::move(options), [&](CentralWindowProbe& probe) {
    answer_boxes(platform::BoxAnswer::kNo);
    probe.request_close();
    still_open_after_no = probe.visible();
    answer_boxes(platform::BoxAnswer::kYes);
    probe.request_close();
    // The loop ends on Yes: the scenario's own quit comes after it.
  });
  EXPECT_TRUE(still_open_after_no);
  EXPECT_EQ(asked(), (std::vector<std::string>{"Fechar esta janela de visualização?",
                                               "Fechar esta janela de visualização?"}));
  // The web view kept its data under the folder it was given.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "viewer" / "webview"));
}

// The inode of a descriptor's socket ("socket:[123]"), or "".
std::string link_of(const std::filesystem::path& fd) {
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::read_symlink(fd, ec);
  return ec ? std::string() : target.string();
}

TEST_F(WindowTest, ThePageProcessesInheritNoDescriptorOfOurs) {
  // A descriptor opened without close-on-exec, as a library may (curl's
  // wake-up pair does).
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const std::string ours = link_of("/proc/self/fd/" + std::to_string(pair[0]));
  hub::testing::TempDir dir;
  CentralWindowOptions options = one_page_window(dir.path());
  std::vector<std::string> children;
  run_window(std::move(options), [&](CentralWindowProbe&) {
    const std::string me = std::to_string(getpid());
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::ifstream stat(entry.path() / "stat");
      std::string pid, name, state, parent;
      if (!(stat >> pid >> name >> state >> parent) || parent != me) continue;
      children.push_back(name);
      std::error_code ec;
      for (const auto& fd : std::filesystem::directory_iterator(entry.path() / "fd", ec)) {
        EXPECT_NE(link_of(fd.path()), ours) << name << " holds our descriptor " << fd.path();
      }
    }
  });
  EXPECT_FALSE(children.empty()) << "no page process found";
  close(pair[0]);
  close(pair[1]);
}

TEST_F(WindowTest, APageThatCannotBeShownOpensTheBrowserAndTheNoticeEndsTheCentral) {
  hub::testing::TempDir dir;
  CentralWindowOptions options = one_page_window(dir.path());
  // The page's process dies before the first page is shown.
  options.on_open = [this](CentralWindowProbe& probe) {
    answer_boxes(platform::BoxAnswer::kOk);
    probe.end_page_process();
  };
  EXPECT_EQ(run_guarded(std::move(options)), 0);
  EXPECT_EQ(launched(), (std::vector<std::string>{page_url()}));
  ASSERT_EQ(asked().size(), 1u);
  EXPECT_EQ(asked()[0], browser_fallback_notice(page_url()).text);
}

TEST_F(WindowTest, WithATrayClosingHidesTheWindowAndTheMenuBringsItBackOrEndsTheCentral) {
  tvm::testing::FakeTrayHost host;
  TVM_REQUIRE_TRAY_HOST(host);
  hub::testing::TempDir dir;
  CentralWindowOptions options = one_page_window(dir.path());
  options.tray_status = [] {
    return TrayStatus{"TARVO Vondra Monitor\n1 sala(s) monitoradas · 0 em falha · 0 em atenção", "green",
                      false};
  };
  std::vector<bool> visible;
  bool tray = false;
  run_window(std::move(options), [&](CentralWindowProbe& probe) {
    tray = probe.has_tray();
    answer_boxes(platform::BoxAnswer::kCancel);
    probe.request_close();
    visible.push_back(probe.visible());  // Cancel: nothing changes
    answer_boxes(platform::BoxAnswer::kYes);
    probe.request_close();
    visible.push_back(probe.visible());  // Yes: hidden, monitoring goes on
    probe.open_from_tray();
    visible.push_back(probe.visible());  // "Abrir a central"
    answer_boxes(platform::BoxAnswer::kNo);
    probe.quit_from_tray();
    visible.push_back(probe.visible());  // the quit not confirmed
    answer_boxes(platform::BoxAnswer::kYes);
    probe.quit_from_tray();  // confirmed: the loop ends
  });
  EXPECT_TRUE(tray);
  EXPECT_EQ(visible, (std::vector<bool>{true, false, true, true}));
  const std::string keep =
      "Manter o monitoramento rodando na bandeja do sistema?\n\nSim: minimiza para a bandeja (perto do "
      "relógio) e "
      "continua monitorando.\nNão: ENCERRA a central (nenhum alerta será gerado).";
  const std::string quit =
      "Encerrar a central de monitoramento?\n\nAs salas deixarão de ser monitoradas e nenhum alerta será "
      "gerado até "
      "reabrir.";
  EXPECT_EQ(asked(), (std::vector<std::string>{keep, keep, quit, quit}));
}

// Ctrl+C or SIGTERM (end_central_window, from another thread) while a
// question waits for the operator: the box goes unanswered, nothing it would
// have done is done, no later question is shown, and the window ends.
TEST_F(WindowTest, AnEndFromOutsideDismissesTheOpenQuestionAndEndsTheWindow) {
  struct Case {
    std::string question;
    std::function<void(CentralWindowProbe&)> ask;
  };
  const std::vector<Case> cases = {
      {close_question(false).text, [](CentralWindowProbe& probe) { probe.request_close(); }},
      {quit_question().text, [](CentralWindowProbe& probe) { probe.quit_from_tray(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.question);
    hub::testing::TempDir dir;
    std::vector<std::string> shown;
    std::atomic<bool> ended_by_request{false};
    bool ending = false;
    bool visible_after = false;
    std::thread ender;
    run_window(one_page_window(dir.path()), [&](CentralWindowProbe& probe) {
      tvm::testing::when_boxes_show(1, [&] {
        shown = tvm::testing::open_box_texts();
        ender = std::thread(
            [&ended_by_request] { ended_by_request = end_central_window(platform::gui::toolkit_desktop()); });
      });
      c.ask(probe);
      ending = platform::gui::loop_ending();
      visible_after = probe.visible();
      c.ask(probe);  // the window is ending: not shown
    });
    if (ender.joinable()) ender.join();
    EXPECT_EQ(shown, (std::vector<std::string>{c.question}));
    EXPECT_TRUE(ended_by_request);
    EXPECT_TRUE(ending);
    EXPECT_TRUE(visible_after);
    EXPECT_TRUE(tvm::testing::open_box_texts().empty());
  }
}

}  // namespace
}  // namespace tvm::shell
