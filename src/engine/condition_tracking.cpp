/*
 * Carries a room's checks across evaluations: each check key has a track holding when it was first
 * seen, its level and text, whether it has lasted long enough to be confirmed, and the id of its
 * open incident. A confirmed track opens an incident in the history database while the room is
 * armed in its window; a change of level or text, leaving the window, or the key going missing
 * closes it. After tracking, the room's runtime gets its sorted conditions, severity and window
 * flag, and its time statistics grow. Notices collected under the locks are handed to the alert
 * sink only after every lock is released.
 */
#include "engine/condition_tracking.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/log.h"
#include "hub/central_state.h"
#include "hub/history_db.h"
#include "hub/incidents.h"
#include "records/config.h"
#include "records/json/document.h"

namespace tvm::engine {

namespace {

using records::AlertNotice;
using records::Condition;
using records::ConditionCheck;
using records::ConditionTrack;
using records::Level;
using records::RoomRuntime;
using records::Severity;
using Document = records::json::Document;

// The configuration as the evaluation reads it at its start.
struct RoomContext {
  std::string mode;
  std::string roomName;
  std::string host;
  std::uint64_t pollMs = 1500;
};

// Copied out under the configuration's reader side so nothing of it is held while the rooms and
// the database are taken; an id not in the configuration leaves name and host empty.
RoomContext read_context(const hub::ConfigStore& config_store, std::uint32_t room_id) {
  return config_store.read([&](const records::Config& config) {
    RoomContext context{std::string(config.mode.word()), {}, {}, config.settings.pollMs};
    const auto room = std::find_if(config.rooms.begin(), config.rooms.end(),
                                   [&](const records::Room& r) { return r.id == room_id; });
    if (room != config.rooms.end()) {
      context.roomName = room->name;
      context.host = room->host;
    }
    return context;
  });
}

// A close the database refuses waits in the history's backlog with its
// time; the track forgets the incident at once, so it is never closed twice.
void close_row(hub::HistoryDb& db, std::int64_t id, std::string_view now, std::string_view reason) {
  hub::record_incident_close(db, id, now, reason);
}

template <class T>
Document or_null(const std::optional<T>& value) {
  return value ? Document(*value) : Document(nullptr);
}

Document number_or_null(const std::optional<double>& value) {
  // JSON has no NaN or infinity, so a non-finite reading is stored as null like a missing one.
  return value && std::isfinite(*value) ? Document(*value) : Document(nullptr);
}

// The room as it read when an incident opened; stored with the incident.
std::string evidence_of(const RoomRuntime& rt, std::string_view host) {
  Document e = Document::object();
  e["audioDb"] = number_or_null(rt.audioDb);
  e["conn"] = std::string(records::word_of(rt.conn));
  e["diskFreeGb"] = number_or_null(rt.diskFreeGb);
  e["diskFreePct"] = number_or_null(rt.diskFreePct);
  e["error"] = or_null(rt.error);
  e["host"] = std::string(host);
  e["lastOk"] = or_null(rt.lastOk);
  e["latencyMs"] = or_null(rt.latencyMs);
  e["multi"] = std::string(rt.multi.word());
  e["rec"] = std::string(rt.rec.word());
  e["recFile"] = or_null(rt.recFile);
  e["recRateMbps"] = number_or_null(rt.recRateMbps);
  e["software"] = rt.software;
  e["srt"] = std::string(records::word_of(rt.srt));
  e["stream"] = std::string(rt.stream.word());
  e["version"] = rt.version;
  return records::json::write_document(e);
}

// Taken once per evaluation: the instant measures ages and statistics, the text stamps every row
// written in that evaluation.
struct Now {
  records::MonotonicInstant instant;
  std::string text;
};

// One evaluation's work on the database, under the db lock.
struct Tracking {
  // Borrowed references into track_conditions' locals; a Tracking lives only inside one with_db
  // callback.
  hub::HistoryDb& db;
  const Now& now;
  const RoomContext& context;
  std::uint32_t roomId;
  bool armedInWindow;
  const std::string& evidence;
  std::vector<AlertNotice>& notices;

  void open_incident(const std::string& key, ConditionTrack& track) {
    const hub::NewIncident incident{context.mode,
                                    roomId,
                                    context.roomName,
                                    key,
                                    std::string(records::word_of(track.level)),
                                    track.text,
                                    track.firstSeenText,
                                    now.text,
                                    evidence};
    // A row the database refuses is kept by the history and written later:
    // the incident opens all the same, and its notice goes out now. Only
    // when no id can be given does the track stay without an incident, for
    // the next evaluation to try again.
    const std::optional<std::int64_t> id = hub::open_incident(db, incident);
    if (!id) return;
    // The opened notice goes out only once an id exists, so each opened incident has one notice.
    track.incidentId = *id;
    notices.push_back(AlertNotice::opened(track.level, context.roomName, track.text));
  }

