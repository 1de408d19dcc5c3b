// Live readings on the agent link: Sample, SrtRt, LinkRt and the agent's hello
// read from parsed messages, and the value form the agent sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "record_test_util.h"
#include "records/live.h"

using namespace tvm::records;

namespace {

using tvm::records::testing::Case;
using tvm::records::testing::parse;
using tvm::records::testing::read_golden;

// Turns a read into one comparable string, "ok" on success or the reader's error text, so that
// success and failure cases can share one expected-string table.
template <class Read>
std::string error_of(Read read, const std::string& text) {
  auto r = read(parse(text));
  return r.ok() ? "ok" : r.error().text();
}

SrtRt srt_named(const std::string& name) {
  SrtRt flow;
  flow.name = name;
  return flow;
}

std::string sample_error(const std::string& text) {
  return error_of(read_sample, text);
}

// Sample array of n elements, each the default of its member in declaration order.
std::string default_sample_array(std::size_t n) {
  // Forty-one elements. The first forty fill the sample's forty members in order. The forty-first
  // is one too many, which the catalogue uses to check that an over-long array fails.
  static const char* kElements[] = {"false", "null", "null", "null",  "\"\"", "\"\"", "\"\"",  "\"\"", "\"\"",
                                    "\"\"",  "null", "null", "null",  "[]",   "null", "null",  "null", "null",
                                    "null",  "null", "null", "null",  "null", "null", "null",  "null", "null",
                                    "null",  "null", "null", "null",  "[]",   "null", "false", "null", "null",
                                    "null",  "null", "null", "false", "null"};
  std::string out = "[";
  // Puts a comma before every element but the first, so n = 2 gives "[false,null]" and n = 0 gives
  // "[]".
  for (std::size_t k = 0; k < n; ++k) out += (k ? "," : "") + std::string(kElements[k]);
  return out + "]";
}

// The exact compact text of a default Sample. Keys come in byte order, not declaration order, so
// "agentChecked" follows "agent" and "warning" comes last. Twenty-nine of its forty values are
// null.
const char kDefaultSampleText[] =
    R"({"agent":null,"agentChecked":false,"agentFile":null,"agentLost":false,"audioL":null,"audioMuted":null,)"
    R"("audioR":null,"congestion":null,"cpu":null,"demoDisk":null,"demoFile":null,"diskFreeGb":null,"edition":"",)"
    R"("error":null,"fps":null,"framesTotal":null,"inputsCount":null,"kbps":null,"latencyMs":null,"link":null,)"
    R"("masterVolume":null,"mem":null,"multi":"","ok":false,"outBytes":null,"preset":null,"previewInput":null,)"
    R"("program":null,"rec":"","recDuration":null,"recFile":null,"skippedPct":null,"skippedTotal":null,)"
    R"("software":"","srtDetail":[],"stream":"","streamChannels":[],"streamDuration":null,"version":"",)"
    R"("warning":null})";

TEST(LiveSample, EmptyFormsReadAsDefaults) {
  // Both the object and the array form may be empty, and each leaves every member at its default.
  for (const char* text : {"{}", "[]"}) {
    auto r = read_sample(parse(text));
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_EQ(*r, Sample{}) << text;
    EXPECT_FALSE(r->ok);
    EXPECT_FALSE(r->agentChecked);
    EXPECT_FALSE(r->latencyMs.has_value());
    EXPECT_TRUE(r->streamChannels.empty());
  }
  // Every member given as its default in the array form reads the same.
  auto full = read_sample(parse(default_sample_array(40)));
  ASSERT_TRUE(full.ok()) << full.error().text();
  EXPECT_EQ(*full, Sample{});
}

TEST(LiveSample, ReaderCatalogue) {
  const Case cases[] = {
      {"null", "invalid type: null, expected struct Sample"},
      {R"("status")", "invalid type: string \"status\", expected struct Sample"},
      {R"({"ok": null})", "invalid type: null, expected a boolean"},
      {R"({"ok": 1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"error": null})", "ok"},
      {R"({"error": 3})", "invalid type: integer `3`, expected a string"},
      {R"({"software": null})", "invalid type: null, expected a string"},
      {R"({"latencyMs": 12})", "ok"},
      {R"({"latencyMs": -1})", "invalid value: integer `-1`, expected u64"},
      {R"({"latencyMs": 12.5})", "invalid type: floating point `12.5`, expected u64"},
      {R"({"latencyMs": 18446744073709551615})", "ok"},
      {R"({"demoFile": 1e3})", "invalid type: floating point `1000.0`, expected u64"},
      {R"({"inputsCount": -3})", "invalid value: integer `-3`, expected usize"},
      {R"({"inputsCount": "3"})", "invalid type: string \"3\", expected usize"},
      {R"({"audioL": 1})", "ok"},
      {R"({"audioL": "x"})", "invalid type: string \"x\", expected f64"},
      {R"({"audioMuted": 0})", "invalid type: integer `0`, expected a boolean"},
      {R"({"streamChannels": null})", "invalid type: null, expected a sequence"},
      {R"({"streamChannels": [[1, true], [2, false]]})", "ok"},
      {R"({"streamChannels": [1]})", "invalid type: integer `1`, expected a tuple of size 2"},
      {R"({"streamChannels": [[]]})", "invalid length 0, expected a tuple of size 2"},
      {R"({"streamChannels": [[1]]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"streamChannels": [[256, true]]})", "invalid value: integer `256`, expected u8"},
      {R"({"streamChannels": [[1, true, 3]]})", "invalid length 3, expected fewer elements in array"},
      {R"({"streamChannels": [[1, 1]]})", "invalid type: integer `1`, expected a boolean"},
      {R"({"srtDetail": null})", "invalid type: null, expected a sequence"},
      {R"({"srtDetail": []})", "ok"},
      {R"({"srtDetail": [1]})", "invalid type: integer `1`, expected struct SrtRt"},
      {R"({"srtDetail": [{"name": null}]})", "invalid type: null, expected a string"},
      {R"({"srtDetail": [{"mbps": "1"}]})", "invalid type: string \"1\", expected f64"},
      {R"({"srtDetail": [["a","b","c","d",1,2,3,4,5]]})",
       "invalid length 9, expected fewer elements in array"},
      {R"({"link": null})", "ok"},
      {R"({"link": {"rttMs": null}})", "invalid type: null, expected f64"},
      {R"({"link": "fast"})", "invalid type: string \"fast\", expected struct LinkRt"},
      {R"({"link": [1, 2, 3, 4]})", "invalid length 4, expected fewer elements in array"},
      {R"({"agent": null})", "ok"},
      {R"({"agent": 1})", "invalid type: integer `1`, expected struct AgentStatus"},
      {R"({"agent": {"cpu": null}})", "invalid type: null, expected f64"},
      {R"({"agentFile": null})", "ok"},
      {R"({"agentFile": ["f", "p", 1, 2, 3]})", "invalid length 5, expected fewer elements in array"},
      {R"({"agentFile": {"size": -1}})", "invalid value: integer `-1`, expected u64"},
      {R"({"agentFile": true})", "invalid type: boolean `true`, expected struct AgentFile"},
      // Foreign names, nested or differing only in case, are skipped.
      {R"({"OK": null, "extra": {"a": [1, {"b": null}]}, "Ok": [[]]})", "ok"},
  };
  // Each input's outcome is compared as a string, and the input is printed when it fails.
  for (const auto& c : cases) EXPECT_EQ(sample_error(c.input), c.expected) << c.input;

  // A forty-first element fails on its length even though the extra value is null.
  EXPECT_EQ(sample_error(default_sample_array(41)), "invalid length 41, expected fewer elements in array");
  auto error = read_sample(parse(R"({"ok": null})"));
  ASSERT_FALSE(error.ok());
  // A wrong type is a Data-class error. Read from a parsed value, it carries no text position,
  // unlike the golden text-family errors, which end with a line and column.
  EXPECT_EQ(error.error().kind, json::ErrorClass::Data);
  EXPECT_FALSE(error.error().has_position());
}

TEST(LiveSample, ReadsValues) {
  // "error" appears twice: first null, then a string. inputsCount is the largest u64, and
  // agentFile comes in its two-element array form.
  auto r = read_sample(parse(
      R"({"ok": true, "latencyMs": 12, "audioL": 1, "streamChannels": [[1, true], [2, false]],)"
      R"( "srtDetail": [{"name": "A"}], "link": {}, "agent": {}, "inputsCount": 18446744073709551615,)"
      R"( "agentFile": ["D:\\Gravacoes", "D:\\Gravacoes\\a.mp4"], "error": null, "error": "sem resposta"})"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->latencyMs, 12u);
  EXPECT_EQ(r->audioL, 1.0);
  // The message's parsed value keeps the last occurrence of a name.
  EXPECT_EQ(r->error, "sem resposta");
  const std::vector<std::pair<std::uint8_t, bool>> channels = {{1, true}, {2, false}};
  EXPECT_EQ(r->streamChannels, channels);
  ASSERT_EQ(r->srtDetail.size(), 1u);
  EXPECT_EQ(r->srtDetail[0], srt_named("A"));
  EXPECT_EQ(r->link, LinkRt{});
  EXPECT_EQ(r->agent, AgentStatus{});
  // The u64 maximum, 18446744073709551615, is accepted without overflow.
  EXPECT_EQ(r->inputsCount, std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(r->agentFile.has_value());
  EXPECT_EQ(r->agentFile->path, "D:\\Gravacoes\\a.mp4");
  // The two-element array gives only the first two AgentFile positions, the second being the path,
  // so size stays 0.
  EXPECT_EQ(r->agentFile->size, 0u);

  // A short array fills leading positions only: position 0 is ok, 1 is error and 2 is warning.
  // Every later member keeps its default.
  auto short_array = read_sample(parse(R"([true, "e", "w"])"));
  ASSERT_TRUE(short_array.ok());
  EXPECT_TRUE(short_array->ok);
  EXPECT_EQ(short_array->error, "e");
  EXPECT_EQ(short_array->warning, "w");
  EXPECT_EQ(short_array->rec.word(), "");
  // With no link element given, the optional link stays empty rather than becoming a default
  // LinkRt.
  EXPECT_FALSE(short_array->link.has_value());
}

// The state words come from agents of any version: whatever word arrives, a
// known one, an empty one or one outside the set, is written back as it came,
// and a missing member stays empty.
TEST(LiveSample, StateWordsFromAPeerRoundTrip) {
  // This local Case shadows the shared testing Case, because it needs a third column.
  struct Case {
    // written is what the writer must emit. known is the enum value the word maps to, or nullopt
    // when the word is outside the set.
    const char* word;  // nullptr: the member is left out
    const char* written;
    std::optional<OutputState> known;
  };
  const Case cases[] = {
      {R"("on")", R"("on")", OutputState::On},
      {R"("reconnecting")", R"("reconnecting")", OutputState::Reconnecting},
      {R"("")", R"("")", std::nullopt},
      {R"("starting")", R"("starting")", std::nullopt},
      {R"("ON")", R"("ON")", std::nullopt},
      {R"(" on")", R"(" on")", std::nullopt},
      {R"("gravação")", R"("gravação")", std::nullopt},
      {nullptr, R"("")", std::nullopt},
  };
  for (const Case& c : cases) {
    // The same word goes into all three top-level state members and into the SrtRt state, so one
    // case checks four places at once.
    const std::string member = c.word ? c.word : "";
    std::string text = "{";
    if (c.word) {
      for (const char* name : {"rec", "multi", "stream"})
        text += "\"" + std::string(name) + "\":" + member + ",";
    }
    text += R"("srtDetail":[{"name":"A")";
    // When the word is left out, the state member is omitted too, and the written form must then
    // show "".
    if (c.word) text += R"(,"state":)" + member;
    text += "}]}";
    auto read = read_sample(parse(text));
    ASSERT_TRUE(read.ok()) << text << ": " << read.error().text();
    for (const KeptWord<OutputState>* word :
         {&read->rec, &read->multi, &read->stream, &read->srtDetail[0].state}) {
      // Only an exact known word maps to an enum value. "ON" differs in case and " on" has a
      // leading space, so neither maps, and both are still kept.
      EXPECT_EQ(word->known(), c.known) << text;
    }
    // write_value writes the text straight from the record. The word must reappear exactly as it
    // arrived, including the non-ASCII one.
    const std::string written = json::write_value(*read);
    for (const char* name : {"rec", "multi", "stream"}) {
      const std::string expected = "\"" + std::string(name) + "\":" + c.written;
      EXPECT_NE(written.find(expected), std::string::npos) << text << " -> " << written;
    }
    // The match relies on "state" being the last key of an SrtRt in byte order, so it is followed
    // by "}".
    EXPECT_NE(written.find(std::string(R"("state":)") + c.written + "}"), std::string::npos)
        << text << " -> " << written;
    // The value form the agent sends reads back to the same sample.
    auto again = read_sample(write_sample(*read));
    ASSERT_TRUE(again.ok()) << again.error().text();
    EXPECT_EQ(*again, *read) << text;
  }
}

TEST(LiveSample, ListAndLinkReaders) {
  // A null list is refused, whereas a null link below reads as an absent link.
  EXPECT_EQ(error_of(read_srt_rt, "null"), "invalid type: null, expected a sequence");
  // The list mixes forms: an object, and an array whose positions are name then state. A null
  // rttMs leaves that optional empty.
  auto list = read_srt_rt(parse(R"([{"name": "Palco", "mbps": 4, "rttMs": null}, ["Plateia", "on"]])"));
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].mbps, 4.0);
  EXPECT_FALSE((*list)[0].rttMs.has_value());
  EXPECT_EQ((*list)[1].state.word(), "on");

  auto none = read_link_rt(json::Document(nullptr));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  // Two elements fill rttMs and jitterMs, and the missing lossPct becomes 0.0. This matches
  // LinkRt{12.5, 1.0, 0.0}, the same member order the braces use.
  auto link = read_link_rt(parse(R"([12.5, 1])"));
  ASSERT_TRUE(link.ok());
  EXPECT_EQ(**link, (LinkRt{12.5, 1.0, 0.0}));
  EXPECT_EQ(error_of(read_link_rt, "true"), "invalid type: boolean `true`, expected struct LinkRt");
}

TEST(LiveHello, ReadsTheHelloMessage) {
  // The "t" member leaves nothing different from the default record, so only agentId is set in the
  // expected value.
  auto hello = read_agent_hello(parse(R"({"t": "hello", "agentId": "AbCdEfGh"})"));
  ASSERT_TRUE(hello.ok());
  AgentHello expected;
  expected.agentId = "AbCdEfGh";
  EXPECT_EQ(*hello, expected);

  // Six positions are the full hello array and a seventh is rejected. Duplicate names are accepted
  // in the parsed value, unlike the text readers in the golden test, which report a duplicate
  // field.
  const Case cases[] = {
      {R"({"t": "hello", "key": null})", "invalid type: null, expected a string"},
      {R"(["a", "h", "Sala 01", "k", "1.1.0", "vmix"])", "ok"},
      {R"(["a", "h", "Sala 01", "k", "1.1.0", "vmix", "x"])",
       "invalid length 7, expected fewer elements in array"},
      {"1", "invalid type: integer `1`, expected struct AgentHello"},
      {R"({"agentId": "a", "agentId": "b"})", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(read_agent_hello, c.input), c.expected) << c.input;
  auto array = read_agent_hello(parse(R"(["a", "h", "Sala 01", "k", "1.1.0", "vmix"])"));
  ASSERT_TRUE(array.ok());
  // Positions map in order onto the six AgentHello members that the aggregate initialiser lists.
  EXPECT_EQ(*array, (AgentHello{"a", "h", "Sala 01", "k", "1.1.0", "vmix"}));
}

TEST(LiveWriter, DefaultSampleHasEveryMember) {
  json::Document doc = write_sample(Sample{});
  // Forty members are written, matching the forty-element full array, and twenty-nine of them are
  // null.
  EXPECT_EQ(doc.size(), 40u);
  EXPECT_EQ(std::count_if(doc.begin(), doc.end(), [](const json::Document& v) { return v.is_null(); }), 29);
  EXPECT_EQ(json::write_document(doc), kDefaultSampleText);
  // The document path and the direct text writer must give the same bytes.
  EXPECT_EQ(json::write_value(Sample{}), kDefaultSampleText);
}

// The golden sample: every member the agent sends away from its default.
Sample busy_sample() {
  // On a read failure the EXPECT records the error, and the default sample keeps the calling test
  // running.
  auto s = read_sample(parse(read_golden("sample.json")));
  EXPECT_TRUE(s.ok()) << s.error().text();
  return s.ok() ? *s : Sample{};
}

TEST(LiveWriter, SampleInsideAMessageComesInByteOrder) {
  Sample s = busy_sample();
  // Assigning "t" before "sample" still writes "sample" first, because keys are emitted in byte
  // order.
  json::Document message = json::Document::object();
  message["t"] = "status";
  message["sample"] = write_sample(s);
  // The sample's members in byte order, the whole sample before "t".
  EXPECT_EQ(json::write_document(message),
            R"({"sample":)" + read_golden("sample.json") + R"(,"t":"status"})");
}

TEST(LiveWriter, RoundTripLeavesInProcessMembersBehind) {
  Sample s = busy_sample();
  // previewImage and destinationStates live only in process. write_sample does not carry them, so
  // after the round trip they come back empty.
  s.previewImage = std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF};
  s.destinationStates["yt"] =
      DestinationState{"yt", "YouTube", "youtube", DestState::On, "ao vivo", std::nullopt, true};
  auto back = read_sample(parse(json::write_document(write_sample(s))));
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_FALSE(back->previewImage.has_value());
  EXPECT_TRUE(back->destinationStates.empty());
  // They are cleared on the original so that the remaining members can be compared whole.
  s.previewImage.reset();
  s.destinationStates.clear();
  EXPECT_EQ(*back, s);
}

TEST(LiveWriter, NonFiniteFigures) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  Sample s;
  s.audioL = nan;
  s.fps = -inf;
  s.srtDetail = {srt_named("A")};
  s.srtDetail[0].mbps = nan;
  s.link = LinkRt{nan, inf, -inf};
  // cpu and netTxMbps take different paths: cpu cannot be null and netTxMbps can.
  AgentStatus agent;
  agent.cpu = nan;
  agent.netTxMbps = inf;
  s.agent = agent;
  json::Document doc = write_sample(s);
  // Optional figures become null; the link figures, which refuse null, 0.0.
  EXPECT_TRUE(doc["audioL"].is_null());
  EXPECT_TRUE(doc["fps"].is_null());
  EXPECT_EQ(json::write_document(doc["srtDetail"][0]["mbps"]), "null");
  // All three link figures are non-finite, and each is written as 0.0.
  EXPECT_EQ(json::write_document(doc["link"]), R"({"jitterMs":0.0,"lossPct":0.0,"rttMs":0.0})");
  // The agent's cpu is written as 0.0 because it cannot be null, while netTxMbps, being optional,
  // becomes null.
  EXPECT_EQ(json::write_document(doc["agent"]["cpu"]), "0.0");
  EXPECT_TRUE(doc["agent"]["netTxMbps"].is_null());
  // Both writers apply the same non-finite rules.
  EXPECT_EQ(json::write_value(s), json::write_document(doc));

