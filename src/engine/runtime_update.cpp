/*
 * Folds one Sample into a room's RoomRuntime, and uses a RoomTracker to keep the previous counters
 * between samples. read_sample_into_room runs its steps in a fixed order: the stamps common to
 * every sample, then the good or failed branch, the agent summary, the recording file, the disk,
 * the minutes left, the destinations and the preview. Later steps read what earlier ones wrote.
 * read_disk needs rt.agent and rt.recFile, read_minutes_left needs rt.rec, the file rate and the
 * disk space, and the destinations need rt.conn, so moving a step changes the results.
 */
#include "engine/runtime_update.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "base/utf8.h"
#include "hub/central_state.h"
#include "records/domain.h"

namespace tvm::engine {
namespace {

using records::Conn;
using records::DestinationState;
using records::DestState;
using records::OutputState;
using records::RoomRuntime;
using records::RoomTracker;
using records::Sample;

// Below this linear level the dB figure would run off to minus infinity.
constexpr double kSilentMeter = 0.000001;
// 20 * log10(0.000001) is exactly -120, so the floor meets the silent cutoff with no jump.
constexpr double kFloorDb = -120.0;
// The trend line's floor: quieter than this is all the same to the operator.
constexpr double kHistoryFloorDb = -60.0;
// Byte counters that advanced in less time than this give a rate too noisy to
// show; the source's own figure stands instead.
constexpr double kMinRateSeconds = 0.2;
// Agents report file sizes with a coarse clock; growth needs a second at least.
constexpr double kMinGrowthSeconds = 1.0;
// Below this rate a recording is stalled, not slow: no minutes-left figure.
constexpr double kMinRecordingMbps = 0.05;
// Megabits in a gigabyte of 1024^3 bytes.
constexpr double kMegabitsPerGb = 8589.93;
// Smaller disks are system or removable volumes, never the recording disk.
constexpr double kMinRecordingDiskGb = 20.0;

// Labels for the disk figure: the first is used when the source's own sample reports free space,
// the second for the demo figure.
constexpr std::string_view kSourceDiskLabel = "disco de grava\xC3\xA7\xC3\xA3o (OBS)";
constexpr std::string_view kDemoDiskLabel = "simulado";

// An earlier instant that lies after now counts as no time at all.
double seconds_since(records::MonotonicInstant earlier, records::MonotonicInstant now) {
  // Example: an earlier instant of 5 s and a now of 3 s give 0, not -2, so no rate is divided by a
  // negative time.
  return std::max(0.0, std::chrono::duration<double>(now - earlier).count());
}

// Runs on every sample, good or failed. agentConnected is only touched for rooms routed through an
// agent.
void read_first(RoomRuntime& rt, const EvalConfig& config, const Sample& sample, const EvalNow& now) {
  rt.lastCheck = now.text;
  rt.agentLost = sample.agentLost;
  rt.link = sample.link;
  if (config.room.via == records::Via::Agent) rt.agentConnected = !sample.agentLost;
}

std::optional<double> audio_db(const Sample& sample) {
  if (!sample.audioL) return std::nullopt;
  // The louder channel counts, and a missing right channel takes the left. Example: L 0.1 and R
  // 0.5 give 20 * log10(0.5), about -6.0 dB; a level of 0 gives -120.
  const double level = std::max(*sample.audioL, sample.audioR.value_or(*sample.audioL));
  if (level <= kSilentMeter) return kFloorDb;
  return std::max(20.0 * std::log10(level), kFloorDb);
}

OutputState srt_summary(const Sample& sample, const EvalConfig& config) {
  // Gives Na when no SRT detail came, or when the room lists no SRT inputs outside demo mode.
  // Otherwise any Off wins, then any Unknown or Warn, so [On, Unknown] gives Warn.
  if (sample.srtDetail.empty() || (config.room.srtInputs.empty() && !config.demo)) return OutputState::Na;
  const auto any = [&](auto pred) {
    return std::any_of(sample.srtDetail.begin(), sample.srtDetail.end(), pred);
  };
  if (any([](const records::SrtRt& f) { return f.state == OutputState::Off; })) return OutputState::Off;
  if (any([](const records::SrtRt& f) {
        return f.state == OutputState::Unknown || f.state == OutputState::Warn;
      })) {
    return OutputState::Warn;
  }
  return OutputState::On;
}

// The percentage covers only the frames since the previous sample. Example: a prior reading of (10
// dropped, 1000 total) and a new one of (25, 1600) give 15 * 100 / 600 = 2.5. A total that did not
// grow gives no percentage and just becomes the new baseline; a dropped count below the prior one
// counts as 0 new.
void read_dropped_frames(RoomRuntime& rt, RoomTracker& tracker, const Sample& sample) {
  rt.skippedPct.reset();
  if (sample.skippedTotal && sample.framesTotal) {
    const std::uint64_t dropped = *sample.skippedTotal;
    const std::uint64_t total = *sample.framesTotal;
    if (tracker.prevFrames && tracker.prevFrames->second < total) {
      const auto [prev_dropped, prev_total] = *tracker.prevFrames;
      const std::uint64_t new_dropped = dropped > prev_dropped ? dropped - prev_dropped : 0;
      rt.skippedPct = static_cast<double>(new_dropped) * 100.0 / static_cast<double>(total - prev_total);
    }
    tracker.prevFrames = std::pair{dropped, total};
    rt.skippedTotal = dropped;
  } else if (sample.skippedPct) {
    rt.skippedPct = sample.skippedPct;
  }
}

// Starts from the source's kbps. It is replaced by a rate from the byte counter when a prior
// reading exists, the counter has not gone backwards and more than 0.2 s have passed. Example:
// 250000 more bytes in 2 s give 250000 * 8 / 1000 / 2 = 1000 kbps.
void read_output_rate(RoomRuntime& rt, RoomTracker& tracker, const Sample& sample, const EvalNow& now) {
  rt.kbps = sample.kbps;
  if (!sample.outBytes) {
    // Without a byte count the baseline is dropped, so the next rate never spans the gap.
    tracker.prevOutAt.reset();
    return;
  }
  const std::uint64_t bytes = *sample.outBytes;
  if (tracker.prevOutAt && bytes >= tracker.prevOutBytes) {
    const double dt = seconds_since(*tracker.prevOutAt, now.instant);
    if (dt > kMinRateSeconds) rt.kbps = static_cast<double>(bytes - tracker.prevOutBytes) * 8.0 / 1000.0 / dt;
  }
  tracker.prevOutBytes = bytes;
  tracker.prevOutAt = now.instant;
}

// Adds one point per sample: the audio in dB when known, clamped at -60, else the kbps; with
// neither, the history is untouched. The oldest points are cut so that at most kHistoryPoints
// remain.
void push_history(RoomRuntime& rt) {
  double value = 0;
  if (rt.audioDb) {
    rt.historyKind = records::HistoryKind::AudioDb;
    value = std::max(*rt.audioDb, kHistoryFloorDb);
  } else if (rt.kbps) {
    rt.historyKind = records::HistoryKind::Kbps;
    value = *rt.kbps;
  } else {
    return;
  }
  rt.history.push_back(value);
  if (rt.history.size() > RoomRuntime::kHistoryPoints) {
    rt.history.erase(
        rt.history.begin(),
        rt.history.begin() + static_cast<std::ptrdiff_t>(rt.history.size() - RoomRuntime::kHistoryPoints));
  }
}

void read_good(RoomRuntime& rt, RoomTracker& tracker, const EvalConfig& config, const Sample& sample,
               const EvalNow& now) {
  rt.conn = Conn::Online;
  rt.failStreak = 0;
  rt.lastOk = now.text;
  // The sample's warning replaces any earlier error, so a recovered room drops its failure text.
  rt.error = sample.warning;

  rt.latencyMs = sample.latencyMs;
  rt.software = sample.software;
  rt.version = sample.version;
  rt.edition = sample.edition;
  rt.rec = sample.rec;
  rt.multi = sample.multi;
  rt.stream = sample.stream;
  rt.recDuration = sample.recDuration;
  rt.streamDuration = sample.streamDuration;
  rt.streamChannels = sample.streamChannels;
  rt.program = sample.program;
  rt.previewInput = sample.previewInput;
  rt.preset = sample.preset;
  rt.audioMuted = sample.audioMuted;
  rt.masterVolume = sample.masterVolume;
  rt.audioL = sample.audioL;
  rt.audioR = sample.audioR;
  rt.fps = sample.fps;
  rt.cpu = sample.cpu;
  rt.mem = sample.mem;
  rt.congestion = sample.congestion;
  rt.inputsCount = sample.inputsCount;
  rt.srtDetail = sample.srtDetail;

  // These are derived after the raw copy; the frame and output-rate steps also move the tracker
  // baselines.
  rt.audioDb = audio_db(sample);
  rt.srt = srt_summary(sample, config);
  read_dropped_frames(rt, tracker, sample);
  read_output_rate(rt, tracker, sample, now);
  // The source only gives gigabytes, so the old percentage is cleared; read_disk may later replace
  // all three from an agent disk.
  if (sample.diskFreeGb) {
    rt.diskFreeGb = sample.diskFreeGb;
    rt.diskFreePct.reset();
    rt.diskLabel = std::string(kSourceDiskLabel);
  }
  push_history(rt);
}

void read_failed(RoomRuntime& rt, RoomTracker& tracker, const Sample& sample) {
  // Software, version, preset, cpu and mem keep their last good values; only the outputs, levels,
  // rate and program are blanked.
  ++rt.failStreak;
  rt.error = sample.error;
  rt.latencyMs.reset();
  // A room that never answered is still being reached on its first failure.
  rt.conn = !rt.lastOk && rt.failStreak <= 1 ? Conn::Connecting : Conn::Offline;
  rt.rec = OutputState::Unknown;
  rt.multi = OutputState::Unknown;
  rt.stream = OutputState::Unknown;
  rt.srt = OutputState::Unknown;
  rt.audioL.reset();
  rt.audioR.reset();
  rt.audioDb.reset();
  rt.kbps.reset();
  rt.fps.reset();
  rt.program.reset();
  // The rate baselines are cleared too, so the first good sample after an outage starts fresh
  // instead of measuring across the outage.
  tracker.prevOutAt.reset();
  tracker.prevFrames.reset();
}

records::AgentSummary summarise_agent(const records::AgentStatus& status, const std::string& now_text) {
  records::AgentSummary s;
  s.hostname = status.hostname;
  s.version = status.version;
  s.cpu = status.cpu;
  s.mem = status.mem;
  s.disks = status.disks;
  s.vmixRunning = status.vmixRunning;
  s.obsRunning = status.obsRunning;
  s.lastOk = now_text;
  s.gpus = status.gpus;
  s.netTxMbps = status.netTxMbps;
  s.netRxMbps = status.netRxMbps;
  s.acOnline = status.acOnline;
  s.batteryPct = status.batteryPct;
  s.swCpu = status.swCpu;
  s.srtCapture = status.srtCapture;
  s.uptimeS = status.uptimeS;
  return s;
}

void read_agent(RoomRuntime& rt, const Sample& sample, const EvalNow& now) {
  // A sample with no agent data that is neither lost nor checked keeps the previous summary. cpu
  // and mem fall back to the agent's figures only when the source gave none.
  if (sample.agent) {
    rt.agent = summarise_agent(*sample.agent, now.text);
    if (!rt.cpu) rt.cpu = sample.agent->cpu;
    if (!rt.mem) rt.mem = sample.agent->mem;
  } else if (sample.agentLost || sample.agentChecked) {
    rt.agent.reset();
  }
}

void read_recording_file(RoomRuntime& rt, RoomTracker& tracker, const Sample& sample, const EvalNow& now) {
  if (sample.agentFile) {
    const records::AgentFile& file = *sample.agentFile;
    rt.recFile = file.path;
    rt.recBytes = file.size;
    rt.recFileAgeS = file.modifiedAgoS;
    // A new path starts a new baseline and clears the rate. On the same path the rate is measured
    // once at least 1 s has passed, and only then does the baseline move, so samples that come
    // closer together add up. Example: 12500000 more bytes in 2 s give 12500000 * 8 / 1000000 / 2
    // = 50 Mbps; a shrinking file gives 0.
    if (tracker.prevFile != file.path) {
      tracker.prevFile = file.path;
      tracker.prevFileSize = file.size;
      tracker.prevFileAt = now.instant;
      rt.recRateMbps.reset();
    } else {
      const double dt = seconds_since(tracker.prevFileAt, now.instant);
      if (dt >= kMinGrowthSeconds) {
        const std::uint64_t grown = file.size > tracker.prevFileSize ? file.size - tracker.prevFileSize : 0;
        rt.recRateMbps = static_cast<double>(grown) * 8.0 / 1'000'000.0 / dt;
        tracker.prevFileSize = file.size;
        tracker.prevFileAt = now.instant;
      }
    }
  } else {
    if (sample.recFile) rt.recFile = sample.recFile;
    if (sample.agentChecked) {
      // The agent was asked and found no file: no figures of an old one.
      rt.recBytes.reset();
      rt.recRateMbps.reset();
      rt.recFileAgeS.reset();
      tracker.prevFile.reset();
    }
  }
  if (sample.demoFile) rt.recBytes = sample.demoFile;
}

// The disk a recording goes to: the one whose mount is the file's drive
// ("D:\"), else the fullest of the large disks.
const records::AgentDisk* recording_disk(const RoomRuntime& rt,
                                         const std::vector<records::AgentDisk>& disks) {
  // The first three bytes, as in "D:\", must be valid UTF-8 and are matched without regard to case
  // against the start of each mount; the first match wins.
  if (rt.recFile && rt.recFile->size() >= 3 &&
      base::is_valid_utf8(std::string_view(*rt.recFile).substr(0, 3))) {
    const std::string_view drive = std::string_view(*rt.recFile).substr(0, 3);
    for (const records::AgentDisk& d : disks) {
      if (d.mount.size() >= 3 && base::ascii_istarts_with(d.mount, drive)) return &d;
    }
  }
  const records::AgentDisk* fullest = nullptr;
  for (const records::AgentDisk& d : disks) {
    // Fallback: the disk with the lowest free percentage among those over 20 GB, where a tie keeps
    // the earlier one. If no disk is over 20 GB, the result is null.
    if (d.totalGb > kMinRecordingDiskGb && (!fullest || d.freePct < fullest->freePct)) fullest = &d;
  }
  return fullest;
}

void read_disk(RoomRuntime& rt, const Sample& sample) {
  // Without an agent, the demo percentage is used if present. Otherwise, if the source gave no
  // gigabytes either, all disk figures are cleared; if it did, read_good's values stand.
  if (!rt.agent) {
    if (sample.demoDisk) {
      rt.diskFreePct = sample.demoDisk;
      rt.diskLabel = std::string(kDemoDiskLabel);
    } else if (!sample.diskFreeGb) {
      rt.diskFreePct.reset();
      rt.diskFreeGb.reset();
      rt.diskLabel.reset();
    }
    return;
  }
  // With an agent but no chosen disk, the previous disk figures are left in place.
  if (const records::AgentDisk* disk = recording_disk(rt, rt.agent->disks)) {
    rt.diskFreePct = disk->freePct;
    rt.diskFreeGb = disk->freeGb;
    rt.diskLabel = disk->mount;
  }
}

void read_minutes_left(RoomRuntime& rt) {
  rt.recRemainingMin.reset();
  // Computed only while recording at over 0.05 Mbps with free space known. Example: 100 GB free at
  // 8 Mbps gives 100 * 8589.93 / 8 / 60, about 1790 minutes.
  if (rt.rec == OutputState::On && rt.recRateMbps && rt.diskFreeGb && *rt.recRateMbps > kMinRecordingMbps) {
    rt.recRemainingMin = *rt.diskFreeGb * kMegabitsPerGb / *rt.recRateMbps / 60.0;
  }
}

// State and detail of a destination the source itself reports on.
void read_source_destination(DestinationState& d, const records::Destination& dest, records::DestKind kind,
                             const RoomRuntime& rt) {
  // A source that is not online says nothing about its destinations, so no checkedAt is set.
  if (rt.conn != Conn::Online) {
    d.state = DestState::Unknown;
    d.detail = "fonte sem comunica\xC3\xA7\xC3\xA3o";
    return;
  }
  d.checkedAt = rt.lastOk;
  if (kind == records::DestKind::VmixChannel) {
    // A vMix channel uses its own flag when the source listed it, else the global stream state.
    const auto channel = std::find_if(rt.streamChannels.begin(), rt.streamChannels.end(),
                                      [&](const auto& c) { return c.first == dest.channel; });
    if (channel != rt.streamChannels.end()) {
      d.state = channel->second ? DestState::On : DestState::Off;
      d.detail = fmt::format("canal {} do vMix", dest.channel);
      return;
    }
    d.state = rt.stream == OutputState::On    ? DestState::On
              : rt.stream == OutputState::Off ? DestState::Off
                                              : DestState::Unknown;
    d.detail = "estado global de streaming";
    return;
  }
  // For OBS, a reconnecting stream shows as an error.
  d.state = rt.stream == OutputState::On             ? DestState::On
            : rt.stream == OutputState::Off          ? DestState::Off
            : rt.stream == OutputState::Reconnecting ? DestState::Error
                                                     : DestState::Unknown;
  d.detail =
      "sa\xC3\xAD"
      "da de stream do OBS";
}

const DestinationState* find_state(const std::map<std::string, DestinationState>& states,
                                   const std::string& id) {
  const auto it = states.find(id);
  return it == states.end() ? nullptr : &it->second;
}

void read_destinations(RoomRuntime& rt, const EvalConfig& config, const Sample& sample,
                       const hub::DestinationChecks& page_checks) {
  // The list is rebuilt in configuration order on every sample, so removed destinations disappear.
  // For page kinds a state in the sample wins over the poller's page checks; manual ones take a
  // reported state but no check time.
  std::vector<DestinationState> out;
  out.reserve(config.room.destinations.size());
  for (const records::Destination& dest : config.room.destinations) {
    DestinationState d{dest.id, dest.name, dest.kind, DestState::Unknown, {}, std::nullopt, dest.required};
    // A word outside the set is watched by hand, as "manual" is.
    const records::DestKind kind =
        records::parse_word<records::DestKind>(dest.kind).value_or(records::DestKind::Manual);
    const DestinationState* reported = find_state(sample.destinationStates, dest.id);
    switch (kind) {
      case records::DestKind::VmixChannel:
      case records::DestKind::ObsStream:
        read_source_destination(d, dest, kind, rt);
        break;
      case records::DestKind::Http:
      case records::DestKind::Youtube:
        if (!reported) reported = find_state(page_checks, dest.id);
        if (reported) {
          d.state = reported->state;
          d.detail = reported->detail;
          d.checkedAt = reported->checkedAt;
        } else {
          d.state = DestState::Unknown;
          d.detail = "aguardando verifica\xC3\xA7\xC3\xA3o";
        }
        break;
      case records::DestKind::Manual:
        if (reported) {
          d.state = reported->state;
          d.detail = reported->detail;
        } else {
          d.state = DestState::Manual;
          d.detail = "sem verifica\xC3\xA7\xC3\xA3o autom\xC3\xA1tica";
        }
        break;
    }
    out.push_back(std::move(d));
  }
  rt.destinations = std::move(out);
}

}  // namespace

std::optional<EvalConfig> eval_config_for(const records::Config& config, std::uint32_t room_id) {
  // The first room with the id is used; an id that is not in the configuration gives nothing.
  const auto room = std::find_if(config.rooms.begin(), config.rooms.end(),
                                 [&](const records::Room& r) { return r.id == room_id; });
  if (room == config.rooms.end()) return std::nullopt;
  return EvalConfig{*room, config.event, std::string(config.mode.word()), config.mode == records::Mode::Demo,
                    config.settings.pollMs};
}

void read_sample_into_room(hub::LiveRooms& rooms, RoomRuntime& rt, RoomTracker& tracker,
                           const EvalConfig& config, Sample& sample, const EvalNow& now) {
  read_first(rt, config, sample, now);
  if (sample.ok) {
    read_good(rt, tracker, config, sample, now);
  } else {
    read_failed(rt, tracker, sample);
  }
  read_agent(rt, sample, now);
  read_recording_file(rt, tracker, sample, now);
  read_disk(rt, sample);
  read_minutes_left(rt);
  read_destinations(rt, config, sample, rooms.destination_checks(config.room.id));
  // The image moves into the room store and leaves the sample; previewRev counts up so readers can
  // tell a new image from the last one.
  if (sample.previewImage) {
    rooms.put_preview(config.room.id, std::move(*sample.previewImage));
    sample.previewImage.reset();
    ++rt.previewRev;
  }
}

}  // namespace tvm::engine
