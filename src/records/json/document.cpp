/*
 * Links the parsed JSON value type to the text reader and writer. It looks up members and turns a
 * value into the Unexpected or Number form that the codecs' error texts and integer fitting use.
 * It builds a value recursively from TextReader input and writes a value back through Writer.
 * parse_document wraps the recursive reader, and it and the codecs pass failures on as a
 * ReadFailure carrying a ReadError.
 */
#include "records/json/document.h"

#include "records/json/text_reader.h"

namespace tvm::records::json {

// Returns null both when the value is not an object and when the key is absent, so a caller cannot
// tell these two cases apart.
const Document* find_member(const Document& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

// Line, column and path are left zero or empty because a parsed value has no text position. Errors
// from the document readers therefore carry no location.
void fail_document(std::string message) {
  throw ReadFailure(ReadError{std::move(message), ErrorClass::Data, 0, 0, {}});
}

// A non-negative value stored as a signed integer is reported as unsigned, the same way number_of
// classifies it. For example, 7 yields the same message whichever storage kind holds it.
Unexpected unexpected_of(const Document& doc) {
  switch (doc.type()) {
    case Document::value_t::null:
      return Unexpected::null();
    case Document::value_t::boolean:
      return Unexpected::boolean(doc.get<bool>());
    case Document::value_t::number_unsigned:
      return Unexpected::unsigned_int(doc.get<std::uint64_t>());
    case Document::value_t::number_integer: {
      auto i = doc.get<std::int64_t>();
      return i >= 0 ? Unexpected::unsigned_int(static_cast<std::uint64_t>(i)) : Unexpected::signed_int(i);
    }
    case Document::value_t::number_float:
      return Unexpected::floating(doc.get<double>());
    case Document::value_t::string:
      return Unexpected::string(doc.get_ref<const std::string&>());
    case Document::value_t::array:
      return Unexpected::sequence();
    case Document::value_t::object:
      return Unexpected::map();
    default:
      return Unexpected::null();
  }
}

// Precondition: doc is a number, because the default branch reads any other type as a double. The
// codecs check is_number first. For example, -3 gives I64, and 300 gives U64, which fit_integer
// then rejects for u8 as an invalid value. wide is never set here, so a float is rejected for an
// integer member as an invalid type.
Number number_of(const Document& doc) {
  Number n;
  switch (doc.type()) {
    case Document::value_t::number_unsigned:
      n.kind = Number::Kind::U64;
      n.u = doc.get<std::uint64_t>();
      break;
    case Document::value_t::number_integer: {
      auto i = doc.get<std::int64_t>();
      if (i >= 0) {
        n.kind = Number::Kind::U64;
        n.u = static_cast<std::uint64_t>(i);
      } else {
        n.kind = Number::Kind::I64;
        n.i = i;
      }
      break;
    }
    default:
      n.kind = Number::Kind::F64;
      n.f = doc.get<double>();
  }
  return n;
}

// Dispatches on the first non-space character and recurses into arrays and objects, with each
// nested level bracketed by enter and leave.
void read_document_value(TextReader& r, Document& out) {
  int c = r.skip_ws();
  switch (c) {
    case -1:
      r.fail_peek(Syntax::EofWhileParsingValue);
    case 'n':
      r.eat();
      r.parse_ident("ull");
      out = nullptr;
      return;
    case 't':
      r.eat();
      r.parse_ident("rue");
      out = true;
      return;
    case 'f':
      r.eat();
      r.parse_ident("alse");
      out = false;
      return;
    case '"': {
      r.eat();
      std::string s;
      r.parse_string(s);
      out = std::move(s);
      return;
    }
    case '[': {
      r.enter();
      r.eat();
      out = Document::array();
      bool first = true;
      // Each element is appended as null and then filled in place, so a nested value is built
      // directly in the array.
      while (r.next_element(first)) {
        out.push_back(nullptr);
        read_document_value(r, out.back());
      }
      r.leave();
      r.end_seq();
      return;
    }
    case '{': {
      r.enter();
      r.eat();
      out = Document::object();
      bool first = true;
      std::string key;
      while (r.next_key(first, key)) {
        r.object_colon();
        Document value;
        read_document_value(r, value);
        out[key] = std::move(value);  // the last occurrence wins
      }
      r.leave();
      r.end_map();
      return;
    }
    default:
      break;
  }
  // Number starts are handled after the switch because '-' and the digits have no case labels. The
  // minus sign is consumed here, and parse_integer is told the sign and decides the kind.
  if (c == '-' || (c >= '0' && c <= '9')) {
    bool positive = c != '-';
    if (!positive) r.eat();
    Number n = r.parse_integer(positive);
    switch (n.kind) {
      case Number::Kind::U64:
        out = n.u;
        break;
      case Number::Kind::I64:
        out = n.i;
        break;
      case Number::Kind::F64:
        out = n.f;
        break;
    }
    return;
  }
  r.fail_peek(Syntax::ExpectedSomeValue);
}

// end_document runs only after a complete value, so content after the value is also reported. On
// failure the partly built document is dropped and only the error is returned.
ReadResult<Document> parse_document(std::string_view text) {
  TextReader r(text);
  Document doc;
  try {
    read_document_value(r, doc);
    r.end_document();
  } catch (ReadFailure& f) {
    return std::move(f.error);
  }
  return doc;
}

// Null, and any type with no case of its own, is written as null. Object members are passed to the
// writer in the order items() yields them.
void write_document(Writer& w, const Document& doc) {
  switch (doc.type()) {
    case Document::value_t::boolean:
      w.boolean(doc.get<bool>());
      return;
    case Document::value_t::number_unsigned:
      w.u64(doc.get<std::uint64_t>());
      return;
    case Document::value_t::number_integer:
      w.i64(doc.get<std::int64_t>());
      return;
    case Document::value_t::number_float:
      w.f64(doc.get<double>());
      return;
    case Document::value_t::string:
      w.string(doc.get_ref<const std::string&>());
      return;
    case Document::value_t::array:
      w.begin_array();
      for (const auto& e : doc) {
        w.element();
        write_document(w, e);
      }
      w.end_array();
      return;
    case Document::value_t::object:
      w.begin_object();
      for (const auto& [k, v] : doc.items()) {
        w.key(k);
        write_document(w, v);
      }
      w.end_object();
      return;
    default:
      w.null();
  }
}

// The writer is created with byte order for object members, whatever order the document holds them
// in.
std::string write_document(const Document& doc, Layout layout) {
  std::string out;
  Writer w(out, layout, Order::ByteOrder);
  write_document(w, doc);
  return out;
}

}  // namespace tvm::records::json