  // What the agent sends can always be read back by the central.
  auto back = read_sample(parse(json::write_document(doc)));
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_FALSE(back->audioL.has_value());
  EXPECT_FALSE(back->srtDetail[0].mbps.has_value());
  // A link written as all zeros reads back equal to a default LinkRt.
  EXPECT_EQ(back->link, LinkRt{});
  EXPECT_EQ(back->agent->cpu, 0.0);
  EXPECT_FALSE(back->agent->netTxMbps.has_value());
}

TEST(LiveWriter, MemberWriters) {
  json::Document object = json::Document::object();
  // The link writer always uses the key "link", while the SrtRt list writer takes its key from the
  // caller. An absent link writes null and an empty list writes [].
  write_link_rt(object, std::nullopt);
  write_srt_rt(object, "srt", {});
  EXPECT_EQ(json::write_document(object), R"({"link":null,"srt":[]})");
  // Writing the link again replaces the null. LinkRt{1, 2, 3} puts rttMs first, so the output
  // reads jitterMs 2.0, lossPct 3.0 and rttMs 1.0 in byte order.
  write_link_rt(object, LinkRt{1, 2, 3});
  SrtRt flow = srt_named("B");
  flow.state = OutputState::On;
  flow.rttMs = 5.5;
  write_srt_rt(object, "srtDetail", {flow});
  // Every SrtRt member is written. Unset figures become null and unset strings become "", so the
  // written shape does not depend on which members were set.
  EXPECT_EQ(
      json::write_document(object),
      R"({"link":{"jitterMs":2.0,"lossPct":3.0,"rttMs":1.0},"srt":[],"srtDetail":[{"detail":"","lossPct":null,)"
      R"("mbps":null,"name":"B","retransPct":null,"rttMs":5.5,"source":"","state":"on"}]})");

  // The aggregate order is id, name, kind, state, detail, checkedAt, required. The written keys
  // are sorted, and DestState::Error is written as "error".
  DestinationState d{"d1", "Canal", "http", DestState::Error, "sem resposta", std::nullopt, false};
  EXPECT_EQ(json::write_value(d),
            R"({"checkedAt":null,"detail":"sem resposta","id":"d1","kind":"http","name":"Canal",)"
            R"("required":false,"state":"error"})");
}

}  // namespace
