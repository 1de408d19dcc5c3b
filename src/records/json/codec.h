#pragma once
// Codecs: how one member type is read from text and from a parsed document,
// written, and named in errors ("a string", "u16", "struct Room", ...).
// Records, lists, pairs and optional members compose from these.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "records/json/document.h"
#include "records/json/record.h"
#include "records/json/text_reader.h"
#include "records/json/writer.h"

namespace tvm::records::json {

template <class T, class Enable = void>
struct Codec;

// ---- integers --------------------------------------------------------------

// Fits a number read from JSON into an integer member, or names why not.
template <class I>
bool fit_integer(const Number& n, I& out, std::string& error, std::string_view expected) {
  switch (n.kind) {
    case Number::Kind::U64:
      if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
        out = static_cast<I>(n.u);
        return true;
      }
      error = invalid_value(Unexpected::unsigned_int(n.u), expected);
      return false;
    case Number::Kind::I64:
      if (std::is_signed_v<I> && n.i >= static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
        out = static_cast<I>(n.i);
        return true;
      }
      error = invalid_value(Unexpected::signed_int(n.i), expected);
      return false;
    case Number::Kind::F64:
      break;
  }
  // An integer beyond 64 bits is out of every width's range, not of the wrong type.
  error = n.wide.empty() ? invalid_type(n.unexpected(), expected) : invalid_value(n.unexpected(), expected);
  return false;
}

template <class I, const char* Name>
struct IntegerCodec {
  static std::string_view expected() { return Name; }
  static void read(TextReader& r, I& v) {
    Number n = r.read_number(Name);
    std::string error;
    if (!fit_integer(n, v, error, Name)) r.fail_data_here(std::move(error));
  }
  static void read(const Document& d, I& v) {
    if (!d.is_number()) fail_document(invalid_type(unexpected_of(d), Name));
    std::string error;
    if (!fit_integer(number_of(d), v, error, Name)) fail_document(std::move(error));
  }
  static void write(Writer& w, I v) {
    if constexpr (std::is_signed_v<I>) {
      w.i64(v);
    } else {
      w.u64(v);
    }
  }
  static Document to_document(I v) { return Document(v); }
};

inline constexpr char kU8[] = "u8";
inline constexpr char kU16[] = "u16";
inline constexpr char kU32[] = "u32";
inline constexpr char kU64[] = "u64";
inline constexpr char kI32[] = "i32";
inline constexpr char kI64[] = "i64";
inline constexpr char kUsize[] = "usize";

template <>
struct Codec<std::uint8_t> : IntegerCodec<std::uint8_t, kU8> {};
template <>
struct Codec<std::uint16_t> : IntegerCodec<std::uint16_t, kU16> {};
template <>
struct Codec<std::uint32_t> : IntegerCodec<std::uint32_t, kU32> {};
template <>
struct Codec<std::uint64_t> : IntegerCodec<std::uint64_t, kU64> {};
template <>
struct Codec<std::int32_t> : IntegerCodec<std::int32_t, kI32> {};
template <>
struct Codec<std::int64_t> : IntegerCodec<std::int64_t, kI64> {};
// A count or size member: same values as u64, named "usize" in errors.
struct UsizeCodec : IntegerCodec<std::uint64_t, kUsize> {};

// ---- floats ----------------------------------------------------------------

template <>
struct Codec<double> {
  static std::string_view expected() { return "f64"; }
  static double from(const Number& n) {
    switch (n.kind) {
      case Number::Kind::U64:
        return static_cast<double>(n.u);
      case Number::Kind::I64:
        return static_cast<double>(n.i);
      case Number::Kind::F64:
        break;
    }
    return n.f;
  }
  static void read(TextReader& r, double& v) { v = from(r.read_number("f64")); }
  static void read(const Document& d, double& v) {
    if (!d.is_number()) fail_document(invalid_type(unexpected_of(d), "f64"));
    v = from(number_of(d));
  }
  static void write(Writer& w, double v) { w.f64(v); }
  static Document to_document(double v) { return std::isfinite(v) ? Document(v) : Document(nullptr); }
};

