#pragma once
// What differs between the kinds of production software a room can run: one
// row per SourceKind. A new kind is its enumerator and word (records/domain.h),
// one new row here, and one row of functions (its reader and its connection
// test) in sources/source_drivers.cpp, the code that talks to the software;
// both tables are held to the enumerators by a static_assert.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>

#include "records/domain.h"

namespace tvm::records {

struct Room;

struct SourceKindRow {
  SourceKind kind;
  // The software's name as its readings report it; empty for no software.
  std::string_view label;
  // The port of its control interface; a room without software keeps the
  // room's default port.
  std::uint16_t defaultPort;
  // The central reads this software itself: polled, tested and named by agents.
  bool readable;
  // Only vMix records through a MultiCorder; a room of any other kind is never
  // held to one.
  bool hasMultiCorder;
  // The version a demonstration room of this kind reports.
  std::string_view demoVersion;
};

inline constexpr SourceKindRow kSourceKinds[] = {
    {SourceKind::Vmix, "vMix", 8088, true, true, "28.0.0.42"},
    {SourceKind::Obs, "OBS", 4455, true, false, "31.0.2"},
    {SourceKind::None, "", 8088, false, false, ""},
};

static_assert(
    [] {
      std::size_t index = 0;
      for (const SourceKindRow& row : kSourceKinds) {
        if (static_cast<std::size_t>(row.kind) != index++) return false;
      }
      return index == std::size(json::Words<SourceKind>::kWords);
    }(),
    "one row per SourceKind, in the order of the enumerators");

constexpr const SourceKindRow& source_kind_row(SourceKind kind) {
  return kSourceKinds[static_cast<std::size_t>(kind)];
}

// The row of a kind word; nothing for a word outside the set.
constexpr const SourceKindRow* source_kind_row(const KeptWord<SourceKind>& kind) {
  const std::optional<SourceKind> known = kind.known();
  return known ? &source_kind_row(*known) : nullptr;
}

// The central reads the room's software itself (vMix or OBS).
bool is_readable_kind(const KeptWord<SourceKind>& kind);
// The room's software records through a MultiCorder (vMix).
bool has_multicorder(const KeptWord<SourceKind>& kind);

// The row a room is shown as before its software names itself: an OBS room as
// OBS, every other as vMix.
const SourceKindRow& shown_kind_row(const KeptWord<SourceKind>& kind);

// The readable kind whose software reports itself by `label` ("vMix", "OBS").
std::optional<SourceKind> readable_kind_of_label(std::string_view label);
// The readable kind named by `word` ("vmix", "obs").
std::optional<SourceKind> readable_kind_of_word(std::string_view word);

// A room whose software is read but has no MultiCorder (OBS) stops expecting
// one, which would otherwise raise a condition forever.
void fit_expectations_to_kind(Room& room);
// Sets the room's kind and fits its expectations to it.
void set_source_kind(Room& room, SourceKind kind);

}  // namespace tvm::records
