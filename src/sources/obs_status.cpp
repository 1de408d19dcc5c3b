/*
 * Takes one reading of an OBS instance through the ObsClient kept in ObsLinkState. It reconnects
 * only when the stored client is missing or dead and the retry pause has passed. It then asks for
 * record status, stream status, stats and the program scene in that order, one request at a time.
 * Each request goes through ask, which turns a failed reply into an Answer with ok false, and a
 * read_* helper fills its part of the Sample, so one missing answer leaves that part unknown or
 * absent without failing the reading. Audio comes from the client's meters, SRT rows from one
 * media request per input, and a screenshot only when due.
 */
#include "sources/obs_status.h"

#include "base/base64.h"
#include "base/log.h"
#include "base/text.h"
#include "records/domain.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>

namespace tvm::sources {

namespace asio = boost::asio;
using records::OutputState;
using records::json::Document;
using records::json::find_member;
using Clock = std::chrono::steady_clock;

namespace {

// Removed from every place it occurs in a media state to form the row detail, so
// OBS_MEDIA_STATE_PLAYING becomes PLAYING.
constexpr std::string_view kMediaStatePrefix = "OBS_MEDIA_STATE_";

// The request's answer and whether it came: a failed request reads as null.
struct Answer {
  bool ok = false;
  Document data;
};

// Callers never see the error text: a failure yields ok false with null data, and a success keeps
// the reply's responseData, which may itself be null.
asio::awaitable<Answer> ask(sources::ObsClient& client, std::string type, Document data) {
  auto reply = co_await sources::send_obs_request(client, std::move(type), std::move(data));
  if (!reply.ok()) co_return Answer{};
  co_return Answer{true, std::move(*reply)};
}

// A request without data (an overload: g++ 12 destroys a coroutine's
// defaulted class argument twice).
asio::awaitable<Answer> ask(sources::ObsClient& client, std::string type) {
  return ask(client, std::move(type), Document());
}

// A missing key or a non-boolean value reads as false, so an odd reply looks like an inactive
// output.
bool is_true(const Document& value, const char* key) {
  const Document* m = find_member(value, key);
  return m && m->is_boolean() && m->get<bool>();
}

// Any JSON number, integer or fractional, is read as a double; a missing or non-number member
// gives nothing.
std::optional<double> number(const Document& value, const char* key) {
  const Document* m = find_member(value, key);
  if (!m || !m->is_number()) return std::nullopt;
  return m->get<double>();
}

// A non-negative integer (a fractional number is not one).
std::optional<std::uint64_t> count(const Document& value, const char* key) {
  const Document* m = find_member(value, key);
  if (!m || !m->is_number_integer()) return std::nullopt;
  // Unsigned values are taken directly; a signed integer is kept only when it is not negative, so
  // -5 gives nothing and 5 gives 5.
  if (m->is_number_unsigned()) return m->get<std::uint64_t>();
  const auto v = m->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

// The pointer points into the answer's document, so it is valid only while that answer lives;
// every caller copies or uses it within that scope.
const std::string* text(const Document& value, const char* key) {
  const Document* m = find_member(value, key);
  return m && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

// Truncates to whole milliseconds and clamps a negative duration to 0.
std::uint64_t whole_ms(Clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Caps at the uint64 maximum instead of wrapping: with a = max - 1 and b = 5, the test 5 > 1 holds
// and the result is max.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

// A failed request gives Unknown. Paused counts only while the output is active, so a paused flag
// on an inactive output still reads Off. The duration comes in ms and is kept in whole seconds
// (61999 becomes 61); a missing or negative duration leaves recDuration untouched.
void read_record(records::Sample& sample, const Answer& answer) {
  if (!answer.ok) {
    sample.rec = OutputState::Unknown;
    return;
  }
  if (is_true(answer.data, "outputActive")) {
    sample.rec = is_true(answer.data, "outputPaused") ? OutputState::Paused : OutputState::On;
  } else {
    sample.rec = OutputState::Off;
  }
  if (auto ms = count(answer.data, "outputDuration")) sample.recDuration = *ms / 1000;
}

void read_stream(records::Sample& sample, const Answer& answer) {
  if (!answer.ok) {
    sample.stream = OutputState::Unknown;
    return;
  }
  // Reconnecting wins over whatever outputActive says.
  if (is_true(answer.data, "outputReconnecting")) {
    sample.stream = OutputState::Reconnecting;
  } else {
    sample.stream = is_true(answer.data, "outputActive") ? OutputState::On : OutputState::Off;
  }
  sample.congestion = number(answer.data, "outputCongestion");
  if (auto ms = count(answer.data, "outputDuration")) sample.streamDuration = *ms / 1000;
  // The byte count of a stream that is not live says nothing about its rate.
  if (sample.stream == OutputState::On) sample.outBytes = count(answer.data, "outputBytes");
}

void read_stats(records::Sample& sample, const Answer& answer) {
  // A failed GetStats leaves every figure absent. A successful reply with a missing frame counter
  // counts that counter as 0 in its total.
  if (!answer.ok) return;
  const Document& d = answer.data;
  sample.cpu = number(d, "cpuUsage");
  sample.mem = number(d, "memoryUsage");
  sample.fps = number(d, "activeFps");
  // The disk figure is read as megabytes and divided by 1024: 20480 gives 20.0 GB.
  if (auto mb = number(d, "availableDiskSpace")) sample.diskFreeGb = *mb * (1.0 / 1024.0);
  // Render and output skipped frames are summed into one total, as are the total frames, each sum
  // saturating at the uint64 maximum.
  sample.skippedTotal = add_saturating(count(d, "renderSkippedFrames").value_or(0),
                                       count(d, "outputSkippedFrames").value_or(0));
  sample.framesTotal =
      add_saturating(count(d, "renderTotalFrames").value_or(0), count(d, "outputTotalFrames").value_or(0));
}

// Prefers currentProgramSceneName and falls back to sceneName. A missing or non-string value gives
// nothing, and then no screenshot is requested.
std::optional<std::string> program_scene(const Answer& answer) {
  if (!answer.ok) return std::nullopt;
  if (const std::string* name = text(answer.data, "currentProgramSceneName")) return *name;
  if (const std::string* name = text(answer.data, "sceneName")) return *name;
  return std::nullopt;
}

// Meters that were never updated are not reported. Otherwise they are reported only while their
// age in whole seconds is below kFreshMetersSeconds: an age of 2.9 s truncates to 2 and is kept,
// while 3.0 s is dropped.
void read_meters(records::Sample& sample, const sources::ObsMeters& meters, Clock::time_point now) {
  if (!meters.updatedAt) return;
  // A stamp later than now (another clock's now) counts as fresh.
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - *meters.updatedAt).count();
  if (age >= kFreshMetersSeconds) return;
  sample.audioL = meters.left;
  sample.audioR = meters.right;
}

// A failed request is reported as the input not being found in OBS. PLAYING is On, OPENING and
// BUFFERING are Warn, and anything else is Off, including a missing mediaState, which reads as an
// empty string.
records::SrtRt srt_row(std::string name, const Answer& answer) {
  records::SrtRt row;
  row.name = std::move(name);
  row.source = "entrada";
  if (!answer.ok) {
    row.state = OutputState::Unknown;
    row.detail = "fonte de mídia não encontrada no OBS";
    return row;
  }
  const std::string* found = text(answer.data, "mediaState");
  const std::string state = found ? *found : std::string();
  if (state == "OBS_MEDIA_STATE_PLAYING") {
    row.state = OutputState::On;
  } else if (state == "OBS_MEDIA_STATE_OPENING" || state == "OBS_MEDIA_STATE_BUFFERING") {
    row.state = OutputState::Warn;
  } else {
    row.state = OutputState::Off;
  }
  std::string detail = state;
  // Loops because the prefix may occur more than once; searching again from the erase point
  // catches a prefix that directly follows the one removed.
  for (auto at = detail.find(kMediaStatePrefix); at != std::string::npos;
       at = detail.find(kMediaStatePrefix, at)) {
    detail.erase(at, kMediaStatePrefix.size());
  }
  row.detail = std::move(detail);
  return row;
}

// The JPEG of a screenshot answer: "imageData" after its data URL prefix.
std::optional<std::vector<std::uint8_t>> screenshot_bytes(const Answer& answer) {
  if (!answer.ok) return std::nullopt;
  const std::string* image = text(answer.data, "imageData");
  if (!image) return std::nullopt;
  std::string_view encoded(*image);
  // Everything up to the first comma is the data URL header; without a comma the whole string is
  // decoded as base64.
  if (const auto comma = encoded.find(','); comma != std::string_view::npos) encoded.remove_prefix(comma + 1);
  std::optional<std::string> bytes = base::base64_decode(encoded);
  if (!bytes) return std::nullopt;
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

// Only the auto preview kind takes screenshots. The wait is at least kMinScreenshotMs, so a
// previewMs of 200 still waits 500 ms. A lastShotAt later than now counts as 0 ms elapsed, so no
// screenshot is due then.
bool screenshot_due(const records::Room& room, const ObsLinkState& state, std::uint64_t previewMs,
                    Clock::time_point now) {
  if (records::parse_word<records::PreviewKind>(room.preview.kind) != records::PreviewKind::Auto)
    return false;
  const std::uint64_t since = now > state.lastShotAt ? whole_ms(now - state.lastShotAt) : 0;
  return since >= std::max(previewMs, kMinScreenshotMs);
}

}  // namespace

asio::awaitable<records::Sample> read_obs_status(records::Room room, ObsLinkState& state,
                                                 std::uint64_t previewMs, ObsReaderHooks hooks) {
  // Every time read in this reading goes through the hook clock when one is set, so tests drive
  // pacing, latency, the screenshot interval and meter age together.
  auto now = [&hooks] { return hooks.clock ? hooks.clock() : Clock::now(); };
  records::Sample sample;
  sample.software = "OBS";
  sample.multi = OutputState::Na;

  // A client whose reader ended or whose send failed is dropped here, so the block below
  // reconnects within this same reading, subject to retryAt.
  if (state.client && !state.client->alive()) state.client.reset();
  if (!state.client) {
    const Clock::time_point start = now();
    // During the pause after a failed attempt, the reading repeats that attempt's error without
    // touching the network.
    if (start < state.retryAt) {
      sample.error = state.lastError.value_or("reconectando ao OBS");
      co_return sample;
    }
    auto connected =
        co_await sources::connect_obs(room.host, room.port, room.https, room.password, hooks.timings);
    if (!connected.ok()) {
      // The pause counts from the end of the failed attempt, not from its start.
      state.retryAt = now() + hooks.retry_delay;
      state.lastError = connected.error();
      sample.error = connected.error();
      co_return sample;
    }
    base::log_info(fmt::format("{}: conectado ao OBS {} (ws {})", room.name, connected->obsVersion(),
                               connected->obsWebSocketVersion()));
    state.client.emplace(std::move(*connected));
    state.lastError.reset();
    // For a new connection, latency first holds the connect time; the first request's round trip
    // below overwrites it.
    sample.latencyMs = whole_ms(now() - start);
  }
  sources::ObsClient& client = *state.client;

  const Clock::time_point asked = now();
  const Answer record = co_await ask(client, "GetRecordStatus");
  // A failed request on a client that is still alive only makes the record state unknown; the
  // reading ends with ok false only when the failure also left the client dead.
  if (!record.ok && !client.alive()) {
    sample.error = "conexão OBS perdida";
    state.client.reset();  // the next reading reconnects at once
    co_return sample;
  }
  // This is the GetRecordStatus round trip, measured even when that request failed but the client
  // stayed alive.
  sample.latencyMs = whole_ms(now() - asked);
  sample.ok = true;
  sample.version = client.obsVersion();
  sample.edition = fmt::format("WebSocket {}", client.obsWebSocketVersion());
  read_record(sample, record);

  // Requests are awaited one after another because the client takes one request at a time.
  const Answer stream = co_await ask(client, "GetStreamStatus");
  read_stream(sample, stream);
  const Answer stats = co_await ask(client, "GetStats");
  read_stats(sample, stats);
  const Answer scene = co_await ask(client, "GetCurrentProgramScene");
  const std::optional<std::string> program = program_scene(scene);
  sample.program = program;

  read_meters(sample, client.meters(), now());

  // Entries are trimmed and blank ones skipped. Each remaining name costs one GetMediaInputStatus
  // request and adds one row, in list order, with duplicates included.
  for (const std::string& entry : room.srtInputs) {
    const std::string name(base::trim_unicode(entry));
    if (name.empty()) continue;
    Document data = {{"inputName", name}};
    const Answer media = co_await ask(client, "GetMediaInputStatus", std::move(data));
    sample.srtDetail.push_back(srt_row(name, media));
  }

  // lastShotAt is set as soon as a screenshot is due, even when there is no program scene or the
  // request fails, so the next try waits a full interval.
  const Clock::time_point shot_time = now();
  if (screenshot_due(room, state, previewMs, shot_time)) {
    state.lastShotAt = shot_time;
    if (program) {
      // Asks for a 480-pixel-wide JPEG of the program scene at quality 55; a failed or undecodable
      // answer leaves previewImage empty.
      Document data = {{"sourceName", *program},
                       {"imageFormat", "jpg"},
                       {"imageWidth", 480},
                       {"imageCompressionQuality", 55}};
      const Answer shot = co_await ask(client, "GetSourceScreenshot", std::move(data));
      sample.previewImage = screenshot_bytes(shot);
    }
  }
  co_return sample;
}

}  // namespace tvm::sources