  // Example with confirmSeconds 30: first seen at t=0, unconfirmed at t=10, confirmed at t=30 and
  // an incident opens if armed. If the text changes at t=40, that incident closes and confirmation
  // resets, but firstSeen stays at 0, so age 40 reconfirms it at once and a new incident opens
  // with the new text.
  void track(std::map<std::string, ConditionTrack>& tracks, const ConditionCheck& check) {
    auto [it, created] = tracks.try_emplace(check.key);
    ConditionTrack& track = it->second;
    bool unchanged = !created;
    if (created) {
      track.firstSeenText = now.text;
      track.level = check.level;
      track.text = check.text;
      track.firstSeen = now.instant;
    } else if (track.level != check.level || track.text != check.text) {
      if (track.incidentId) {
        close_row(db, *track.incidentId, now.text,
                  fmt::format(fmt::runtime(hub::kReasonConditionChangedTemplate), check.text));
      }
      track.incidentId.reset();
      track.level = check.level;
      track.text = check.text;
      track.confirmed = false;
      unchanged = false;  // the age stays: an old condition reopens at once
    }

    // A confirmed track whose level and text held stays confirmed without recomputing its age, so
    // a larger confirmSeconds arriving later does not unconfirm it.
    if (!(unchanged && track.confirmed)) {
      const auto age = std::chrono::duration_cast<std::chrono::seconds>(now.instant - track.firstSeen);
      if (age.count() >= static_cast<std::int64_t>(check.confirmSeconds)) track.confirmed = true;
    }

    if (armedInWindow) {
      if (track.confirmed && !track.incidentId) open_incident(check.key, track);
    } else if (track.incidentId) {
      close_row(db, *track.incidentId, now.text, hub::kReasonOutsideWindow);
      track.incidentId.reset();
    }
  }

