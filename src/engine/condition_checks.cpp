/*
 * Turns a room's live readings, its configuration and the event's settings into the list of
 * condition checks for one evaluation. build_condition_checks first asks configuration_refusal
 * whether the room can be watched at all, then tests the event and daily windows against a single
 * reading of the local clock, and picks either the lost-contact checks or the online families by
 * connection state. Each check carries a key, a level, a text and a confirmation time in seconds;
 * the families append in a fixed order, and merge_shared_keys then leaves one check per key.
 * Thresholds come from the event where it has a setting and are fixed numbers otherwise.
 */
#include "engine/condition_checks.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/text.h"
#include "base/timestamps.h"
#include "records/source_kinds.h"

namespace tvm::engine {
namespace {

using records::Conn;
using records::DestState;
using records::Level;
using records::OutputState;
using records::SourceKind;

// The alarm texts show the percentage rules as whole numbers; ties go to the
// even neighbour so 2.5 reads "2" and 7.5 reads "8".
std::string whole_percent(double value) {
  double rounded = std::round(value);
  // Halving, rounding and doubling lands an exact half on the even whole number; a negative -2.5
  // likewise gives -2.
  if (std::fabs(value - std::trunc(value)) == 0.5) rounded = 2.0 * std::round(value / 2.0);
  return fmt::format("{:.0f}", rounded);
}

// Subtracting the day's floor leaves the time since local midnight, so the result runs 0 to 1439;
// 14:35:20 gives 14*60+35 = 875.
std::uint32_t minute_of_day(base::LocalMillis now) {
  const auto since_midnight = now - std::chrono::floor<std::chrono::days>(now);
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::minutes>(since_midnight).count());
}

bool is_kind(const records::Room& room, SourceKind kind) {
  return room.kind == kind;
}

bool on_battery(const records::RoomRuntime& rt) {
  // Needs an agent reading: a room with no agent data is never treated as on battery.
  return rt.agent && rt.agent->acOnline == false;
}

// Families the operator asked to watch both at the event and in the room.
struct Watched {
  bool record, multi, stream, srt, audio;
};

Watched watched(const records::Room& room, const records::EventCfg& event) {
  const auto& e = room.expect;
  const auto& m = event.monitor;
  return {e.record && m.record, e.multi && m.multi, e.stream && m.stream, e.srt && m.srt, e.audio && m.audio};
}

// Order matters: a lost agent outranks a stopped OBS or vMix, and those need an agent reading.
// Otherwise the text names the software the room reported, or the kind's shown label when none was
// reported.
std::string offline_text(const records::RoomRuntime& rt, const records::Room& room) {
  if (rt.agentLost) return "Agente da sala sem contato";
  if (is_kind(room, SourceKind::Obs) && rt.agent && !rt.agent->obsRunning) {
    return "OBS não está em execução nesta máquina";
  }
  if (is_kind(room, SourceKind::Vmix) && rt.agent && !rt.agent->vmixRunning) {
    return "vMix não está em execução nesta máquina";
  }
  const std::string_view label =
      !rt.software.empty() ? std::string_view(rt.software) : records::shown_kind_row(room.kind).label;
  return fmt::format("Sem comunicação com {}", label);
}

void lost_contact_checks(std::vector<records::ConditionCheck>& out, const records::RoomRuntime& rt,
                         const records::Room& room, const records::EventCfg& event) {
  // Lost contact is confirmed over offlineSeconds, not the usual confirmSeconds.
  records::push_condition_check(out, "offline", Level::Danger, offline_text(rt, room), event.offlineSeconds);
  if (on_battery(rt)) {
    records::push_condition_check(out, "power", Level::Danger, "Máquina sem energia AC (na bateria)",
                                  event.confirmSeconds);
  }
}

void recording_checks(std::vector<records::ConditionCheck>& out, const records::RoomRuntime& rt,
                      const records::EventCfg& event) {
  const std::uint32_t c = event.confirmSeconds;
  // A state not yet known reads as Na and falls to the default case: no recording check at all.
  switch (rt.rec.known().value_or(OutputState::Na)) {
    case OutputState::On:
      // A measured rate decides on its own; the file's age stands in only
      // when no rate could be measured, and then the file has already been
      // still for longer than the stall time.
      if (rt.recRateMbps) {
        // A rate at or under 0.0001 Mbps counts as a stalled file, confirmed over recStallSeconds.
        if (*rt.recRateMbps <= 0.0001) {
          records::push_condition_check(out, "recgrow", Level::Danger,
                                        "Arquivo de gravação não está crescendo", event.recStallSeconds);
        }
      } else if (rt.recFileAgeS && *rt.recFileAgeS > event.recStallSeconds) {
        // Confirmation time 0 raises it at once, since the file's age already covers the stall
        // time.
        records::push_condition_check(out, "recgrow", Level::Danger, "Arquivo de gravação não está crescendo",
                                      0);
      }
      break;
    case OutputState::Off:
      records::push_condition_check(out, "rec", Level::Danger, "Gravação parada", c);
      break;
    case OutputState::Paused:
      records::push_condition_check(out, "rec", Level::Warn, "Gravação pausada", c);
      break;
    case OutputState::Unknown:
      records::push_condition_check(out, "rec", Level::Warn, "REC: estado indisponível", c);
      break;
    default:
      break;
  }
}

void stream_checks(std::vector<records::ConditionCheck>& out, const records::RoomRuntime& rt,
                   const records::EventCfg& event) {
  const std::uint32_t c = event.confirmSeconds;
  switch (rt.stream.known().value_or(OutputState::Na)) {
    case OutputState::Reconnecting:
      records::push_condition_check(out, "stream", Level::Warn, "Transmissão reconectando", c);
      break;
    case OutputState::Unknown:
      records::push_condition_check(out, "stream", Level::Warn, "TX: estado indisponível", c);
      break;
    case OutputState::Off:
      records::push_condition_check(out, "stream", Level::Danger, "Transmissão parada", c);
      break;
    default:
      break;
  }
  // Congestion is a fraction: only readings above 0.5 warn.
  if (rt.congestion && *rt.congestion > 0.5) {
    records::push_condition_check(out, "congestion", Level::Warn, "Congestionamento na saída de TX", c);
  }
  for (const auto& d : rt.destinations) {
    // Only required destinations count, and only in Error or Off. The wait is at least 10 s, so a
    // confirmSeconds of 5 becomes 10.
    if (d.required && (d.state == DestState::Error || d.state == DestState::Off)) {
      records::push_condition_check(out, "dest:" + d.id, Level::Danger,
                                    fmt::format("Destino {}: sem sinal", d.name),
                                    std::max<std::uint32_t>(c, 10));
    }
  }
}

void srt_checks(std::vector<records::ConditionCheck>& out, const records::RoomRuntime& rt,
                const records::EventCfg& event) {
  const std::uint32_t c = event.confirmSeconds;
  // Visits the flows in one state; the three passes run Unknown, Warn, Off, so checks appear in
  // that order whatever the flows' order. Instability waits at least 8 s.
  const auto flows_in = [&](OutputState state, auto&& push) {
    for (const auto& f : rt.srtDetail) {
      if (f.state == state) push(f);
    }
  };
  flows_in(OutputState::Unknown, [&](const records::SrtRt& f) {
    records::push_condition_check(out, "srt:" + f.name, Level::Warn,
                                  fmt::format("SRT {}: entrada não encontrada", f.name), c);
  });
  flows_in(OutputState::Warn, [&](const records::SrtRt& f) {
    records::push_condition_check(out, "srt:" + f.name, Level::Warn, fmt::format("SRT {} instável", f.name),
                                  std::max<std::uint32_t>(c, 8));
  });
  flows_in(OutputState::Off, [&](const records::SrtRt& f) {
    records::push_condition_check(out, "srt:" + f.name, Level::Danger,
                                  fmt::format("SRT {} desconectado", f.name), c);
  });
}

void disk_checks(std::vector<records::ConditionCheck>& out, const records::RoomRuntime& rt,
                 const records::EventCfg& event) {
  const std::uint32_t c = event.confirmSeconds;
  // A percentage, when known, is the better measure; the gigabyte figure is
  // the fallback for sources that report only that.
  if (rt.diskFreePct) {
    // Critical is tested first, so a value under both limits gives only Danger. With diskCritPct
    // 5, diskWarnPct 15 and 3% free, the text reads "< 5% livre".
    if (*rt.diskFreePct < event.diskCritPct) {
      records::push_condition_check(
          out, "disk", Level::Danger,
          fmt::format("Disco crítico (< {}% livre)", whole_percent(event.diskCritPct)), c);
    } else if (*rt.diskFreePct < event.diskWarnPct) {
      records::push_condition_check(
          out, "disk", Level::Warn,
          fmt::format("Disco com pouco espaço (< {}% livre)", whole_percent(event.diskWarnPct)), c);
    }
  } else if (rt.diskFreeGb) {
    // The gigabyte fallback uses fixed limits (5 and 20 GB), not the event's percentages.
    if (*rt.diskFreeGb < 5) {
      records::push_condition_check(out, "disk", Level::Danger, "Disco crítico (< 5 GB livres)", c);
    } else if (*rt.diskFreeGb < 20) {
      records::push_condition_check(out, "disk", Level::Warn, "Disco com pouco espaço (< 20 GB livres)", c);
    }
  }
}

void online_checks(std::vector<records::ConditionCheck>& out, const records::RoomRuntime& rt,
                   const records::Room& room, const records::EventCfg& event) {
  const Watched w = watched(room, event);
  const std::uint32_t c = event.confirmSeconds;

  // The recording checks run only for a watched family; MultiCorder is further limited to kinds
  // that have one.
  if (w.record) recording_checks(out, rt, event);
  if (w.multi && records::has_multicorder(room.kind)) {
    if (rt.multi == OutputState::Unknown) {
      records::push_condition_check(out, "multi", Level::Warn, "MultiCorder: estado indisponível", c);
    } else if (rt.multi == OutputState::Off) {
      records::push_condition_check(out, "multi", Level::Danger, "MultiCorder parado", c);
    }
  }
  if (w.stream) stream_checks(out, rt, event);
  if (w.srt) srt_checks(out, rt, event);
  if (w.audio) {
    // A muted master explains the silence, so it is the one reported.
    if (rt.audioMuted == true) {
      records::push_condition_check(out, "audio", Level::Warn, "Áudio master mutado", c);
    } else if (rt.audioDb && *rt.audioDb < event.silenceDb) {
      records::push_condition_check(out, "audio", Level::Warn, "Silêncio detectado", event.silenceSeconds);
    }
  }
  // Disk space and dropped frames are checked whatever families are watched.
  disk_checks(out, rt, event);
  if (rt.skippedPct && *rt.skippedPct > event.dropWarnPct) {
    records::push_condition_check(out, "drops", Level::Warn, "Quadros perdidos no encoder", c);
  }
  // Remaining recording time is checked only while recording is watched and a figure was reported:
  // under 30 min is Danger, under 120 Warn.
  if (w.record && rt.recRemainingMin) {
    if (*rt.recRemainingMin < 30) {
      records::push_condition_check(out, "recleft", Level::Danger,
                                    "Disco acaba em menos de 30 min de gravação", c);
    } else if (*rt.recRemainingMin < 120) {
      records::push_condition_check(out, "recleft", Level::Warn, "Disco acaba em menos de 2 h de gravação",
                                    c);
    }
  }
  if (on_battery(rt)) {
    // The same "power" key as lost contact uses, but confirmed over confirmSeconds; a charge under
    // 25% only changes the text.
    const bool low = rt.agent->batteryPct && *rt.agent->batteryPct < 25;
    records::push_condition_check(
        out, "power", Level::Danger,
        low ? "Máquina na bateria com carga baixa" : "Máquina sem energia AC (na bateria)", c);
  }
  if (rt.agent) {
    const auto& gpus = rt.agent->gpus;
    if (std::any_of(gpus.begin(), gpus.end(),
                    [](const records::GpuInfo& g) { return g.tempC && *g.tempC >= 87; })) {
      records::push_condition_check(out, "gputemp", Level::Warn, "GPU com temperatura alta",
                                    std::max<std::uint32_t>(c, 15));
    }
  }
  // OBS rooms never get the CPU check.
  if (rt.cpu && *rt.cpu >= 92 && !is_kind(room, SourceKind::Obs)) {
    // A fixed 20 s confirmation, independent of confirmSeconds.
    records::push_condition_check(out, "cpu", Level::Warn, "CPU acima de 92%", 20);
  }
  // Either loss above 5% or a round trip above 400 ms warns, with a fixed 15 s confirmation.
  if (rt.link && (rt.link->lossPct > 5 || rt.link->rttMs > 400)) {
    records::push_condition_check(out, "link", Level::Warn, "Rede instável entre sala e central", 15);
  }
}

// One check per key: two required destinations with one id, or two SRT flows
// with one name, would otherwise hand the tracker two different texts for the
// same key in one evaluation, closing and reopening its incident (and alerting)
// on every poll. The most severe wins, then the first; the key keeps the place
// of its first appearance.
void merge_shared_keys(std::vector<records::ConditionCheck>& checks) {
  std::vector<records::ConditionCheck> merged;
  merged.reserve(checks.size());
  for (auto& check : checks) {
    const auto same = std::find_if(merged.begin(), merged.end(),
                                   [&](const records::ConditionCheck& m) { return m.key == check.key; });
    // The first check of a key takes its place; a later one replaces it only when it is Danger and
    // the kept one is not, so equal levels keep the earlier text. Warn "srt:A", then Danger
    // "srt:A" leaves one Danger check where the Warn stood.
    if (same == merged.end()) {
      merged.push_back(std::move(check));
    } else if (check.level == Level::Danger && same->level != Level::Danger) {
      *same = std::move(check);
    }
  }
  checks = std::move(merged);
}

}  // namespace

