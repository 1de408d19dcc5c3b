#include "agent/agent_tray.h"

#include <fmt/format.h>

#include <array>
#include <memory>
#include <utility>

#include "agent/tray_view.h"
#include "base/log.h"
#include "net/web_origin.h"
#include "platform/desktop.h"
#include "platform/tray_pictures.h"

namespace tvm::agent {
namespace {

enum class TrayAction { kNone, kConfigure, kOpenCentral, kAutostart, kOpenLogs, kQuit };

struct MenuRow {
  std::string_view label;  // at start; empty: a separator
  platform::TrayItemKind kind;
  TrayAction action;
};

// The menu, in its order. The first two lines are rewritten by every refresh.
constexpr std::array<MenuRow, 9> kMenu{{
    {kAgentDisplayName, platform::TrayItemKind::kText, TrayAction::kNone},
    {"Iniciando…", platform::TrayItemKind::kText, TrayAction::kNone},
    {"", platform::TrayItemKind::kAction, TrayAction::kNone},
    {"Configurar…", platform::TrayItemKind::kAction, TrayAction::kConfigure},
    {"Abrir a central no navegador", platform::TrayItemKind::kAction, TrayAction::kOpenCentral},
    // The desktop's session starts the agent at logon (an autostart entry).
    {"Iniciar com o sistema", platform::TrayItemKind::kCheck, TrayAction::kAutostart},
    {"Abrir pasta de logs", platform::TrayItemKind::kAction, TrayAction::kOpenLogs},
    {"", platform::TrayItemKind::kAction, TrayAction::kNone},
    {"Sair do agente", platform::TrayItemKind::kAction, TrayAction::kQuit},
}};
constexpr std::size_t kTitleLine = 0;
constexpr std::size_t kStatusLine = 1;
constexpr std::size_t kConfigureItem = 3;
constexpr std::size_t kAutostartItem = 5;

constexpr std::string_view kWindowTitle = "TARVO Vondra Agent — Configuração";

// Everything the loop's handlers share; lives on run_agent_tray's frame,
// which outlasts the loop (work posted after the loop ended is dropped).
class TrayContext final : public AgentTrayProbe {
 public:
  TrayContext(AgentState& state, const platform::DesktopServices& services, AgentTrayOptions options)
      : state_(state),
        desktop_(services.desktop),
        boxes_(services.boxes),
        launcher_(services.launcher),
        options_(std::move(options)),
        page_url_(fmt::format("http://127.0.0.1:{}/agent/ui", state.port)),
        auto_open_(now()) {}

  void open() {
    open_tray();
    refresh();  // "Iniciando…" gives way at once
    timer_ = desktop_.every(options_.refresh, [this] { refresh(); });
    if (options_.on_open) options_.on_open(*this);
  }

  // After the loop: nothing refreshes any more, then the window and the icon
  // go.
  void close() {
    timer_.reset();
    window_.reset();
    tray_.reset();
  }

  bool has_tray() const override { return tray_ != nullptr; }

  std::vector<std::string> labels() const override {
    std::vector<std::string> out;
    if (!tray_) return out;
    for (std::size_t i = 0; i < kMenu.size(); ++i) out.push_back(tray_->label(i));
    return out;
  }

  std::optional<bool> checked(std::string_view label) const override {
    const std::optional<std::size_t> index = item_index(label);
    if (!tray_ || !index || kMenu[*index].kind != platform::TrayItemKind::kCheck) return std::nullopt;
    return tray_->checked(*index);
  }

  bool choose(std::string_view label) override {
    const std::optional<std::size_t> index = item_index(label);
    if (!tray_ || !index) return false;
    tray_->activate(*index);
    return true;
  }

  std::string tooltip() const override { return tooltip_; }
  void open_window() override { show_window(); }
  bool window_open() const override { return window_ != nullptr; }
  std::string window_uri() const override { return window_ ? window_->current_uri() : std::string(); }
  void request_window_close() override { drop_window_later(); }
  void end_page_process() override {
    if (window_) window_->end_page_process();
  }
  void evaluate(const std::string& script, std::function<void(std::string)> done) override {
    if (window_) window_->evaluate(script, std::move(done));
  }
  void quit() override { desktop_.quit_loop(); }

 private:
  std::chrono::steady_clock::time_point now() const {
    return options_.now ? options_.now() : std::chrono::steady_clock::now();
  }

  static std::optional<std::size_t> item_index(std::string_view label) {
    for (std::size_t i = 0; i < kMenu.size(); ++i) {
      if (!label.empty() && kMenu[i].label == label && kMenu[i].action != TrayAction::kNone) return i;
    }
    return std::nullopt;
  }

  bool autostart_enabled() const {
    return state_.services.autostart_enabled && state_.services.autostart_enabled();
  }

