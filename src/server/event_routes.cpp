/*
 * Normalises an incoming event configuration and stores it whole through change_config with one
 * audit row. fixed_event holds the name, the grid width, the counts of seconds and the silence
 * threshold to fixed bounds. event_audit_detail summarises the profile and the watched outputs for
 * that row. handle_save_event applies both to the parsed body before building the edit, so the
 * edit itself only assigns.
 */
#include "server/event_routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "base/utf8.h"
#include "hub/central_state.h"
#include "server/replies.h"

namespace tvm::server {

namespace {

// Counted in UTF-8 characters, not bytes.
constexpr std::size_t kMaxEventNameChars = 120;
constexpr std::string_view kUnnamedEvent = "Evento sem nome";
// cols has only an upper bound, so 0 passes through unchanged.
constexpr std::uint8_t kMaxColumns = 6;

}  // namespace

records::EventCfg fixed_event(records::EventCfg event) {
  // Trimmed before cutting, so leading spaces do not use up the 120 characters; a name of only
  // spaces becomes the default.
  const std::string_view name =
      base::first_utf8_characters(base::trim_unicode(event.name), kMaxEventNameChars);
  event.name = name.empty() ? std::string(kUnnamedEvent) : std::string(name);
  event.cols = std::min(event.cols, kMaxColumns);
  // Example: confirmSeconds 0 becomes 1, and 900 becomes 600.
  event.confirmSeconds = std::clamp<std::uint32_t>(event.confirmSeconds, 1, 600);
  event.criticalSeconds = std::clamp<std::uint32_t>(event.criticalSeconds, 3, 600);
  event.offlineSeconds = std::clamp<std::uint32_t>(event.offlineSeconds, 2, 600);
  event.silenceSeconds = std::clamp<std::uint32_t>(event.silenceSeconds, 3, 3600);
  // Example: 0 dB becomes -10, and -120 becomes -90.
  event.silenceDb = std::clamp(event.silenceDb, -90.0, -10.0);
  event.recStallSeconds = std::clamp<std::uint32_t>(event.recStallSeconds, 5, 3600);
  return event;
}

std::string event_audit_detail(const records::EventCfg& event) {
  const records::Monitor& m = event.monitor;
  return fmt::format(
      "perfil {} \u00b7 REC {} \u00b7 MULTI {} \u00b7 TX {} \u00b7 SRT {} \u00b7 \u00c1UDIO {}",
      event.profile, m.record, m.multi, m.stream, m.srt, m.audio);
}

boost::asio::awaitable<net::Response> handle_save_event(std::shared_ptr<hub::CentralState> state,
                                                        net::Request& request) {
  auto body = take_body<records::EventCfg>(request);
  if (!body.ok()) co_return body.error();
  // Fixed before the writer side is taken: the lock is held for the swap.
  records::EventCfg event = fixed_event(std::move(body).value());
  std::string detail = event_audit_detail(event);

  // Every member is replaced, `armed` included; closing incidents and the
  // arming rows belong to the arming route.
  ConfigEdit edit = [event = std::move(event), detail = std::move(detail)](
                        records::Config& config) -> Expected<ConfigChangeDone, net::Response> {
    config.event = event;
    ConfigChangeDone done;
    // The row's category is "evento" and its detail is the summary built before the lock; the
    // third member is left empty.
    done.audit = AuditNote{"evento", detail, std::nullopt};
    return done;
  };
  co_return co_await change_config(std::move(state), std::move(edit));
}

}  // namespace tvm::server
