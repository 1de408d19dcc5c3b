/*
 * Checks the pure functions behind the agent's tray icon: the title, colour and second line chosen
 * for each link state, the round-trip-time suffix, the tooltip and its character-safe cut, the
 * browser address built from the configured central, the quit confirmation box, and the rule that
 * opens the window once for an unconfigured agent. Helpers build AgentLinkStatus values from plain
 * words, so each table case reads as words in and expected view out.
 */
#include "agent/tray_view.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"

namespace tvm::agent {
namespace {

using namespace std::chrono_literals;

// A word outside the states builds a value outside the enumerators: the view
// shows it as the unconfigured agent.
AgentLinkState state_of(std::string_view word) {
  // parse_word yields no value for any word that is not an exact state name, such as "Online" or
  // "", so those cases reach the fallback.
  return records::parse_word<AgentLinkState>(word).value_or(static_cast<AgentLinkState>(0xff));
}

// Every case that is not online shows this message as its second line, so the default "mensagem"
// is what the table expects for them.
AgentLinkStatus link_in(std::string_view state, std::string message = "mensagem") {
  AgentLinkStatus link;
  link.state = state_of(state);
  link.message = std::move(message);
  return link;
}

AgentLinkStatus online(bool sw_ok, std::string software, std::string rec,
                       std::optional<std::string> sw_error = std::nullopt) {
  AgentLinkStatus link = link_in("online");
  link.swOk = sw_ok;
  link.software = std::move(software);
  // rec is kept as text, so a word other than the exact "on", such as "ON", still builds and is
  // shown as not recording.
  link.rec = records::KeptWord<records::OutputState>::from_text(rec);
  link.swError = std::move(sw_error);
  return link;
}

TEST(TrayViewTest, EachLinkStateHasItsTitleColourAndSecondLine) {
  struct Case {
    const char* name;
    AgentLinkStatus link;
    TrayLinkView view;
  };
  // Online is green while the software answers and amber otherwise; connecting, searching and
  // pending are amber; offline and rejected are red; idle and any unparsed word are gray, shown as
  // unconfigured. With the software down, swError is shown even when empty, and only its absence
  // gives the generic not-found text.
  const Case cases[] = {
      {"online, recording",
       online(true, "vMix", "on"),
       {"Conectado à central", "green", "vMix OK · REC ATIVO"}},
      {"online, not recording",
       online(true, "OBS", "off"),
       {"Conectado à central", "green", "OBS OK · REC parado"}},
      {"online, no software word",
       online(true, "", "on"),
       {"Conectado à central", "green", "software OK · REC ATIVO"}},
      {"online, rec word other than on",
       online(true, "vMix", "ON"),
       {"Conectado à central", "green", "vMix OK · REC parado"}},
      {"online, software down",
       online(false, "vMix", "on", "vMix não responde"),
       {"Conectado à central", "amber", "vMix não responde"}},
      {"online, software down without text",
       online(false, "vMix", "on"),
       {"Conectado à central", "amber", "vMix/OBS não encontrado"}},
      {"online, empty error text kept",
       online(false, "vMix", "on", ""),
       {"Conectado à central", "amber", ""}},
      {"connecting",
       link_in("connecting", "Conectando a 10.0.0.9:8765…"),
       {"Conectando…", "amber", "Conectando a 10.0.0.9:8765…"}},
      {"searching", link_in("searching"), {"Procurando a central…", "amber", "mensagem"}},
      {"pending", link_in("pending"), {"Aguardando aprovação na central", "amber", "mensagem"}},
      {"offline", link_in("offline"), {"Sem conexão com a central", "red", "mensagem"}},
      {"rejected", link_in("rejected"), {"Recusado pela central", "red", "mensagem"}},
      {"idle", link_in("idle"), {"Não configurado", "gray", "mensagem"}},
      {"unknown word", link_in("Online"), {"Não configurado", "gray", "mensagem"}},
      {"empty word", link_in(""), {"Não configurado", "gray", "mensagem"}},
  };
  for (const Case& c : cases) {
    // Tags any failure with the case name, since many expected views repeat across cases.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tray_link_view(c.link), c.view);
  }
}

TEST(TrayViewTest, RttSuffixOnlyWithLinkFiguresAndWithoutDecimals) {
  AgentLinkStatus link = online(true, "vMix", "on");
  // Without link figures the suffix is empty and the status line is the title alone.
  EXPECT_EQ(rtt_suffix(link), "");
  EXPECT_EQ(tray_status_line(link), "Conectado à central");
  // The RTT is rounded to the nearest whole millisecond: 12.4 gives 12 and 12.6 gives 13.
  const std::pair<double, const char*> cases[] = {
      {0.0, " · RTT 0 ms"}, {12.4, " · RTT 12 ms"}, {12.6, " · RTT 13 ms"}, {1234.0, " · RTT 1234 ms"}};
  for (const auto& [rtt, suffix] : cases) {
    link.link = records::LinkRt{rtt, 1.0, 0.0};
    EXPECT_EQ(rtt_suffix(link), suffix) << rtt;
  }
  link.link = records::LinkRt{12.4, 1.0, 0.0};
  EXPECT_EQ(tray_status_line(link), "Conectado à central · RTT 12 ms");
  // The figures of a link that dropped stay: the suffix follows them.
  link.state = AgentLinkState::Offline;
  EXPECT_EQ(tray_status_line(link), "Sem conexão com a central · RTT 12 ms");
}

TEST(TrayViewTest, TitleLineAndTooltipNameTheRoom) {
  // An empty room name leaves only the product name; any other name follows an em dash.
  EXPECT_EQ(tray_title_line(""), "TARVO Vondra Agent");
  EXPECT_EQ(tray_title_line("Sala 3"), "TARVO Vondra Agent — Sala 3");

  AgentLinkStatus link = online(true, "vMix", "on");
  link.link = records::LinkRt{8.0, 1.0, 0.0};
  // The tooltip has three lines: the title line, the status line with its RTT suffix, and the
  // second line of the link view.
  EXPECT_EQ(tray_tooltip(link), "TARVO Vondra Agent\nConectado à central · RTT 8 ms\nvMix OK · REC ATIVO");
  link.roomName = "Sala 3";
  EXPECT_EQ(tray_tooltip(link),
            "TARVO Vondra Agent — Sala 3\nConectado à central · RTT 8 ms\nvMix OK · REC ATIVO");
  // An empty second line still keeps its separator, so the tooltip ends in a newline.
  EXPECT_EQ(tray_tooltip(link_in("idle", "")), "TARVO Vondra Agent\nNão configurado\n");
}

std::string repeat(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

TEST(TrayViewTest, TooltipIsCutToItsFirst120CharactersNeverInsideOne) {
  // "TARVO Vondra Agent\nSem conexão com a central\n" is 45 characters (46
  // bytes: "ã" takes two), so the message's 75th character is the last kept.
  const std::string head = "TARVO Vondra Agent\nSem conexão com a central\n";
  // With a limit far above its length, the helper returns all of head, so it neither drops nor
  // rejects any of head's bytes.
  ASSERT_EQ(base::first_utf8_characters(head, 1000).size(), head.size());
  struct Case {
    const char* name;
    std::string message;
    std::string kept;  // of the message
  };
  const std::string ascii74 = std::string(74, 'x');
  // The cut counts characters, not bytes: 74 ASCII characters plus one more fill the 75 left after
  // the head, and a 76th is dropped whether it takes one byte or four; 80 two-byte characters keep
  // 75, that is 150 bytes.
  const Case cases[] = {
      {"short", "falha", "falha"},
      {"exactly 75", ascii74 + "y", ascii74 + "y"},
      {"one more", ascii74 + "yz", ascii74 + "y"},
      // Two-, three- and four-byte characters across the limit stay whole.
      {"two-byte at the limit", ascii74 + "çé", ascii74 + "ç"},
      {"three-byte at the limit", ascii74 + "€€", ascii74 + "€"},
      {"four-byte at the limit", ascii74 + "🎥🎥", ascii74 + "🎥"},
      {"all multi-byte", repeat("ã", 80), repeat("ã", 75)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Offline gives a fixed status line with no RTT suffix, so head stays the same for every case.
    const std::string tooltip = tray_tooltip(link_in("offline", c.message));
    EXPECT_EQ(tooltip, head + c.kept);
    EXPECT_TRUE(base::is_valid_utf8(tooltip));
  }
}

TEST(TrayViewTest, CentralAddressForTheBrowser) {
  struct Case {
    const char* central;
    std::optional<std::string> address;
  };
  // Without a port the address gets 8765, while an explicit port, even 80 with http, is kept; any
  // path is dropped and wss becomes https. An IPv6 zone has its percent written as %25, and text
  // that leaves no host gives no address.
  const Case cases[] = {
      {"10.0.0.9", "http://10.0.0.9:8765/"},
      {"10.0.0.9:9000", "http://10.0.0.9:9000/"},
      {"https://central.local", "https://central.local:8765/"},
      {"https://central.local:8443/painel", "https://central.local:8443/"},
      {"http://central.local:80", "http://central.local:80/"},
      {"wss://central.local", "https://central.local:8765/"},
      {"  central.local  ", "http://central.local:8765/"},
      {"[::1]:8765", "http://[::1]:8765/"},
      {"[fe80::1%eth0]", "http://[fe80::1%25eth0]:8765/"},
      {"https://[2001:db8::5]:8443/", "https://[2001:db8::5]:8443/"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"http://", std::nullopt},
      {"http:///painel", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(central_page_address(c.central), c.address) << c.central;
  }
}

TEST(TrayViewTest, QuitQuestion) {
  const platform::MessageBoxRequest box = agent_quit_question();
  EXPECT_EQ(box.title, "TARVO Vondra Agent");
  EXPECT_EQ(box.text,
            "Encerrar o agente desta máquina?\n\nA central deixará de receber os dados desta sala.");
  EXPECT_EQ(box.buttons, platform::BoxButtons::kYesNo);
  EXPECT_EQ(box.icon, platform::BoxIcon::kWarning);
  // No is the preselected answer, so taking the default leaves the agent running.
  EXPECT_EQ(box.preselected, platform::BoxAnswer::kNo);
}

TEST(TrayViewTest, AutoOpenOnceAfterThreeSecondsForAnUnconfiguredAgent) {
  // A default time_point is the clock's epoch, and every step time is an offset from it.
  const AutoOpenRule::Clock::time_point start{};
  struct Step {
    std::chrono::milliseconds at;
    const char* state;
    const char* central;
    bool due;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // due turns true only when more than 3 s have passed since start, the state is idle and the
  // central is empty once blanks, tabs included, are trimmed; after that it stays false for the
  // same rule. Searching and connecting wait, and an idle that comes later still opens.
  const Case cases[] = {
      {"not before more than 3 s",
       {{0ms, "idle", "", false},
        {2999ms, "idle", "", false},
        {3000ms, "idle", "", false},
        {3001ms, "idle", "", true}}},
      {"only once", {{4000ms, "idle", "", true}, {4800ms, "idle", "", false}, {60s, "idle", "", false}}},
      {"a configured central never",
       {{4000ms, "idle", "10.0.0.9", false}, {8000ms, "offline", "10.0.0.9", false}}},
      {"blanks are no central", {{4000ms, "idle", " \t", true}}},
      {"searching, then idle later",
       {{4000ms, "searching", "", false},
        {9000ms, "connecting", "", false},
        {12s, "idle", "", true},
        {13s, "idle", "", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh rule for each case, because a rule that had already fired would answer false to
    // every later step.
    AutoOpenRule rule(start);
    for (const Step& step : c.steps) {
      EXPECT_EQ(rule.due(start + step.at, state_of(step.state), step.central), step.due)
          << step.at.count() << " ms";
    }
  }
}

}  // namespace
}  // namespace tvm::agent
