#include "shell/window_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/captured_run.h"

namespace tvm::shell {
namespace {

using platform::BoxAnswer;
using platform::BoxButtons;
using platform::BoxIcon;

constexpr std::string_view kBase = "http://127.0.0.1:8765/";

struct MessageCase {
  std::string_view raw;
  std::string_view page;
  PageRequest request;
  std::string_view address;
};

TEST(WindowRulesTest, PageMessagesNeedTheNonceAndTheCentralsPage) {
  constexpr std::string_view kNonce = "Nonce42";
  constexpr std::string_view kPage = "http://127.0.0.1:8765/";
  const MessageCase cases[] = {
      {"Nonce42:fullscreen", kPage, PageRequest::kFullscreen, ""},
      {"Nonce42:reload", "http://127.0.0.1:8765/?x=1#y", PageRequest::kReload, ""},
      {"Nonce42:open:https://example.com/a?b", kPage, PageRequest::kOpen, "https://example.com/a?b"},
      {"Nonce42:open:", kPage, PageRequest::kNone, ""},
      {"Nonce42:open", kPage, PageRequest::kNone, ""},
      {"Nonce42:Fullscreen", kPage, PageRequest::kNone, ""},
      {"Nonce42:fullscreen ", kPage, PageRequest::kNone, ""},
      {"Nonce42:", kPage, PageRequest::kNone, ""},
      {"Nonce42", kPage, PageRequest::kNone, ""},
      {"fullscreen", kPage, PageRequest::kNone, ""},
      {"Nonce4:fullscreen", kPage, PageRequest::kNone, ""},
      {"Nonce421:fullscreen", kPage, PageRequest::kNone, ""},
      {"nonce42:fullscreen", kPage, PageRequest::kNone, ""},
      {":fullscreen", kPage, PageRequest::kNone, ""},
      {"Nonce42:fullscreen", "http://127.0.0.1:8766/", PageRequest::kNone, ""},
      {"Nonce42:fullscreen", "https://example.com/", PageRequest::kNone, ""},
      {"Nonce42:fullscreen", "http://127.0.0.1:8765@evil/", PageRequest::kNone, ""},
      {"Nonce42:fullscreen", "data:text/html,x", PageRequest::kNone, ""},
      {"Nonce42:fullscreen", "about:blank", PageRequest::kNone, ""},
      {"Nonce42:fullscreen", "", PageRequest::kNone, ""},
  };
  for (const auto& c : cases) {
    const PageMessage message = read_page_message(c.raw, kNonce, c.page, kBase);
    EXPECT_EQ(message.request, c.request) << c.raw << " on " << c.page;
    EXPECT_EQ(message.address, c.address) << c.raw << " on " << c.page;
  }
}

TEST(WindowRulesTest, EmptyNonceMatchesNothing) {
  for (const std::string_view raw : {":fullscreen", "fullscreen", ":open:https://example.com/"}) {
    EXPECT_EQ(read_page_message(raw, "", kBase, kBase).request, PageRequest::kNone) << raw;
  }
}

TEST(WindowRulesTest, BridgeScriptKeepsTheNonceInOneStringLiteral) {
  const std::string plain = page_bridge_script("Abc123");
  EXPECT_NE(plain.find("window.webkit.messageHandlers"), std::string::npos);
  EXPECT_NE(plain.find("handlers." + std::string(kPageMessageHandler) + ";"), std::string::npos);
  EXPECT_NE(plain.find("'Abc123'"), std::string::npos);

  const std::string hostile = page_bridge_script("a'+alert(1)+'\\\n</script>");
  EXPECT_EQ(hostile.find("alert(1)"), std::string::npos);
  EXPECT_EQ(hostile.find("</script>"), std::string::npos);
  EXPECT_NE(hostile.find(R"('a\x27\x2balert\x281\x29\x2b\x27\x5c\x0a\x3c\x2fscript\x3e')"),
            std::string::npos);
}

// Runs the bridge in node with a stand-in for the web view: what the page can
// do with window.tvmDesktop, and what reaches the handler. Prints "ok" or the
// first thing that went wrong.
constexpr std::string_view kBridgeHarness = R"js(
const vm = require('vm');
const [script, nonce] = process.argv.slice(-2);
const ctx = vm.createContext({ sent: [], alerted: false });
vm.runInContext(`
  this.alert = function () { alerted = true; };
  var window = {};
  window.top = window;
  window.webkit = { messageHandlers: { tvmDesktop: { postMessage: function (m) { sent.push(m); } } } };
`, ctx);
vm.runInContext(script, ctx);
const result = vm.runInContext(`(function () {
  var bridge = window.tvmDesktop;
  if (!bridge) return 'no bridge';
  if (alerted) return 'the nonce ran as code';
  bridge.post('fullscreen');
  bridge.post(7);
  window.webkit.messageHandlers.tvmDesktop.postMessage = function () { sent.push('stolen'); };
  bridge.post('reload');
  if (JSON.stringify(sent) !== JSON.stringify([NONCE + ':fullscreen', NONCE + ':7', NONCE + ':reload']))
    return 'sent ' + JSON.stringify(sent);
  window.tvmDesktop = { post: function () {} };
  if (window.tvmDesktop !== bridge) return 'reassigned';
  try { (function () { 'use strict'; window.tvmDesktop = null; })(); return 'no error in strict mode'; } catch (e) {}
  try { delete window.tvmDesktop; } catch (e) {}
  if (window.tvmDesktop !== bridge) return 'deleted';
  try { Object.defineProperty(window, 'tvmDesktop', { value: 1 }); } catch (e) {}
  if (window.tvmDesktop !== bridge) return 'redefined';
  try { bridge.post = function () {}; } catch (e) {}
  if (!Object.isFrozen(bridge)) return 'not frozen';
  if (JSON.stringify(Object.getOwnPropertyNames(bridge)) !== '["post"]') return 'properties ' + Object.getOwnPropertyNames(bridge);
  if (String(bridge.post).indexOf(NONCE) >= 0) return 'nonce in the source of post';
  for (var name of Object.getOwnPropertyNames(window)) {
    if (typeof window[name] === 'string' && window[name].indexOf(NONCE) >= 0) return 'nonce in window.' + name;
  }
  return 'ok';
})()`.replaceAll('NONCE', () => JSON.stringify(nonce)), ctx);
console.log(result);
)js";

std::string run_bridge(const std::string& nonce) {
  const platform::CapturedRun run =
      platform::run_captured({"node", "-e", std::string(kBridgeHarness), page_bridge_script(nonce), nonce},
                             std::chrono::seconds(30));
  if (!run.started) return "node missing";
  return run.output;
}

TEST(WindowRulesTest, BridgeScriptInNode) {
  const std::string first = run_bridge("Nonce42");
  if (first == "node missing") GTEST_SKIP() << "node is not on PATH";
  EXPECT_EQ(first, "ok\n");
  // A nonce no caller should make still stays text: it is delivered as it
  // was given and runs nothing.
  EXPECT_EQ(run_bridge("a'+alert(1)+'"), "ok\n");
  EXPECT_EQ(run_bridge("a\"+alert(1)+\"\\"), "ok\n");
}

TEST(WindowRulesTest, CloseQuestionAndItsAnswers) {
  const auto viewer = close_question(false);
  EXPECT_EQ(viewer.title, "TARVO Vondra Monitor");
  EXPECT_EQ(viewer.text, "Fechar esta janela de visualização?");
  EXPECT_EQ(viewer.buttons, BoxButtons::kYesNo);
  EXPECT_EQ(viewer.icon, BoxIcon::kInformation);
  EXPECT_EQ(viewer.preselected, BoxAnswer::kNo);

  const auto central = close_question(true);
  EXPECT_EQ(central.title, "TARVO Vondra Monitor");
  EXPECT_EQ(central.text,
            "Manter o monitoramento rodando na bandeja do sistema?\n\n"
            "Sim: minimiza para a bandeja (perto do relógio) e continua monitorando.\n"
            "Não: ENCERRA a central (nenhum alerta será gerado).");
  EXPECT_EQ(central.buttons, BoxButtons::kYesNoCancel);
  EXPECT_EQ(central.icon, BoxIcon::kQuestion);
  EXPECT_EQ(central.preselected, BoxAnswer::kYes);

  struct StepCase {
    bool has_tray;
    BoxAnswer answer;
    CloseStep step;
  };
  const StepCase steps[] = {
      {false, BoxAnswer::kYes, CloseStep::kEnd},        {false, BoxAnswer::kNo, CloseStep::kNothing},
      {false, BoxAnswer::kClosed, CloseStep::kNothing}, {false, BoxAnswer::kCancel, CloseStep::kNothing},
      {false, BoxAnswer::kOk, CloseStep::kNothing},     {true, BoxAnswer::kYes, CloseStep::kHide},
      {true, BoxAnswer::kNo, CloseStep::kEnd},          {true, BoxAnswer::kCancel, CloseStep::kNothing},
      {true, BoxAnswer::kClosed, CloseStep::kNothing},  {true, BoxAnswer::kOk, CloseStep::kNothing},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(close_step(s.has_tray, s.answer), s.step)
        << "tray " << s.has_tray << " answer " << static_cast<int>(s.answer);
  }
}

TEST(WindowRulesTest, QuitQuestionAndBrowserNotice) {
  const auto quit = quit_question();
  EXPECT_EQ(quit.title, "TARVO Vondra Monitor");
  EXPECT_EQ(quit.text,
            "Encerrar a central de monitoramento?\n\n"
            "As salas deixarão de ser monitoradas e nenhum alerta será gerado até reabrir.");
  EXPECT_EQ(quit.buttons, BoxButtons::kYesNo);
  EXPECT_EQ(quit.icon, BoxIcon::kWarning);
  EXPECT_EQ(quit.preselected, BoxAnswer::kNo);

  const auto notice = browser_fallback_notice("http://127.0.0.1:8765/");
  EXPECT_EQ(notice.title, "TARVO Vondra Monitor");
  EXPECT_EQ(notice.text,
            "A central está rodando e foi aberta no navegador:\nhttp://127.0.0.1:8765/\n\n"
            "(O componente de exibição web (WebKitGTK) não pôde ser iniciado.)\n\n"
            "Clique OK para ENCERRAR o monitoramento.");
  EXPECT_EQ(notice.buttons, BoxButtons::kOk);
  EXPECT_EQ(notice.icon, BoxIcon::kInformation);
}

}  // namespace
}  // namespace tvm::shell
