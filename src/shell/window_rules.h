#pragma once
// What the central's desktop window decides, kept apart from the toolkit so
// it is tested without a display: what a page message asks, the close and
// quit questions. Which top-document navigations stay inside the window is
// net/web_origin's, shared with the agent's window.

#include <string>
#include <string_view>

#include "platform/message_box.h"

namespace tvm::shell {

// Name of the web view's message handler the bridge script posts to.
inline constexpr std::string_view kPageMessageHandler = "tvmDesktop";

// The script put into the top frame of every page the window shows: it
// defines window.tvmDesktop.post(text), which sends "{nonce}:{text}" to the
// kPageMessageHandler handler. The nonce stays in the script's closure.
std::string page_bridge_script(std::string_view nonce);

enum class PageRequest { kNone, kFullscreen, kReload, kOpen };

struct PageMessage {
  PageRequest request = PageRequest::kNone;
  std::string address;  // kOpen: what follows "open:"
};

// Reads a message that arrived at the handler while the top document was at
// `page_uri`. Ignored (kNone) unless it starts with "{nonce}:" and the page
// has the origin of `base_url`; then "fullscreen", "reload" and "open:{address}"
// (exact, case-sensitive) are understood, anything else is kNone.
PageMessage read_page_message(std::string_view raw, std::string_view nonce, std::string_view page_uri,
                              std::string_view base_url);

// What closing the window does once the operator answered.
enum class CloseStep { kNothing, kHide, kEnd };

// The question asked when the operator closes the window: the viewer's Yes/No
// (also the central's when no tray icon exists, so a hidden window is never
// stranded) or the central's Yes/No/Cancel.
platform::MessageBoxRequest close_question(bool has_tray);
CloseStep close_step(bool has_tray, platform::BoxAnswer answer);

// The tray menu's "Encerrar o monitoramento" confirmation.
platform::MessageBoxRequest quit_question();

// The notice shown when the window cannot show the page and the dashboard
// was opened in the browser instead.
platform::MessageBoxRequest browser_fallback_notice(std::string_view url);

}  // namespace tvm::shell