// A float member that refuses null: a value that is not finite is written as
// 0.0, so that what we send can always be read back by the peer.
struct FiniteF64Codec : Codec<double> {
  static void write(Writer& w, double v) { w.f64(std::isfinite(v) ? v : 0.0); }
  static Document to_document(double v) { return Document(std::isfinite(v) ? v : 0.0); }
};

// ---- booleans and texts ----------------------------------------------------

template <>
struct Codec<bool> {
  static std::string_view expected() { return "a boolean"; }
  static void read(TextReader& r, bool& v) { v = r.read_bool(); }
  static void read(const Document& d, bool& v) {
    if (!d.is_boolean()) fail_document(invalid_type(unexpected_of(d), "a boolean"));
    v = d.get<bool>();
  }
  static void write(Writer& w, bool v) { w.boolean(v); }
  static Document to_document(bool v) { return Document(v); }
};

template <>
struct Codec<std::string> {
  static std::string_view expected() { return "a string"; }
  static void read(TextReader& r, std::string& v) { r.read_string(v); }
  static void read(const Document& d, std::string& v) {
    if (!d.is_string()) fail_document(invalid_type(unexpected_of(d), "a string"));
    v = d.get_ref<const std::string&>();
  }
  static void write(Writer& w, const std::string& v) { w.string(v); }
  static Document to_document(const std::string& v) { return Document(v); }
};

// Any JSON value, kept as a document.
template <>
struct Codec<Document> {
  static std::string_view expected() { return "any valid JSON value"; }
  static void read(TextReader& r, Document& v) { read_document_value(r, v); }
  static void read(const Document& d, Document& v) { v = d; }
  static void write(Writer& w, const Document& v) { write_document(w, v); }
  static Document to_document(const Document& v) { return v; }
};

// ---- word enumerations -----------------------------------------------------

// An enumeration written as one of a fixed set of words. Specialise Words<E>
// with `kWords`, the words in the order of the enumerators, which count from 0.
template <class E>
struct Words;

template <class E>
concept WordEnum = std::is_enum_v<E> && requires {
  Words<E>::kWords;
};

template <WordEnum E>
constexpr std::string_view word_of(E value) {
  return Words<E>::kWords[static_cast<std::size_t>(value)];
}

// The value whose word is exactly `text` (bytes compared, no case folding).
template <WordEnum E>
constexpr std::optional<E> parse_word(std::string_view text) {
  std::size_t index = 0;
  for (std::string_view word : Words<E>::kWords) {
    if (word == text) return static_cast<E>(index);
    ++index;
  }
  return std::nullopt;
}

// Read from and written as a JSON string; a string that is none of the words
// is an invalid value naming them all. Anything else is refused as a text
// member refuses it, so the members keep their error texts.
template <WordEnum E>
struct Codec<E> {
  static std::string_view expected() { return "a string"; }
  static const std::string& one_of() {
    static const std::string kText = [] {
      std::string out = "one of ";
      for (std::string_view word : Words<E>::kWords) {
        if (out.size() > 7) out += ", ";
        out.append("`").append(word).append("`");
      }
      return out;
    }();
    return kText;
  }
  static void read(TextReader& r, E& v) {
    std::string text;
    r.read_string(text);
    const auto parsed = parse_word<E>(text);
    if (!parsed) r.fail_data_here(invalid_value(Unexpected::string(text), one_of()));
    v = *parsed;
  }
  static void read(const Document& d, E& v) {
    if (!d.is_string()) fail_document(invalid_type(unexpected_of(d), "a string"));
    const auto& text = d.get_ref<const std::string&>();
    const auto parsed = parse_word<E>(text);
    if (!parsed) fail_document(invalid_value(Unexpected::string(text), one_of()));
    v = *parsed;
  }
  static void write(Writer& w, E v) { w.string(word_of(v)); }
  static Document to_document(E v) { return Document(std::string(word_of(v))); }
};

