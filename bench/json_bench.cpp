// Reading a configuration-like document of 200 rooms with our record reader
// against nlohmann::json::parse of the same bytes (a DOM parse, no records),
// and writing it back. Figures are bytes per second of the input text.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "records/json/json.h"

namespace tvm::records {
// Five flags with mixed defaults; every room in the text carries one, so each read of a room also
// fills a nested record.
struct BenchMonitor {
  bool record = true, multi = false, stream = true, srt = false, audio = true;
};
TVM_JSON_RECORD(BenchMonitor);
// Two of these go into each room, so arrays of records are read as well as arrays of plain
// strings.
struct BenchDestination {
  std::string id, name, kind, channel, url;
  bool required = false;
};
TVM_JSON_RECORD(BenchDestination);
// Rooms mix strings, integers of three widths, flags, a nested record, two kinds of array, an
// optional and a double, so the per-byte figures weigh all of these value kinds together.
struct BenchRoom {
  std::uint32_t id = 0;
  std::string name, kind = "vmix", host;
  std::uint16_t port = 8088;
  bool https = false;
  std::string username, password;
  std::uint16_t agentPort = 8799;
  std::string agentToken;
  BenchMonitor expect;
  std::vector<std::string> srtInputs;
  std::string audioUrl;
  std::vector<BenchDestination> destinations;
  bool enabled = true;
  std::string windowStart, windowEnd, notes, via = "direct";
  // make_config_text never sets it, so every room carries it empty.
  std::optional<std::string> agentId;
  double level = -55.0;
};
TVM_JSON_RECORD(BenchRoom);
struct BenchConfig {
  std::uint32_t version = 1;
  std::string mode = "real";
  std::vector<BenchRoom> rooms;
};
TVM_JSON_RECORD(BenchConfig);
}  // namespace tvm::records

using namespace tvm::records;
// Every field of the four records is listed, each under a key spelled like the field, all as
// Lenient records.
TVM_JSON_DESCRIBE(BenchMonitor, json::RecordKind::Lenient, json::member<&BenchMonitor::record>("record"),
                  json::member<&BenchMonitor::multi>("multi"), json::member<&BenchMonitor::stream>("stream"),
                  json::member<&BenchMonitor::srt>("srt"), json::member<&BenchMonitor::audio>("audio"))
TVM_JSON_DESCRIBE(BenchDestination, json::RecordKind::Lenient, json::member<&BenchDestination::id>("id"),
                  json::member<&BenchDestination::name>("name"),
                  json::member<&BenchDestination::kind>("kind"),
                  json::member<&BenchDestination::channel>("channel"),
                  json::member<&BenchDestination::url>("url"),
                  json::member<&BenchDestination::required>("required"))
TVM_JSON_DESCRIBE(
    BenchRoom, json::RecordKind::Lenient, json::member<&BenchRoom::id>("id"),
    json::member<&BenchRoom::name>("name"), json::member<&BenchRoom::kind>("kind"),
    json::member<&BenchRoom::host>("host"), json::member<&BenchRoom::port>("port"),
    json::member<&BenchRoom::https>("https"), json::member<&BenchRoom::username>("username"),
    json::member<&BenchRoom::password>("password"), json::member<&BenchRoom::agentPort>("agentPort"),
    json::member<&BenchRoom::agentToken>("agentToken"), json::member<&BenchRoom::expect>("expect"),
    json::member<&BenchRoom::srtInputs>("srtInputs"), json::member<&BenchRoom::audioUrl>("audioUrl"),
    json::member<&BenchRoom::destinations>("destinations"), json::member<&BenchRoom::enabled>("enabled"),
    json::member<&BenchRoom::windowStart>("windowStart"), json::member<&BenchRoom::windowEnd>("windowEnd"),
    json::member<&BenchRoom::notes>("notes"), json::member<&BenchRoom::via>("via"),
    json::member<&BenchRoom::agentId>("agentId"), json::member<&BenchRoom::level>("level"))
TVM_JSON_DESCRIBE(BenchConfig, json::RecordKind::Lenient, json::member<&BenchConfig::version>("version"),
                  json::member<&BenchConfig::mode>("mode"), json::member<&BenchConfig::rooms>("rooms"))

namespace {

// The text comes from writing records through json::write_text rather than from a literal, and
// this one text feeds all four benchmarks below.
std::string make_config_text(int rooms) {
  BenchConfig cfg;
  for (int i = 1; i <= rooms; ++i) {
    BenchRoom r;
    r.id = static_cast<std::uint32_t>(i);
    r.name = "Sala " + std::to_string(i) + " \xE2\x80\x94 Audit\xC3\xB3rio";
    // i % 250 never exceeds 199 here: rooms 1 to 200 get hosts ending .1 to .200.
    r.host = "192.168.10." + std::to_string(i % 250);
    r.password = "dpapi:AQAAANCMnd8BFdERjHoAwE/Cl+sBAAAAexampleexampleexample==";
    r.srtInputs = {"SRT Palco", "SRT Plateia"};
    // The second destination has an empty channel, so empty strings appear in every room.
    r.destinations = {{"d1", "YouTube", "youtube", "UC123456", "https://www.youtube.com/watch?v=abc", true},
                      {"d2", "Facebook", "facebook", "", "https://facebook.com/live/123", false}};
    // The double quotes and the tab must be escaped in JSON text, so every room's text holds
    // escape sequences for the readers to undo.
    r.notes = "Operador: \"Jo\xC3\xA3o\"\ttel 1234";
    // Room 1 gets -41.5, room 42 gets -0.5, room 43 gets 0.5 and room 200 gets 157.5, so values
    // carry both signs and a fraction.
    r.level = -42.5 + i;
    cfg.rooms.push_back(std::move(r));
  }
  return json::write_text(cfg);
}

// A function-local static, built on the first call and kept for the process; each benchmark calls
// it before its loop, so building the text stays outside the timing.
const std::string& config_text() {
  static const std::string text = make_config_text(200);
  return text;
}

void BM_RecordReader_Config200(benchmark::State& state) {
  const std::string& text = config_text();
  for (auto _ : state) {
    auto r = json::read_text<BenchConfig>(text);
    benchmark::DoNotOptimize(r);
  }
  // Bytes of input text per iteration, so all four figures share one unit: 1000 iterations of a
  // 300,000-byte text count 300,000,000 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RecordReader_Config200);

// The same bytes parsed into a nlohmann::json value; nothing here is converted into typed fields.
void BM_NlohmannParse_Config200(benchmark::State& state) {
  const std::string& text = config_text();
  for (auto _ : state) {
    auto doc = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParse_Config200);

// The library's own json::parse_document on the same text, set beside the two reads above.
void BM_DocumentParser_Config200(benchmark::State& state) {
  const std::string& text = config_text();
  for (auto _ : state) {
    auto doc = json::parse_document(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DocumentParser_Config200);

void BM_RecordWriter_Config200(benchmark::State& state) {
  // Read once before the loop; every iteration then writes these same records again.
  auto cfg = json::read_text<BenchConfig>(config_text());
  for (auto _ : state) {
    std::string out = json::write_text(*cfg);
    benchmark::DoNotOptimize(out);
  }
  // Counts the length of the input text rather than of out, so the unit matches the reading
  // benchmarks.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * config_text().size()));
}
BENCHMARK(BM_RecordWriter_Config200);

}  // namespace