  // Keys named by stale_condition_keys for the produced set are dropped; only those that had an
  // incident get a close row and a recovered notice, so an unconfirmed condition vanishes
  // silently.
  void recover(std::map<std::string, ConditionTrack>& tracks, const std::set<std::string>& produced) {
    for (const std::string& key : records::stale_condition_keys(tracks, produced)) {
      const auto it = tracks.find(key);
      if (it->second.incidentId) {
        close_row(db, *it->second.incidentId, now.text, hub::kReasonRecovered);
        notices.push_back(AlertNotice::recovered(context.roomName, it->second.text));
      }
      tracks.erase(it);
    }
  }
};

std::vector<Condition> published_conditions(const std::map<std::string, ConditionTrack>& tracks) {
  std::vector<Condition> out;
  out.reserve(tracks.size());
  for (const auto& [key, track] : tracks) {
    out.push_back(Condition{key, track.level, track.text, track.firstSeenText, track.confirmed});
  }
  // Confirmed first, danger first, then the oldest first: every timestamp
  // has one format, so byte order is time order.
  std::stable_sort(out.begin(), out.end(), [](const Condition& a, const Condition& b) {
    if (a.confirmed != b.confirmed) return a.confirmed;
    const bool a_danger = a.level == Level::Danger;
    const bool b_danger = b.level == Level::Danger;
    if (a_danger != b_danger) return a_danger;
    return a.since < b.since;
  });
  return out;
}

Severity severity_of(const std::vector<Condition>& conditions, bool armed_in_window) {
  const bool any_confirmed =
      std::any_of(conditions.begin(), conditions.end(), [](const Condition& c) { return c.confirmed; });
  // Unconfirmed conditions alone leave the room Good; confirmed ones outside the armed window make
  // it Idle rather than Warn or Danger.
  if (!any_confirmed) return Severity::Good;
  if (!armed_in_window) return Severity::Idle;
  return records::has_danger_condition(conditions) ? Severity::Danger : Severity::Warn;
}

// Time since the room's previous evaluation, capped so a room nobody read for
// a long while adds one step at most; counted only while armed in window,
// but the mark always moves so time outside the window never counts later.
void add_statistics(hub::History& history, std::uint32_t room_id, const RoomRuntime& rt,
                    records::RoomTracker& tracker, const RoomContext& context, const Now& now,
                    bool armed_in_window) {
  double elapsed = 0;
  // The first evaluation has no mark, so elapsed stays 0 and nothing is counted.
  if (tracker.lastEvalAt) elapsed = std::chrono::duration<double>(now.instant - *tracker.lastEvalAt).count();
  tracker.lastEvalAt = now.instant;
  // With pollMs 1500 the cap is 1.5 × 4 + 2 = 8 s, so a room last read 60 s ago adds 8 s.
  const double cap = static_cast<double>(context.pollMs) / 1000.0 * 4 + 2;
  elapsed = std::min(elapsed, cap);
  if (!armed_in_window || !(elapsed > 0)) return;

  history.update_stats([&](hub::RoomStatsTable& table) {
    // The room's entry is created on first use; its name is refreshed each time so a renamed room
    // shows its current name.
    hub::RoomStats& stats = table.rooms[room_id];
    stats.roomName = context.roomName;
    stats.monitoredS += elapsed;
    if (rt.conn == records::Conn::Online) stats.onlineS += elapsed;
    if (rt.rec == records::OutputState::On) stats.recS += elapsed;
    if (rt.multi == records::OutputState::On) stats.multiS += elapsed;
    // failS reads the severity set just before this call in track_conditions, so that order must
    // stay.
    if (rt.severity == Severity::Danger) stats.failS += elapsed;
  });
}

// Runs with no lock held; the configuration is read again here for the channels and the event
// name.
void hand_over_notices(const hub::ConfigStore& config_store, std::uint32_t room_id,
                       std::vector<AlertNotice> notices, const EvalClock& clock, AlertSink& alerts) {
  if (notices.empty()) return;
  auto [channels, event_name] = config_store.read([](const records::Config& config) {
    return std::pair{AlertChannels{config.settings.webhookUrl, config.settings.telegramToken,
                                   config.settings.telegramChat},
                     config.event.name};
  });
  // Without a channel the notices go nowhere; the incidents are recorded.
  if (!channels.any()) return;
  const std::string time = time_of_day(clock.local());
  for (AlertNotice& notice : notices) {
    std::string line = format_alert_line(notice, time, event_name);
    alerts.queue(QueuedAlert{room_id, std::move(notice), std::move(line), channels});
  }
}

}  // namespace

// Floors to the day, then to whole seconds: a local time of 13:05:09.750 gives "13:05:09".
std::string time_of_day(base::LocalMillis local) {
  const auto day = std::chrono::floor<std::chrono::days>(local);
  const std::chrono::hh_mm_ss<std::chrono::seconds> hms(
      std::chrono::floor<std::chrono::seconds>(local - day));
  return fmt::format("{:02}:{:02}:{:02}", hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

void track_conditions(hub::CentralState& state, std::uint32_t roomId, const RoomChecks& checks,
                      const EvalClock& clock, AlertSink& alerts) {
  const Now now{clock.monotonic(), clock.timestamp()};
  const RoomContext context = read_context(state.config, roomId);
  std::vector<AlertNotice> notices;

  state.rooms.with_runtimes_and_tracks(
      [&](records::RoomRuntimeMap& runtimes, hub::ConditionTrackMap& trackers) {
        // A room evaluated before it has a runtime gets a fresh one here rather than failing.
        RoomRuntime& rt = runtimes.try_emplace(roomId, records::new_room_runtime(roomId)).first->second;
        records::RoomTracker& tracker = trackers[roomId];
        // Built once, before any track changes, so every incident opened in this evaluation stores
        // the same snapshot.
        const std::string evidence = evidence_of(rt, context.host);

        // The database lock is taken inside the runtimes-and-tracks lock, the order the header
        // states.
        state.history.with_db([&](hub::HistoryDb& db) {
          Tracking tracking{db, now, context, roomId, checks.armedInWindow, evidence, notices};
          std::set<std::string> produced;
          for (const ConditionCheck& check : checks.checks) {
            produced.insert(check.key);
            tracking.track(tracker.tracks, check);
          }
          tracking.recover(tracker.tracks, produced);
        });

        // Conditions are published before severity is derived from them, and severity before the
        // statistics that read it.
        rt.conditions = published_conditions(tracker.tracks);
        rt.severity = severity_of(rt.conditions, checks.armedInWindow);
        rt.inWindow = checks.inWindow;
        add_statistics(state.history, roomId, rt, tracker, context, now, checks.armedInWindow);
      });
  // Marked after the rooms lock is released, so the feed sees the finished state.
  state.feed.mark_dirty();

  // Notices leave only after every lock is released, so queuing alerts never runs under the rooms
  // or database locks.
  hand_over_notices(state.config, roomId, std::move(notices), clock, alerts);
}

// Closes incidents with the room-disabled reason and sends no notices; the tracker entry and its
// lastEvalAt stay, so when the room returns the cap in add_statistics bounds what the gap adds.
void close_down_room(hub::CentralState& state, std::uint32_t roomId, records::Conn conn,
                     const EvalClock& clock) {
  const std::string now = clock.timestamp();
  state.rooms.with_runtimes_and_tracks(
      [&](records::RoomRuntimeMap& runtimes, hub::ConditionTrackMap& trackers) {
        RoomRuntime& rt = runtimes.try_emplace(roomId, records::new_room_runtime(roomId)).first->second;
        rt.conn = conn;
        rt.severity = Severity::Off;
        rt.conditions.clear();

        const auto found = trackers.find(roomId);
        // With no tracks the database lock is never taken; the runtime has already been set to off
        // above.
        if (found == trackers.end() || found->second.tracks.empty()) return;
        state.history.with_db([&](hub::HistoryDb& db) {
          for (const auto& [key, track] : found->second.tracks) {
            if (track.incidentId) close_row(db, *track.incidentId, now, hub::kReasonRoomDisabled);
          }
        });
        found->second.tracks.clear();
      });
  state.feed.mark_dirty();
}

}  // namespace tvm::engine