// A member of a fixed set of words that keeps any other text it is given:
// a known word holds its enumerator, anything else is kept as it arrived and
// written back unchanged. Code compares it with the enumerators only; a word
// outside the set equals none of them.
template <WordEnum E>
class KeptWord {
 public:
  constexpr KeptWord() = default;  // the first enumerator
  // Implicit, so that `room.kind = SourceKind::Obs` reads as an assignment.
  constexpr KeptWord(E value) : value_(value) {}  // NOLINT(google-explicit-constructor)

  static KeptWord from_text(std::string_view text) {
    KeptWord out;
    out.value_ = parse_word<E>(text);
    if (!out.value_) out.other_ = std::string(text);
    return out;
  }

  // The enumerator, or nothing for a word outside the set.
  constexpr std::optional<E> known() const { return value_; }
  // The word as read and written.
  std::string_view word() const { return value_ ? word_of(*value_) : std::string_view(other_); }

  constexpr bool operator==(E value) const { return value_ == value; }
  bool operator==(const KeptWord&) const = default;

 private:
  std::optional<E> value_ = E{};
  std::string other_;  // only for a word outside the set
};

// Read from and written as a JSON string, with the error texts of a text member.
template <WordEnum E>
struct Codec<KeptWord<E>> {
  static std::string_view expected() { return "a string"; }
  static void read(TextReader& r, KeptWord<E>& v) {
    std::string text;
    r.read_string(text);
    v = KeptWord<E>::from_text(text);
  }
  static void read(const Document& d, KeptWord<E>& v) {
    if (!d.is_string()) fail_document(invalid_type(unexpected_of(d), "a string"));
    v = KeptWord<E>::from_text(d.get_ref<const std::string&>());
  }
  static void write(Writer& w, const KeptWord<E>& v) { w.string(v.word()); }
  static Document to_document(const KeptWord<E>& v) { return Document(std::string(v.word())); }
};

// ---- composites ------------------------------------------------------------

// null reads as nothing; anything else as the value.
template <class T, class C = Codec<T>>
struct OptionalCodec {
  static std::string_view expected() { return C::expected(); }
  static void read(TextReader& r, std::optional<T>& v) {
    if (r.read_null()) {
      v.reset();
      return;
    }
    v.emplace();
    C::read(r, *v);
  }
  static void read(const Document& d, std::optional<T>& v) {
    if (d.is_null()) {
      v.reset();
      return;
    }
    v.emplace();
    C::read(d, *v);
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) {
      C::write(w, *v);
    } else {
      w.null();
    }
  }
  static Document to_document(const std::optional<T>& v) {
    return v ? C::to_document(*v) : Document(nullptr);
  }
};
template <class T>
struct Codec<std::optional<T>> : OptionalCodec<T> {};

template <class T, class C = Codec<T>>
struct ListCodec {
  static std::string_view expected() { return "a sequence"; }
  static void read(TextReader& r, std::vector<T>& v) {
    int c = r.skip_ws();
    if (c < 0) r.fail_peek(Syntax::EofWhileParsingValue);
    if (c != '[') r.fail_invalid_type("a sequence");
    r.enter();
    r.eat();
    v.clear();
    bool first = true;
    std::size_t index = 0;
    while (r.next_element(first)) {
      r.push_index(index++);
      C::read(r, v.emplace_back());
      r.pop();
    }
    r.leave();
    r.end_seq();
  }
  static void read(const Document& d, std::vector<T>& v) {
    if (!d.is_array()) fail_document(invalid_type(unexpected_of(d), "a sequence"));
    v.clear();
    v.reserve(d.size());
    for (const auto& e : d) C::read(e, v.emplace_back());
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& e : v) {
      w.element();
      C::write(w, e);
    }
    w.end_array();
  }
  static Document to_document(const std::vector<T>& v) {
    Document out = Document::array();
    for (const auto& e : v) out.push_back(C::to_document(e));
    return out;
  }
};
template <class T>
struct Codec<std::vector<T>> : ListCodec<T> {};

