/*
 * Runs the central's desktop window. start_desktop loads and starts the toolkit.
 * run_central_window builds a WindowContext on its own frame, opens the web view (and, for the
 * central, the tray), runs the toolkit loop on the calling thread, and closes everything once the
 * loop returns. The handlers share the window, the tray and a per-run nonce that read_page_message
 * receives with each page message. Tray summaries are computed on a TrayStatusThread and posted
 * into the loop, where apply updates the icon. end_central_window lets another thread end the loop
 * by posting a quit.
 */
#include "shell/central_window.h"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/log.h"
#include "base/token.h"
#include "net/web_origin.h"
#include "platform/desktop.h"
#include "platform/desktop_module.h"
#include "platform/tray_pictures.h"
#include "shell/window_rules.h"

namespace tvm::shell {
namespace {

constexpr std::string_view kWindowTitle = "TARVO · Vondra Monitor";
constexpr std::string_view kTrayTooltip = "TARVO Vondra Monitor";
// Length of the random token that goes into the page's bridge script and into every
// read_page_message call. It is made once per WindowContext.
constexpr std::size_t kNonceLength = 32;

// Everything the loop's handlers share; lives on run_central_window's frame,
// which outlasts the loop (work posted after the loop ended is dropped).
class WindowContext final : public CentralWindowProbe {
 public:
  WindowContext(const platform::DesktopServices& services, CentralWindowOptions options)
      : desktop_(services.desktop),
        boxes_(services.boxes),
        launcher_(services.launcher),
        options_(std::move(options)),
        nonce_(base::random_token(kNonceLength)) {}

  void open() {
    platform::WebWindowOptions w;
    w.url = options_.url;
    w.profile_dir = options_.data_dir / "webview";
    w.title = std::string(kWindowTitle);
    w.icon = &platform::application_picture();
    w.bridge_script = page_bridge_script(nonce_);
    w.message_handler = std::string(kPageMessageHandler);
    // The base URL is captured by value, so each navigation target is compared with the
    // dashboard's own address. Targets that do not stay in the window reach on_outside_address and
    // open in the browser.
    w.stays = [base = options_.url](std::string_view target) { return net::stays_in_window(target, base); };
    w.on_page_message = [this](std::string_view text, std::string_view page) { page_message(text, page); };
    w.on_outside_address = [launcher = launcher_](std::string_view address) {
      launcher.open_url_in_browser(address);
    };
    w.on_close_request = [this] { close_requested(); };
    w.on_unusable = [this](std::string_view reason) { fall_back_to_browser(reason); };
    w.on_page_loaded = [this](std::string_view uri) {
      if (on_page_loaded) on_page_loaded(uri);
    };
    window_ = desktop_.open_window(std::move(w));

    // Only the central passes a tray_status provider. A viewer gets neither the icon nor the
    // thread.
    if (options_.tray_status) {
      open_tray();
      tray_thread_.emplace(
          options_.tray_status,
          [this](TrayStatus status) {
            // This returns desktop_.post's result. When it is false because the loop is gone,
            // TrayStatusThread::run returns and the thread stops posting.
            return desktop_.post([this, status = std::move(status)] { apply(status); });
          },
          options_.tray_interval);
    }
    // This test hook runs only after the window and any tray exist, so the probe sees them.
    if (options_.on_open) options_.on_open(*this);
  }

  // After the loop: the tray thread first (it posts into the window), then
  // the window and the icon.
  void close() {
    if (tray_thread_) tray_thread_->stop();
    tray_.reset();
    window_.reset();
  }

  bool visible() const override { return window_ && window_->visible(); }
  bool fullscreen() const override { return window_ && window_->fullscreen(); }
  bool wants_attention() const override { return window_ && window_->wants_attention(); }
  bool has_tray() const override { return tray_ != nullptr; }
  std::string current_uri() const override { return window_ ? window_->current_uri() : std::string(); }
  // Without a window the script is not run and done is never called.
  void evaluate(const std::string& script, std::function<void(std::string)> done) override {
    if (window_) window_->evaluate(script, std::move(done));
  }
  void request_close() override { close_requested(); }
  void open_from_tray() override { show(); }
  void quit_from_tray() override { quit_requested(); }
  // Unlike quit_from_tray, this ends the loop without asking the quit question.
  void quit() override { desktop_.quit_loop(); }
  void end_page_process() override {
    if (window_) window_->end_page_process();
  }

 private:
  void open_tray() {
    platform::TrayIconOptions t;
    t.id = "tarvo-vondra-monitor";
    t.picture_dir = options_.data_dir / "webview" / "tray";
    t.menu.push_back({"Abrir a central", [this] { show(); }});
    t.menu.push_back({"", {}});
    t.menu.push_back({"Encerrar o monitoramento", [this] { quit_requested(); }});
    t.secondary_item = 0;
    tray_ = desktop_.create_tray(std::move(t), "gray", platform::tray_picture("gray"));
    if (tray_) tray_->set_tooltip(kTrayTooltip);
  }