  // No notification area on this desktop: the agent runs without an icon and
  // its window opens through the show request or the automatic opening.
  void open_tray() {
    platform::TrayIconOptions t;
    t.id = "tarvo-vondra-agent";
    t.picture_dir = state_.dataDir / "webview-agent" / "tray";
    for (const MenuRow& row : kMenu) {
      platform::TrayMenuItem item;
      item.label = std::string(row.label);
      item.kind = row.kind;
      // The menu only hands the choice to the loop: a box or a window is
      // never opened from inside the menu's own signal.
      if (row.action != TrayAction::kNone) {
        item.activate = [this, action = row.action] { post_to_loop([this, action] { run(action); }); };
      }
      if (row.kind == platform::TrayItemKind::kCheck) item.checked = autostart_enabled();
      t.menu.push_back(std::move(item));
    }
    // The desktop's secondary click on the icon (there is no double click).
    t.secondary_item = static_cast<int>(kConfigureItem);
    tray_ = desktop_.create_tray(std::move(t), "gray", platform::tray_picture("gray"));
    if (tray_) {
      tray_->set_tooltip(kAgentDisplayName);
      tooltip_ = std::string(kAgentDisplayName);
    }
  }

  void run(TrayAction action) {
    switch (action) {
      case TrayAction::kConfigure:
        show_window();
        break;
      case TrayAction::kOpenCentral:
        if (const auto address = central_page_address(state_.config_copy().central)) {
          launcher_.open_url_in_browser(*address);
        }
        break;
      case TrayAction::kAutostart:
        toggle_autostart();
        break;
      case TrayAction::kOpenLogs:
        launcher_.open_in_explorer((state_.dataDir / "logs").string());
        break;
      case TrayAction::kQuit:
        if (boxes_.ask(agent_quit_question()) == platform::BoxAnswer::kYes) desktop_.quit_loop();
        break;
      case TrayAction::kNone:
        break;
    }
  }

  // The menu has already toggled the mark; it ends showing what the entry's
  // state really is afterwards.
  void toggle_autostart() {
    if (!tray_) return;
    if (state_.services.set_autostart) state_.services.set_autostart(tray_->checked(kAutostartItem));
    tray_->set_checked(kAutostartItem, autostart_enabled());
  }

  void refresh() {
    const AgentLinkStatus link = read_agent_link_status(state_);
    const TrayLinkView view = tray_link_view(link);
    const std::string tooltip = tray_tooltip(link);
    if (tray_) {
      if (view.colour != applied_colour_) {
        tray_->set_picture(view.colour, platform::tray_picture(view.colour));
        applied_colour_ = view.colour;
      }
      if (tooltip != tooltip_) tray_->set_tooltip(tooltip);
      tray_->set_label(kTitleLine, tray_title_line(link.roomName));
      tray_->set_label(kStatusLine, tray_status_line(link));
    }
    tooltip_ = tooltip;

    // A show request first; otherwise, once, the agent that found no central
    // asks the operator for one.
    const bool asked = state_.showWindow.exchange(false);
    if (asked || (!auto_open_.spent() && auto_open_.due(now(), link.state, state_.config_copy().central))) {
      show_window();
    }
    if (on_refresh) on_refresh();
  }

  void show_window() {
    if (window_) {
      window_->show_and_focus();
      return;
    }
    platform::WebWindowOptions w;
    w.url = page_url_;
    w.profile_dir = state_.dataDir / "webview-agent";
    w.title = std::string(kWindowTitle);
    w.width = 560;
    w.height = 760;
    w.min_width = 460;
    w.min_height = 520;
    w.maximized = false;
    w.icon = &platform::application_picture();
    // The page is the agent's own; an address elsewhere goes to the browser
    // (only when the operator's own action asked for it).
    w.stays = [base = page_url_](std::string_view target) { return net::stays_in_window(target, base); };
    w.on_outside_address = [launcher = launcher_](std::string_view address) {
      launcher.open_url_in_browser(address);
    };
    w.on_close_request = [this] { drop_window_later(); };
    w.on_unusable = [this](std::string_view reason) {
      base::log_warn(fmt::format("WebKitGTK indisponível ({}); usando navegador padrão", reason));
      launcher_.open_url_in_browser(page_url_);
      drop_window_later();
    };
    w.on_page_loaded = [this](std::string_view uri) {
      if (on_page_loaded) on_page_loaded(uri);
    };
    window_ = desktop_.open_window(std::move(w));
  }

  // Never inside the window's own signal: the window goes from the loop,
  // and only if it is still the one that asked.
  void drop_window_later() {
    post_to_loop([this, asked = window_.get()] {
      if (window_.get() == asked) window_.reset();
    });
  }

  void post_to_loop(std::function<void()> work) { desktop_.post(std::move(work)); }

  AgentState& state_;
  platform::Desktop& desktop_;
  platform::MessageBoxes boxes_;
  platform::Launcher launcher_;
  AgentTrayOptions options_;
  std::string page_url_;
  AutoOpenRule auto_open_;
  std::unique_ptr<platform::DesktopTray> tray_;
  std::unique_ptr<platform::DesktopWindow> window_;
  std::unique_ptr<platform::DesktopTimer> timer_;
  std::string applied_colour_;
  std::string tooltip_;
};

}  // namespace

void run_agent_tray(AgentState& state, const platform::DesktopServices& services, AgentTrayOptions options) {
  if (!services.desktop.start()) return;
  TrayContext context(state, services, std::move(options));
  context.open();
  services.desktop.run_loop();
  context.close();
}

bool end_agent_tray(platform::Desktop& desktop) {
  return desktop.post([&desktop] { desktop.quit_loop(); });
}

}  // namespace tvm::agent
