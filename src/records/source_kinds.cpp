/*
 * Answers each per-kind question by looking up the kind's row in kSourceKinds. A stored word
 * outside the known set has no row, so it counts as neither readable nor having a MultiCorder, and
 * it leaves the room's expectations alone. set_source_kind stores the kind and then fits the
 * expectations to it.
 */
#include "records/source_kinds.h"

#include "records/room.h"

namespace tvm::records {

bool is_readable_kind(const KeptWord<SourceKind>& kind) {
  const SourceKindRow* row = source_kind_row(kind);
  return row != nullptr && row->readable;
}

bool has_multicorder(const KeptWord<SourceKind>& kind) {
  const SourceKindRow* row = source_kind_row(kind);
  return row != nullptr && row->hasMultiCorder;
}

// Any kind other than Obs, including None and an unknown word, is shown with the vMix row.
const SourceKindRow& shown_kind_row(const KeptWord<SourceKind>& kind) {
  return source_kind_row(kind == SourceKind::Obs ? SourceKind::Obs : SourceKind::Vmix);
}

std::optional<SourceKind> readable_kind_of_label(std::string_view label) {
  for (const SourceKindRow& row : kSourceKinds) {
    if (row.readable && row.label == label) return row.kind;
  }
  return std::nullopt;
}

std::optional<SourceKind> readable_kind_of_word(std::string_view word) {
  const std::optional<SourceKind> kind = parse_word<SourceKind>(word);
  // Parsing alone would accept "none" as well, so the row's readable flag narrows the result to
  // vMix and OBS.
  if (kind && source_kind_row(*kind).readable) return kind;
  return std::nullopt;
}

void fit_expectations_to_kind(Room& room) {
  const SourceKindRow* row = source_kind_row(room.kind);
  // The flag is only ever cleared here, never set back. A room later switched to vMix keeps multi
  // false until something else sets it.
  if (row != nullptr && row->readable && !row->hasMultiCorder) room.expect.multi = false;
}

void set_source_kind(Room& room, SourceKind kind) {
  room.kind = kind;
  fit_expectations_to_kind(room);
}

}  // namespace tvm::records