template <class A, class B>
struct Codec<std::pair<A, B>> {
  static std::string_view expected() { return "a tuple of size 2"; }
  static void read(TextReader& r, std::pair<A, B>& v) {
    int c = r.skip_ws();
    if (c < 0) r.fail_peek(Syntax::EofWhileParsingValue);
    if (c != '[') r.fail_invalid_type("a tuple of size 2");
    r.enter();
    r.eat();
    try {
      bool first = true;
      if (!r.next_element(first)) r.fail_data(invalid_length(0, "a tuple of size 2"));
      r.push_index(0);
      Codec<A>::read(r, v.first);
      r.pop();
      if (!r.next_element(first)) r.fail_data(invalid_length(1, "a tuple of size 2"));
      r.push_index(1);
      Codec<B>::read(r, v.second);
      r.pop();
    } catch (ReadFailure& f) {
      r.leave();
      r.fix_after_seq(f);
      throw;
    }
    r.leave();
    r.end_seq();
  }
  static void read(const Document& d, std::pair<A, B>& v) {
    if (!d.is_array()) fail_document(invalid_type(unexpected_of(d), "a tuple of size 2"));
    if (d.size() < 1) fail_document(invalid_length(0, "a tuple of size 2"));
    Codec<A>::read(d[0], v.first);
    if (d.size() < 2) fail_document(invalid_length(1, "a tuple of size 2"));
    Codec<B>::read(d[1], v.second);
    if (d.size() > 2) fail_document(invalid_length(d.size(), "fewer elements in array"));
  }
  static void write(Writer& w, const std::pair<A, B>& v) {
    w.begin_array();
    w.element();
    Codec<A>::write(w, v.first);
    w.element();
    Codec<B>::write(w, v.second);
    w.end_array();
  }
  static Document to_document(const std::pair<A, B>& v) {
    return Document::array({Codec<A>::to_document(v.first), Codec<B>::to_document(v.second)});
  }
};

// A described record; a nested record starts from its own defaults.
template <Described T>
struct Codec<T> {
  static const RecordInfo& info() { return RecordDescription<T>::info(); }
  static std::string_view expected() { return info().expected(); }
  static void read(TextReader& r, T& v) {
    v = T{};
    read_record(r, &v, info());
  }
  static void read(const Document& d, T& v) {
    v = T{};
    read_record(d, &v, info());
  }
  static void write(Writer& w, const T& v) { write_record(w, &v, info()); }
  static Document to_document(const T& v) {
    Document out;
    record_to_document(out, &v, info());
    return out;
  }
};

// A described record written with one member computed by `write_member`
// (called with the writer, positioned after the member's key).
template <Described T, class F>
void write_with_member(Writer& w, const T& v, std::string_view name, const F& write_member) {
  const ComputedMember extra{
      name, [](Writer& out, const void* context) { (*static_cast<const F*>(context))(out); }, &write_member};
  write_record(w, &v, RecordDescription<T>::info(), extra);
}

// ---- members ---------------------------------------------------------------

template <class M>
struct MemberPointer;
template <class R, class T>
struct MemberPointer<T R::*> {
  using Record = R;
  using Type = T;
};

// One row of a record description: `member<&Room::port>("port")`, with the
// codec of the member's type unless another is named.
template <auto Ptr, class C = Codec<typename MemberPointer<decltype(Ptr)>::Type>>
MemberInfo member(std::string_view name, Presence presence = Presence::Default) {
  using R = typename MemberPointer<decltype(Ptr)>::Record;
  return MemberInfo{
      name,
      presence,
      [](TextReader& r, void* rec) { C::read(r, static_cast<R*>(rec)->*Ptr); },
      [](const Document& d, void* rec) { C::read(d, static_cast<R*>(rec)->*Ptr); },
      [](Writer& w, const void* rec) { C::write(w, static_cast<const R*>(rec)->*Ptr); },
      [](Document& d, const void* rec) { d = C::to_document(static_cast<const R*>(rec)->*Ptr); },
  };
}

}  // namespace tvm::records::json