// A whitespace-only host counts as unset. Agent rooms count as configured once they have an agent
// id; other rooms need a host and a readable kind. Demo lifts the configuration rule but never the
// enabled one.
std::optional<Conn> configuration_refusal(const records::Room& room, bool demo) {
  const bool host_set = !base::trim_unicode(room.host).empty();
  const bool configured = room.via == records::Via::Agent ? !room.agentId.empty()
                                                          : host_set && records::is_readable_kind(room.kind);
  if (room.enabled && (demo || configured)) return std::nullopt;
  if (!room.enabled) return Conn::Disabled;
  // Disabled wins first. A set host that still fails the rule (unreadable kind, or an agent room
  // without an id) is Unsupported, and a missing host is Unconfigured.
  return host_set ? Conn::Unsupported : Conn::Unconfigured;
}

RoomChecks build_condition_checks(const records::RoomRuntime& rt, const records::Room& room,
                                  const records::EventCfg& event, const EvalClock& clock) {
  RoomChecks result;
  result.refused = configuration_refusal(room, rt.demo);
  // A refused room returns with no checks and the windows left at their defaults.
  if (result.refused) return result;

  // Both windows are tested against this one reading, so they cannot disagree about the time.
  const base::LocalMillis now = clock.local();
  // The room must be inside both the event's schedule and its own daily window; armed alerting
  // additionally needs the event armed.
  result.inWindow = base::in_event_window(event.scheduleStart, event.scheduleEnd, now) &&
                    base::in_daily_window(room.windowStart, room.windowEnd, minute_of_day(now));
  result.armedInWindow = event.armed && result.inWindow;

  // A first failed reading of a room that never answered already counts as
  // lost contact; only the confirmation time keeps a single miss quiet.
  if (rt.conn == Conn::Offline || (rt.conn == Conn::Connecting && rt.failStreak > 0)) {
    lost_contact_checks(result.checks, rt, room, event);
  } else if (rt.conn == Conn::Online) {
    // Any other connection state, such as Connecting with no failure yet, yields no checks.
    online_checks(result.checks, rt, room, event);
  }
  // Runs over both branches, since duplicate destination ids or SRT names would otherwise give one
  // key two texts.
  merge_shared_keys(result.checks);
  return result;
}

}  // namespace tvm::engine
