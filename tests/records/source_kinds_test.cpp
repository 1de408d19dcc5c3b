// The kinds of production software and the words held as enumerations that
// keep any other text: each row of the kind table, the lookups the central's
// code makes through it, and words outside the set surviving a read and a
// write byte for byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records/config.h"
#include "records/json/json.h"
#include "records/room.h"
#include "records/source_kinds.h"

namespace tvm::records {
namespace {

TEST(SourceKinds, EachRowSaysWhatDiffersForItsKind) {
  struct Case {
    SourceKind kind;
    std::string_view word;
    std::string_view label;
    std::uint16_t port;
    bool readable;
    bool multicorder;
  };
  const Case cases[] = {
      {SourceKind::Vmix, "vmix", "vMix", 8088, true, true},
      {SourceKind::Obs, "obs", "OBS", 4455, true, false},
      {SourceKind::None, "none", "", 8088, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    const SourceKindRow& row = source_kind_row(c.kind);
    EXPECT_EQ(row.kind, c.kind);
    EXPECT_EQ(word_of(row.kind), c.word);
    EXPECT_EQ(row.label, c.label);
    EXPECT_EQ(row.defaultPort, c.port);
    const KeptWord<SourceKind> kind = KeptWord<SourceKind>::from_text(c.word);
    EXPECT_EQ(source_kind_row(kind), &row);
    EXPECT_EQ(is_readable_kind(kind), c.readable);
    EXPECT_EQ(has_multicorder(kind), c.multicorder);
    EXPECT_EQ(readable_kind_of_label(c.label), c.readable ? std::optional(c.kind) : std::nullopt);
    EXPECT_EQ(readable_kind_of_word(c.word), c.readable ? std::optional(c.kind) : std::nullopt);
  }
}

TEST(SourceKinds, WordsOutsideTheSetMatchNoRow) {
  // Bytes compared: neither the case of a word nor a label for a word counts.
  for (const std::string_view text : {"VMIX", "Obs", "ndi", "", "obs "}) {
    SCOPED_TRACE(text);
    const KeptWord<SourceKind> kind = KeptWord<SourceKind>::from_text(text);
    EXPECT_EQ(kind.known(), std::nullopt);
    EXPECT_EQ(kind.word(), text);
    EXPECT_EQ(source_kind_row(kind), nullptr);
    EXPECT_FALSE(is_readable_kind(kind));
    EXPECT_FALSE(has_multicorder(kind));
    EXPECT_FALSE(kind == SourceKind::Vmix || kind == SourceKind::Obs || kind == SourceKind::None);
  }
  EXPECT_EQ(readable_kind_of_label("obs"), std::nullopt);
  EXPECT_EQ(readable_kind_of_label("vmix"), std::nullopt);
  EXPECT_EQ(readable_kind_of_word("OBS"), std::nullopt);
  // A room without software is shown as vMix until its software names itself.
  EXPECT_EQ(shown_kind_row(KeptWord<SourceKind>::from_text("ndi")).kind, SourceKind::Vmix);
  EXPECT_EQ(shown_kind_row(SourceKind::None).kind, SourceKind::Vmix);
  EXPECT_EQ(shown_kind_row(SourceKind::Obs).kind, SourceKind::Obs);
}

TEST(SourceKinds, OnlyAReadSoftwareWithoutMultiCorderDropsTheExpectation) {
  struct Case {
    KeptWord<SourceKind> kind;
    bool multi_after;
  };
  const Case cases[] = {
      {SourceKind::Vmix, true},
      {SourceKind::Obs, false},
      {SourceKind::None, true},
      {KeptWord<SourceKind>::from_text("ndi"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind.word());
    Room room = room_defaults();
    ASSERT_TRUE(room.expect.multi);
    room.kind = c.kind;
    fit_expectations_to_kind(room);
    EXPECT_EQ(room.expect.multi, c.multi_after);
    EXPECT_EQ(room.kind, c.kind);
  }
  Room room = room_defaults();
  set_source_kind(room, SourceKind::Obs);
  EXPECT_EQ(room.kind.word(), "obs");
  EXPECT_FALSE(room.expect.multi);
}

TEST(KeptWords, AWordOutsideTheSetIsWrittenBackAsItCame) {
  const auto room = read_room_json(R"({"kind": "NDI \u00e9", "via": "t\u00fanel"})");
  ASSERT_TRUE(room.ok());
  EXPECT_EQ(room->kind.word(), "NDI \xC3\xA9");
  EXPECT_EQ(room->via.word(), "t\xC3\xBAnel");
  const std::string written = json::write_text(*room);
  EXPECT_NE(written.find("\"NDI \xC3\xA9\""), std::string::npos) << written;
  const auto again = read_room_json(written);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *room);

  Config config = config_defaults();
  config.mode = KeptWord<Mode>::from_text("ensaio");
  const auto read = read_config_json(write_config_json(config));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->mode.word(), "ensaio");
  EXPECT_FALSE(read->mode == Mode::Real || read->mode == Mode::Demo);

  // Two words outside the set are equal only when their texts are.
  EXPECT_EQ(KeptWord<Via>::from_text("x"), KeptWord<Via>::from_text("x"));
  EXPECT_NE(KeptWord<Via>::from_text("x"), KeptWord<Via>::from_text("X"));
  EXPECT_EQ(KeptWord<Via>::from_text("agent"), KeptWord<Via>(Via::Agent));
}

TEST(KeptWords, ANonStringIsRefusedAsATextMemberRefusesIt) {
  const auto text = read_room_json(R"({"kind": 5})");
  ASSERT_FALSE(text.ok());
  const auto as_text = json::read_text<Destination>(R"({"kind": 5})");
  ASSERT_FALSE(as_text.ok());
  // The same message a plain text member gives, at the same place.
  EXPECT_EQ(text.error().text(), as_text.error().text());
}

}  // namespace
}  // namespace tvm::records
