// A vMix read into a reading: the simulator's document, a hand-made document
// with odd attributes, and tables for the recording duration and file, the
// preset's file name and the streaming channels.

#include "sources/vmix_inputs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sources/vmix_documents.h"

namespace tvm::sources {
namespace {

using Channels = std::vector<std::pair<std::uint8_t, bool>>;

// Parses a document as a successful read would and sets a latency of 7, which the parser leaves at
// 0, so tests can see it carried into the sample. A failed parse is flagged, but the test goes on
// with an empty state.
sources::VmixResult read_of(const std::string& document) {
  Result<sources::VmixState> state = sources::parse_vmix_xml(document);
  EXPECT_TRUE(state.ok()) << (state.ok() ? "" : state.error());
  sources::VmixState value = state.ok() ? *state : sources::VmixState();
  value.latencyMs = 7;
  return value;
}

// Builds an expected SRT row from a state word such as "on", "off" or "unknown". The source is
// "entrada" in every row these tests expect.
records::SrtRt row(std::string name, std::string state, std::string detail) {
  records::SrtRt r;
  r.name = std::move(name);
  r.state = records::KeptWord<records::OutputState>::from_text(state);
  r.detail = std::move(detail);
  r.source = "entrada";
  return r;
}

TEST(VmixInputsTest, TheSimulatorsDocumentGivesTheWholeReading) {
  // One requested name is an input's title and one matches nothing. The unmatched name gives an
  // "unknown" row with the not-found detail.
  const records::Sample s =
      check_vmix_inputs(read_of(sources::testing::simulator_document()), {"SRT Remoto", "Retorno"});
  EXPECT_TRUE(s.ok);
  EXPECT_FALSE(s.error);
  EXPECT_EQ(s.software, "vMix");
  EXPECT_EQ(s.version, "28.0.0.42");
  EXPECT_EQ(s.edition, "4K");
  EXPECT_EQ(s.latencyMs, 7u);
  EXPECT_EQ(s.rec.word(), "on");
  EXPECT_EQ(s.multi.word(), "on");
  EXPECT_EQ(s.stream.word(), "off");
  EXPECT_EQ(s.recDuration, 0u);
  EXPECT_EQ(s.recFile, "C:\\Gravacoes\\sala01.mp4");
  EXPECT_EQ(s.streamChannels, (Channels{{1, false}, {2, false}}));
  // Program and preview are the titles of the inputs numbered by active 1 and preview 2. The
  // preset keeps only the file name after the last backslash.
  EXPECT_EQ(s.program, "CAM A · Palco");
  EXPECT_EQ(s.previewInput, "CAM B · Plateia");
  EXPECT_EQ(s.preset, "Sala01.vmix");
  EXPECT_EQ(s.inputsCount, 4u);
  EXPECT_EQ(s.masterVolume, 100.0);
  EXPECT_EQ(s.audioL, 0.4375);
  EXPECT_EQ(s.audioR, 0.25);
  EXPECT_EQ(s.audioMuted, false);
  EXPECT_EQ(s.srtDetail, (std::vector<records::SrtRt>{
                             row("SRT Remoto", "on", "entrada 3 · SRT · Running"),
                             row("Retorno", "unknown", "entrada não encontrada no vMix"),
                         }));
  // What vMix never tells.
  EXPECT_FALSE(s.fps || s.cpu || s.kbps || s.streamDuration || s.previewImage);
}

TEST(VmixInputsTest, AHandMadeDocumentWithOddAttributes) {
  const std::string document =
      "<vmix><version>27.0</version><edition>HD</edition><preset>D:/Shows/Final/Show.vmix</preset><inputs>"
      "<input number=\"3\" type=\"Colour\" title=\"4\" state=\"paused\">a</input>"
      "<input number=\"4\" type=\"SRT\" title=\"SRT Palco\" state=\"RUNNING\">b</input>"
      "<input number=\"7\" type=\"Capture\" title=\"3\" state=\"\">c</input>"
      "</inputs><active>9</active><preview>4</preview>"
      "<recording duration=\" 12.9 \" filename2=\"E:\\b.mp4\" filename1=\"D:\\a.mp4\">True</recording>"
      "<streaming channel2=\"True\" channel1=\"false\" channel+3=\"1\" channel256=\"True\" "
      "channel-1=\"True\" "
      "channel=\"True\" channelX=\"True\" channel4=\"talvez\" channel0=\" 0 \" "
      "channel+=\"True\">True</streaming>"
      "<multiCorder>False</multiCorder></vmix>";
  // The expected rows show that names are trimmed and matched without regard to case, and that
  // empty or blank names give no row, so eight names yield six rows. Inputs are scanned in
  // document order, and the first whose title or number equals the name wins.
  const records::Sample s = check_vmix_inputs(
      read_of(document), {"  SRT Palco ", "srt palco", "3", "4", "7", "", " \t", "Ausente"});
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(s.rec.word(), "on");
  EXPECT_EQ(s.multi.word(), "off");
  EXPECT_EQ(s.stream.word(), "on");
  // " 12.9 " is trimmed and truncated to 12. filename1 is taken even though filename2 is written
  // first.
  EXPECT_EQ(s.recDuration, 12u);
  EXPECT_EQ(s.recFile, "D:\\a.mp4");
  // Only "channel" followed by a number from 0 to 255, with an optional plus sign, is kept.
  // channel4's value "talvez" is not a flag and drops out, while " 0 " reads as false. The test
  // expects the pairs in number order.
  EXPECT_EQ(s.streamChannels, (Channels{{0, false}, {1, false}, {2, true}, {3, true}}));
  EXPECT_FALSE(s.program) << "no input has the active number";
  EXPECT_EQ(s.previewInput, "SRT Palco");
  EXPECT_EQ(s.preset, "Show.vmix");
  EXPECT_EQ(s.inputsCount, 3u);
  EXPECT_FALSE(s.masterVolume || s.audioL || s.audioR || s.audioMuted) << "no master bus";
  EXPECT_EQ(s.srtDetail, (std::vector<records::SrtRt>{
                             row("SRT Palco", "on", "entrada 4 · SRT · RUNNING"),
                             row("srt palco", "on", "entrada 4 · SRT · RUNNING"),
                             // Number 3 is the first input: matched by its number.
                             row("3", "off", "entrada 3 · Colour · paused"),
                             // The first input's title is "4": it wins over input number 4.
                             row("4", "off", "entrada 3 · Colour · paused"),
                             row("7", "off", "entrada 7 · Capture · "),
                             row("Ausente", "unknown", "entrada não encontrada no vMix"),
                         }));
}

TEST(VmixInputsTest, AFailedReadCarriesItsTextAndNothingElse) {
  // A failed read gives a sample equal to a default one except for software and the error text.
  // The requested name therefore yields no row.
  const records::Sample s = check_vmix_inputs(
      sources::VmixError{sources::VmixErrorKind::kOther, "tempo esgotado (sem resposta)"}, {"SRT Remoto"});
  records::Sample expected;
  expected.software = "vMix";
  expected.error = "tempo esgotado (sem resposta)";
  EXPECT_EQ(s, expected);
}

TEST(VmixInputsTest, RecordingDurationAndFile) {
  // Durations too large for the type, or infinite, saturate to kMax.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    sources::XmlAttributes attrs;
    std::optional<std::uint64_t> duration;
    std::optional<std::string> file;
  };
  // Fractions are truncated, blanks and one plus sign are accepted, and negatives and NaN clamp to
  // 0. Other text, a double sign, a unit, an empty value or a differently cased name give nothing.
  // A plain filename attribute beats filename1 and keeps its blank. A blank filename1 gives
  // nothing, even when filename2 is present.
  const Case cases[] = {
      {{{"duration", "12.9"}}, 12, std::nullopt},
      {{{"duration", " 42 "}}, 42, std::nullopt},
      {{{"duration", "+7"}}, 7, std::nullopt},
      {{{"duration", "-5"}}, 0, std::nullopt},
      {{{"duration", "NaN"}}, 0, std::nullopt},
      {{{"duration", "1e30"}}, kMax, std::nullopt},
      {{{"duration", "1e999"}}, kMax, std::nullopt},
      {{{"duration", "inf"}}, kMax, std::nullopt},
      {{{"duration", "doze"}}, std::nullopt, std::nullopt},
      {{{"duration", "++1"}}, std::nullopt, std::nullopt},
      {{{"duration", "12s"}}, std::nullopt, std::nullopt},
      {{{"duration", ""}}, std::nullopt, std::nullopt},
      {{{"Duration", "5"}}, std::nullopt, std::nullopt},
      {{{"filename2", "E:\\b.mp4"}, {"filename1", "D:\\a.mp4"}}, std::nullopt, "D:\\a.mp4"},
      {{{"filename1", "  "}, {"filename2", "E:\\b.mp4"}}, std::nullopt, std::nullopt},
      {{{"filename", " F:\\c.mp4"}, {"filename1", "D:\\a.mp4"}}, std::nullopt, " F:\\c.mp4"},
      {{{"filenameX", "Z"}, {"filename1", "D:\\a.mp4"}}, std::nullopt, "D:\\a.mp4"},
      {{{"afilename", "x"}, {"Filename1", "y"}}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // XmlAttributes is ordered by key, so the trace shows the smallest name, which is not always
    // the first one written.
    SCOPED_TRACE(c.attrs.begin()->first + "=" + c.attrs.begin()->second);
    sources::VmixState state;
    state.recordingAttrs = c.attrs;
    const records::Sample s = check_vmix_inputs(state, {});
    EXPECT_EQ(s.recDuration, c.duration);
    EXPECT_EQ(s.recFile, c.file);
  }
}

TEST(VmixInputsTest, PresetFileName) {
  // Either slash separates the parts. A path ending in a separator, a bare drive, "/", "..\\.." or
  // an empty string has no file name.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"C:\\Eventos\\Sala01.vmix", "Sala01.vmix"},
      {"D:/Shows/x.vmix", "x.vmix"},
      {"C:\\a/b\\c d.vmix", "c d.vmix"},
      {"Sala.vmix", "Sala.vmix"},
      {"C:\\Eventos\\", std::nullopt},
      {"C:", std::nullopt},
      {"/", std::nullopt},
      {"..\\..", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [path, name] : cases) {
    SCOPED_TRACE(path);
    sources::VmixState state;
    state.preset = path;
    EXPECT_EQ(check_vmix_inputs(state, {}).preset, name);
  }
}

TEST(VmixInputsTest, ChannelFlagsAreFoundOneStepAtATime) {
  // channel10's value "x" is not a flag, key is not a channel, and 256 does not fit in a uint8_t,
  // so these three are skipped.
  const sources::XmlAttributes attrs = {{"channel1", "True"}, {"channel10", "x"},  {"channel2", "0"},
                                        {"key", "True"},      {"channel255", "1"}, {"channel256", "1"}};
  // find_vmix_channel_flag moves `at` forward and returns the next accepted pair, or nothing once
  // the range is spent.
  auto at = attrs.cbegin();
  Channels steps;
  while (const auto pair = find_vmix_channel_flag(at, attrs.cend())) steps.push_back(*pair);
  // The map's own order: "channel1" < "channel10" < "channel2" < "channel255".
  EXPECT_EQ(steps, (Channels{{1, true}, {2, false}, {255, true}}));
  EXPECT_EQ(at, attrs.cend());

  // tri_state turns an optional bool into the on, off and unknown words that the sample uses.
  EXPECT_EQ(records::word_of(tri_state(true)), "on");
  EXPECT_EQ(records::word_of(tri_state(false)), "off");
  EXPECT_EQ(records::word_of(tri_state(std::nullopt)), "unknown");
}

}  // namespace
}  // namespace tvm::sources
