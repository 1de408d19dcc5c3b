/*
 * Words the link to the central for the tray and decides the one automatic opening of the
 * configuration window. tray_link_view is the core: the status line and the tooltip both build on
 * its title and detail, adding rtt_suffix, and the tooltip also adds the room name.
 * central_page_address turns the configured central into a browser address. AutoOpenRule keeps a
 * one-shot flag, so due can return true at most once per rule.
 */
#include "agent/tray_view.h"

#include <fmt/format.h>

#include "agent/central_search.h"
#include "base/endpoint.h"
#include "base/text.h"
#include "base/utf8.h"
#include "records/domain.h"

namespace tvm::agent {

namespace {

// The rule needs strictly more than this since the start; exactly 3 s is not yet due.
constexpr auto kAutoOpenDelay = std::chrono::seconds(3);

// Every state but online, whose colour and second line depend on the
// software; any other state is the agent that has not been configured.
struct StateRow {
  AgentLinkState state;
  std::string_view title;
  std::string_view colour;
};

// Online is handled before this table is searched; any state absent here, Idle included, falls to
// kUnconfigured.
constexpr StateRow kStateRows[] = {
    {AgentLinkState::Connecting, "Conectando…", "amber"},
    {AgentLinkState::Searching, "Procurando a central…", "amber"},
    {AgentLinkState::Pending, "Aguardando aprovação na central", "amber"},
    {AgentLinkState::Offline, "Sem conexão com a central", "red"},
    {AgentLinkState::Rejected, "Recusado pela central", "red"},
};
constexpr StateRow kUnconfigured = {AgentLinkState::Idle, "Não configurado", "gray"};

}  // namespace

TrayLinkView tray_link_view(const AgentLinkStatus& link) {
  if (link.state == AgentLinkState::Online) {
    // An empty software name reads "software", e.g. "software OK · REC parado".
    if (link.swOk) {
      const std::string_view software =
          link.software.empty() ? std::string_view("software") : std::string_view(link.software);
      return {
          "Conectado à central", "green",
          fmt::format("{} OK · REC {}", software, link.rec == records::OutputState::On ? "ATIVO" : "parado")};
    }
    // When the software check failed, its error is the second line, or the fixed text when there
    // is none.
    return {"Conectado à central", "amber", link.swError.value_or("vMix/OBS não encontrado")};
  }
  // Starts from the unconfigured row, so an unlisted state shows "Não configurado" in gray with
  // the link's own message.
  StateRow row = kUnconfigured;
  for (const StateRow& candidate : kStateRows) {
    if (candidate.state == link.state) row = candidate;
  }
  return {std::string(row.title), std::string(row.colour), link.message};
}

std::string rtt_suffix(const AgentLinkStatus& link) {
  if (!link.link) return "";
  return fmt::format(" · RTT {:.0f} ms", link.link->rttMs);
}

std::string tray_title_line(std::string_view room_name) {
  // An empty room gives the plain name, with no dash.
  if (room_name.empty()) return std::string(kAgentDisplayName);
  return fmt::format("{} — {}", kAgentDisplayName, room_name);
}

std::string tray_status_line(const AgentLinkStatus& link) {
  return tray_link_view(link).title + rtt_suffix(link);
}

std::string tray_tooltip(const AgentLinkStatus& link) {
  const TrayLinkView view = tray_link_view(link);
  const std::string room = link.roomName.empty() ? std::string() : fmt::format(" — {}", link.roomName);
  // Example: "TARVO Vondra Agent — Sala 1\nConectado à central · RTT 12 ms\nOBS OK · REC ATIVO".
  const std::string text =
      fmt::format("{}{}\n{}{}\n{}", kAgentDisplayName, room, view.title, rtt_suffix(link), view.detail);
  // The cut counts characters, so "—" or "…" counts once and is never split.
  return std::string(base::first_utf8_characters(text, kTrayTooltipMaxChars));
}

std::optional<std::string> central_page_address(std::string_view central) {
  const base::Endpoint endpoint = base::parse_endpoint(central);
  // An address with no host gives nothing; with no port given, the default port is used, and http
  // unless the address says secure.
  if (endpoint.host.empty()) return std::nullopt;
  return fmt::format("{}://{}:{}/", endpoint.secure.value_or(false) ? "https" : "http",
                     base::url_host(endpoint.host), endpoint.port.value_or(kCentralDefaultPort));
}

platform::MessageBoxRequest agent_quit_question() {
  // The default answer is No, so a stray Enter does not quit the agent.
  return {std::string(kAgentDisplayName),
          "Encerrar o agente desta máquina?\n\nA central deixará de receber os dados desta sala.",
          platform::BoxButtons::kYesNo, platform::BoxIcon::kWarning, platform::BoxAnswer::kNo};
}

// All four conditions must hold: not spent, past the delay, link idle and no central beyond
// blanks.
bool AutoOpenRule::due(Clock::time_point now, AgentLinkState link_state, std::string_view central) {
  // A central of blanks is none: the link supervisor searches for one then.
  if (spent_ || now - start_ <= kAutoOpenDelay || link_state != AgentLinkState::Idle ||
      !base::trim_unicode(central).empty()) {
    return false;
  }
  // Spent is set before returning true, so later calls return false even while the conditions
  // still hold.
  spent_ = true;
  return true;
}

}  // namespace tvm::agent