  void page_message(std::string_view text, std::string_view page) {
    // Fullscreen and reload are posted to run later on the loop instead of inside the web view's
    // callback. An open request goes straight to the browser with the address the message carried.
    const PageMessage message = read_page_message(text, nonce_, page, options_.url);
    switch (message.request) {
      case PageRequest::kFullscreen:
        post([this] {
          if (window_) window_->toggle_fullscreen();
        });
        break;
      case PageRequest::kReload:
        post([this] {
          if (window_) window_->reload();
        });
        break;
      case PageRequest::kOpen:
        launcher_.open_url_in_browser(message.address);
        break;
      case PageRequest::kNone:
        break;
    }
  }

  void close_requested() {
    // with_tray feeds both close_question and close_step, so the central (which has a tray) and a
    // viewer get different questions and outcomes. kNothing leaves the window as it is.
    const bool with_tray = tray_ != nullptr;
    switch (close_step(with_tray, boxes_.ask(close_question(with_tray)))) {
      case CloseStep::kHide:
        if (window_) window_->hide();
        break;
      case CloseStep::kEnd:
        desktop_.quit_loop();
        break;
      case CloseStep::kNothing:
        break;
    }
  }

  void quit_requested() {
    // Any answer other than Yes keeps the central running.
    if (boxes_.ask(quit_question()) == platform::BoxAnswer::kYes) desktop_.quit_loop();
  }

  void show() {
    if (window_) window_->show_and_focus();
  }

  void apply(const TrayStatus& status) {
    if (tray_) {
      // The picture is replaced only on a change of colour: gray to gray leaves it, gray to red
      // replaces it. The tooltip is set on every update.
      if (status.colour != applied_colour_) {
        tray_->set_picture(status.colour, platform::tray_picture(status.colour));
        applied_colour_ = status.colour;
      }
      tray_->set_tooltip(status.tooltip);
    }
    // rose is true when the failing count went up since the previous summary, e.g. from 1 to 2.
    // That case asks for the window's attention.
    if (status.rose && window_) window_->request_attention();
    if (on_tray_status) on_tray_status(status);
  }

  // The page is still monitored by the central's other threads; the operator
  // gets it in the browser and ends the central with OK.
  void fall_back_to_browser(std::string_view reason) {
    base::log_warn(fmt::format("WebKitGTK indisponível ({}); usando navegador padrão", reason));
    // Posted work hides the window, opens the dashboard in the browser, and waits for the notice
    // to be answered before ending the loop.
    post([this] {
      if (window_) window_->hide();
      launcher_.open_url_in_browser(options_.url);
      boxes_.ask(browser_fallback_notice(options_.url));
      desktop_.quit_loop();
    });
  }

  void post(std::function<void()> work) { desktop_.post(std::move(work)); }

  platform::Desktop& desktop_;
  platform::MessageBoxes boxes_;
  platform::Launcher launcher_;
  CentralWindowOptions options_;
  std::string nonce_;
  std::unique_ptr<platform::DesktopWindow> window_;
  std::unique_ptr<platform::DesktopTray> tray_;
  std::string applied_colour_;
  std::optional<TrayStatusThread> tray_thread_;
};

}  // namespace

std::optional<platform::DesktopServices> start_desktop(bool headless, bool no_window) {
  // Either option skips the desktop module entirely, and the caller uses the console.
  if (headless || no_window) return std::nullopt;
  const Result<platform::Desktop*> loaded = platform::load_desktop_module();
  if (!loaded.ok()) {
    // The program runs on without its window, as it does without a display.
    base::log_warn(
        fmt::format("módulo da área de trabalho indisponível ({}); seguindo sem janela", loaded.error()));
    return std::nullopt;
  }
  platform::Desktop& desktop = **loaded;
  // A desktop that does not start, for example with no display answering, also leads to the
  // console.
  if (!desktop.start()) return std::nullopt;
  return platform::DesktopServices{desktop, platform::desktop_message_boxes(desktop), platform::Launcher()};
}

int run_central_window(const platform::DesktopServices& services, CentralWindowOptions options) {
  // If the desktop does not start here, the call returns 0 without having opened a window.
  if (!services.desktop.start()) return 0;
  WindowContext context(services, std::move(options));
  context.open();
  // run_loop blocks until quit_loop. Only then does close() stop the tray thread and destroy the
  // tray and window.
  services.desktop.run_loop();
  context.close();
  return 0;
}

bool end_central_window(platform::Desktop& desktop) {
  // desktop is captured by reference, so it must outlive the posted work. The result is post's
  // own: false when no loop takes it.
  return desktop.post([&desktop] { desktop.quit_loop(); });
}

}  // namespace tvm::shell
