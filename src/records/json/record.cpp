/*
 * Walks a RecordInfo's member table to read, write and build documents for any described record,
 * calling each member's function pointers with the record as void*. The text reader accepts two
 * forms. An object is matched by key, with unknown keys skipped and duplicates refused; an array
 * is matched by position. The document reader applies the same presence rules to a parsed value.
 * The writers follow the writer's order: declaration order, or the byte order of names held in
 * sorted_.
 */
#include "records/json/record.h"

#include <algorithm>
#include <bitset>
#include <cassert>
#include <numeric>

#include "records/json/text_reader.h"
#include "records/json/writer.h"

namespace tvm::records::json {

namespace {
// The bitset records which members were seen. The constructor asserts that a record has at most
// 128 members, so every index fits.
constexpr std::size_t kMaxMembers = 128;
using Seen = std::bitset<kMaxMembers>;
}  // namespace

RecordInfo::RecordInfo(std::string_view name, RecordKind kind, std::initializer_list<MemberInfo> members)
    : name_(name), kind_(kind), members_(members) {
  assert(members_.size() <= kMaxMembers);
  // The error texts are built once. Name "AckReq" with one member gives "struct AckReq" and
  // "struct AckReq with 1 element".
  expected_.assign("struct ").append(name_);
  array_expected_.assign(expected_).append(" with ").append(std::to_string(members_.size()));
  array_expected_.append(members_.size() == 1 ? " element" : " elements");
  sorted_.resize(members_.size());
  std::iota(sorted_.begin(), sorted_.end(), 0);
  std::sort(sorted_.begin(), sorted_.end(),
            [&](std::uint16_t a, std::uint16_t b) { return members_[a].name < members_[b].name; });
}

int RecordInfo::find(std::string_view key, std::size_t hint) const {
  const std::size_t n = members_.size();
  // The search wraps around. Members a, b, c with hint 2 and key "a" check c, then a, and give 0.
  // A hint of n, just past the last member, restarts at 0.
  if (hint >= n) hint = 0;
  for (std::size_t k = hint; k < n; ++k) {
    if (members_[k].name == key) return static_cast<int>(k);
  }
  for (std::size_t k = 0; k < hint; ++k) {
    if (members_[k].name == key) return static_cast<int>(k);
  }
  return -1;
}

namespace {

void read_members_seq(TextReader& r, void* record, const RecordInfo& info) {
  bool first = true;
  bool ended = false;
  const auto& members = info.members();
  for (std::size_t k = 0; k < members.size(); ++k) {
    const MemberInfo& m = members[k];
    if (!ended && r.next_element(first)) {
      r.push_index(k);
      m.read_text(r, record);
      r.pop();
    } else {
      ended = true;
      // Once one element is missing, no more elements are read, and every later member that is not
      // Default fails. Three members, the array [true] and a Required second member give "invalid
      // length 1, expected struct X with 3 elements".
      if (m.presence != Presence::Default) r.fail_data(invalid_length(k, info.array_expected()));
    }
  }
}

void read_members_map(TextReader& r, void* record, const RecordInfo& info) {
  Seen seen;
  bool first = true;
  std::string key;
  std::size_t hint = 0;
  const auto& members = info.members();
  while (r.next_key(first, key)) {
    int idx = info.find(key, hint);
    if (idx >= 0) {
      const MemberInfo& m = members[static_cast<std::size_t>(idx)];
      if (seen[static_cast<std::size_t>(idx)]) r.fail_data(duplicate_field(m.name));
      seen.set(static_cast<std::size_t>(idx));
      hint = static_cast<std::size_t>(idx) + 1;
      r.object_colon();
      r.push_key(m.name);
      m.read_text(r, record);
      r.pop();
    } else {
      r.object_colon();
      // The unknown key goes on the path, so an error inside the skipped value names it.
      r.push_key(key);
      r.skip_value();
      r.pop();
    }
  }
  for (std::size_t k = 0; k < members.size(); ++k) {
    if (!seen[k] && members[k].presence == Presence::Required) r.fail_data(missing_field(members[k].name));
  }
}

}  // namespace

void read_record(TextReader& r, void* record, const RecordInfo& info) {
  int c = r.skip_ws();
  if (c < 0) r.fail_peek(Syntax::EofWhileParsingValue);
  if (c == '[') {
    r.enter();
    r.eat();
    try {
      read_members_seq(r, record, info);
    } catch (ReadFailure& f) {
      r.leave();
      // Depth is restored first. The position is then taken after any closing bracket, or comma
      // and white space, has been consumed.
      r.fix_after_seq(f);
      throw;
    }
    r.leave();
    // Elements past the last member are never read. end_seq refuses them as a syntax error, unlike
    // the document reader, which reports invalid length.
    r.end_seq();
  } else if (c == '{') {
    r.enter();
    r.eat();
    try {
      read_members_map(r, record, info);
    } catch (ReadFailure& f) {
      r.leave();
      r.fix_after_map(f);
      throw;
    }
    r.leave();
    r.end_map();
  } else {
    r.fail_invalid_type(info.expected());
  }
}

void read_record(const Document& doc, void* record, const RecordInfo& info) {
  const auto& members = info.members();
  if (doc.is_object()) {
    Seen seen;
    for (const auto& [key, value] : doc.items()) {
      int idx = info.find(key, 0);
      // Keys of a parsed object are unique, so there is no duplicate check here. Unknown keys are
      // ignored.
      if (idx < 0) continue;
      seen.set(static_cast<std::size_t>(idx));
      members[static_cast<std::size_t>(idx)].read_document(value, record);
    }
    for (std::size_t k = 0; k < members.size(); ++k) {
      if (!seen[k] && members[k].presence == Presence::Required)
        fail_document(missing_field(members[k].name));
    }
    return;
  }
  if (doc.is_array()) {
    const std::size_t n = doc.size();
    for (std::size_t k = 0; k < members.size(); ++k) {
      if (k < n) {
        members[k].read_document(doc[k], record);
      } else if (members[k].presence != Presence::Default) {
        fail_document(invalid_length(k, info.array_expected()));
      }
    }
    // This is checked after the members are read, so a member's own error comes first. Two members
    // and [1,2,3] give "invalid length 3, expected fewer elements in array".
    if (n > members.size()) fail_document(invalid_length(n, "fewer elements in array"));
    return;
  }
  fail_document(invalid_type(unexpected_of(doc), info.expected()));
}

void write_record(Writer& w, const void* record, const RecordInfo& info) {
  const auto& members = info.members();
  w.begin_object();
  if (w.order() == Order::Declaration) {
    for (const auto& m : members) {
      w.key(m.name);
      m.write(w, record);
    }
  } else {
    for (std::uint16_t k : info.sorted()) {
      w.key(members[k].name);
      members[k].write(w, record);
    }
  }
  w.end_object();
}

void write_record(Writer& w, const void* record, const RecordInfo& info, const ComputedMember& extra) {
  const auto& members = info.members();
  const auto write_extra = [&] {
    w.key(extra.name);
    extra.write(w, extra.context);
  };
  w.begin_object();
  if (w.order() == Order::Declaration) {
    for (const auto& m : members) {
      w.key(m.name);
      m.write(w, record);
    }
    write_extra();
  } else {
    bool extra_written = false;
    for (std::uint16_t k : info.sorted()) {
      // The extra member goes before the first member whose name is greater. Members a and c with
      // extra b are written as a, b, c. When no member name is greater, the extra goes last.
      if (!extra_written && extra.name < members[k].name) {
        write_extra();
        extra_written = true;
      }
      w.key(members[k].name);
      members[k].write(w, record);
    }
    if (!extra_written) write_extra();
  }
  w.end_object();
}

void record_to_document(Document& out, const void* record, const RecordInfo& info) {
  out = Document::object();
  for (const auto& m : info.members()) {
    // operator[] adds the member by name to the fresh object, which keeps its members in name
    // order whatever order they are added in.
    m.to_document(out[std::string(m.name)], record);
  }
}

}  // namespace tvm::records::json
