/*
 * Builds the script the desktop window puts into each page and reads what that script posts back,
 * accepting a message only when it carries the window's nonce prefix and the page is at the base
 * URL's origin. It also builds the window's message boxes and turns a close answer into a step.
 * page_bridge_script and read_page_message must be given the same nonce, because the script puts
 * it in front of every text it sends. close_question and close_step must be called with the same
 * has_tray, since the two answer sets are read differently.
 */
#include "shell/window_rules.h"

#include <string>
#include <utility>

#include "net/web_origin.h"

namespace tvm::shell {

namespace {

constexpr std::string_view kWindowBoxTitle = "TARVO Vondra Monitor";

bool is_ascii_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Every byte that is not a letter or a digit as "\xHH": whatever the caller
// hands in, the text stays one string literal of the script.
std::string js_string_literal(std::string_view text) {
  // Each escaped byte becomes two lowercase hex digits, so the nonce "a-b" is written as 'a\x2db'.
  // Quotes, backslashes and line breaks are escaped the same way, so none of them can end the
  // literal.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "'";
  for (const char c : text) {
    if (is_ascii_alnum(c)) {
      out += c;
    } else {
      // Converted to unsigned first, so for a byte of 0x80 or more the shift gives 8 to 15 and
      // never a negative index into kHex.
      const auto byte = static_cast<unsigned char>(c);
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  out += '\'';
  return out;
}

}  // namespace

std::string page_bridge_script(std::string_view nonce) {
  // Everything the bridge needs is taken at document start and kept in the
  // closure: a page script that later replaces String, Function.prototype.call
  // or the handler's postMessage sees neither the nonce nor the messages.
  std::string script = R"js((function () {
  'use strict';
  if (window.top !== window) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.)js";
  // The handler name is inserted without escaping, both as a property name here and inside a
  // quoted string below, so it must stay a plain identifier.
  script += kPageMessageHandler;
  script += R"js(;
  if (!handler || typeof handler.postMessage !== 'function') return;
  var deliver = handler.postMessage.bind(handler);
  var toText = String;
  var nonce = )js";
  script += js_string_literal(nonce);
  script += R"js(;
  var bridge = Object.freeze({
    post: function (text) {
      deliver(nonce + ':' + toText(text));
    }
  });
  try {
    Object.defineProperty(window, ')js";
  script += kPageMessageHandler;
  // Non-writable and non-configurable, so a page script cannot replace window.tvmDesktop
  // afterwards. If the property cannot be defined, the error is swallowed and the page simply gets
  // no bridge.
  script += R"js(', {value: bridge, writable: false, configurable: false, enumerable: false});
  } catch (e) {
  }
})();
)js";
  return script;
}

PageMessage read_page_message(std::string_view raw, std::string_view nonce, std::string_view page_uri,
                              std::string_view base_url) {
  PageMessage message;
  // The length test comes before the index, so raw[nonce.size()] is always in range. With nonce
  // "ab", the raw text "ab:reload" gives "reload", while "ab:" gives an empty text and therefore
  // kNone. An empty nonce refuses every message.
  if (nonce.empty() || raw.size() <= nonce.size() || !raw.starts_with(nonce) || raw[nonce.size()] != ':')
    return message;
  // The origin is judged from the page the top document shows when the message arrives, not from
  // where the script was first injected.
  if (!net::same_origin(page_uri, base_url)) return message;

  const std::string_view text = raw.substr(nonce.size() + 1);
  constexpr std::string_view kOpen = "open:";
  if (text == "fullscreen") {
    message.request = PageRequest::kFullscreen;
  } else if (text == "reload") {
    message.request = PageRequest::kReload;
  } else if (text.starts_with(kOpen) && text.size() > kOpen.size()) {
    message.request = PageRequest::kOpen;
    message.address = std::string(text.substr(kOpen.size()));
  }
  return message;
}

namespace {

// Every box gets the same fixed title.
platform::MessageBoxRequest window_box(std::string text, platform::BoxButtons buttons, platform::BoxIcon icon,
                                       platform::BoxAnswer preselected) {
  return {std::string(kWindowBoxTitle), std::move(text), buttons, icon, preselected};
}

}  // namespace

// Without a tray the default answer is No; with a tray it is Yes.
platform::MessageBoxRequest close_question(bool has_tray) {
  if (!has_tray) {
    return window_box("Fechar esta janela de visualização?", platform::BoxButtons::kYesNo,
                      platform::BoxIcon::kInformation, platform::BoxAnswer::kNo);
  }
  return window_box(
      "Manter o monitoramento rodando na bandeja do sistema?\n\n"
      "Sim: minimiza para a bandeja (perto do relógio) e continua monitorando.\n"
      "Não: ENCERRA a central (nenhum alerta será gerado).",
      platform::BoxButtons::kYesNoCancel, platform::BoxIcon::kQuestion, platform::BoxAnswer::kYes);
}

CloseStep close_step(bool has_tray, platform::BoxAnswer answer) {
  // Without a tray only Yes ends; No, or the box being dismissed, leaves the window as it is.
  if (!has_tray) return answer == platform::BoxAnswer::kYes ? CloseStep::kEnd : CloseStep::kNothing;
  switch (answer) {
    case platform::BoxAnswer::kYes:
      return CloseStep::kHide;
    case platform::BoxAnswer::kNo:
      return CloseStep::kEnd;
    // Cancel, and any other answer, keeps the window open and shown.
    default:
      return CloseStep::kNothing;
  }
}

// The default is No, so pressing Enter does not stop the monitoring.
platform::MessageBoxRequest quit_question() {
  return window_box(
      "Encerrar a central de monitoramento?\n\n"
      "As salas deixarão de ser monitoradas e nenhum alerta será gerado até reabrir.",
      platform::BoxButtons::kYesNo, platform::BoxIcon::kWarning, platform::BoxAnswer::kNo);
}

platform::MessageBoxRequest browser_fallback_notice(std::string_view url) {
  std::string text = "A central está rodando e foi aberta no navegador:\n";
  // The URL is inserted as given.
  text += url;
  text +=
      "\n\n(O componente de exibição web (WebKitGTK) não pôde ser iniciado.)\n\n"
      "Clique OK para ENCERRAR o monitoramento.";
  return window_box(std::move(text), platform::BoxButtons::kOk, platform::BoxIcon::kInformation,
                    platform::BoxAnswer::kOk);
}

}  // namespace tvm::shell
