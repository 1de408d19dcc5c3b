/*
 * Reads JSON token by token from the byte span p_, n_ at cursor i_, driven by the record readers.
 * skip_ws looks ahead; next_element, next_key and object_colon walk containers; the read_
 * functions take scalars; skip_value passes over unknown members; end_seq, end_map and
 * end_document close. Every fault is thrown as a ReadFailure, and line and column are computed
 * from a byte index only at that moment. Numbers become a Number: an unsigned or signed 64-bit
 * integer, or a double that may also keep the digits of an integer too wide for 64 bits.
 */
#include "records/json/text_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/utf8.h"

namespace tvm::records::json {

Unexpected Number::unexpected() const {
  switch (kind) {
    case Kind::U64:
      return Unexpected::unsigned_int(u);
    case Kind::I64:
      return Unexpected::signed_int(i);
    case Kind::F64:
      break;
  }
  return wide.empty() ? Unexpected::floating(f) : Unexpected::wide_integer(wide);
}

TextReader::TextReader(std::string_view text, bool track_path, std::size_t start)
    : p_(text.data()), n_(text.size()), i_(std::min(start, text.size())), track_(track_path) {}

TextReader::Position TextReader::position_of(std::size_t index) const {
  std::size_t start = 0;
  std::size_t line = 1;
  for (std::size_t k = 0; k < index; ++k) {
    if (p_[k] == '\n') {
      ++line;
      start = k + 1;
    }
  }
  // Columns count from 1. The reader can stop before the first byte of a line
  // (an empty text, a newline just read): that is column 1, where it stands.
  return {line, std::max<std::size_t>(index - start, 1)};
}

std::string TextReader::path_text() const {
  // Segments starting with '[' attach directly, and all others follow a dot. "rooms", "[2]",
  // "name" give "rooms[2].name".
  std::string out;
  for (const auto& seg : path_) {
    // An empty member name ("") is a segment too: it has no front character.
    if (!out.empty() && (seg.empty() || seg.front() != '[')) out += '.';
    out += seg;
  }
  return out;
}

void TextReader::throw_at(std::string message, ErrorClass kind, std::size_t index) {
  Position pos = position_of(index);
  throw ReadFailure(ReadError{std::move(message), kind, pos.line, pos.column, path_text()});
}

// The index is the cursor, just past a byte already consumed, so the column is that byte's column.
void TextReader::fail(Syntax code) {
  throw_at(std::string(syntax_text(code)), ErrorClass::Syntax, i_);
}

// The index is one past the cursor, capped at the end, so the column is that of the byte not yet
// consumed.
void TextReader::fail_peek(Syntax code) {
  throw_at(std::string(syntax_text(code)), ErrorClass::Syntax, std::min(n_, i_ + 1));
}

void TextReader::fail_data(std::string message) {
  throw ReadFailure(ReadError{std::move(message), ErrorClass::Data, 0, 0, path_text()});
}

void TextReader::fail_data_here(std::string message) {
  throw_at(std::move(message), ErrorClass::Data, i_);
}

void TextReader::fix_here(ReadFailure& f) {
  if (f.error.has_position()) return;
  Position pos = position_of(i_);
  f.error.line = pos.line;
  f.error.column = pos.column;
}

void TextReader::fix_after_map(ReadFailure& f) {
  if (f.error.has_position()) return;
  // The reader closes the object even on its error path: white space is
  // skipped and a closing brace consumed, which moves the position reported.
  if (skip_ws() == '}') eat();
  fix_here(f);
}

void TextReader::fix_after_seq(ReadFailure& f) {
  if (f.error.has_position()) return;
  // A closing bracket is consumed, or a comma and the white space after it, before the position is
  // taken.
  int c = skip_ws();
  if (c == ']') {
    eat();
  } else if (c == ',') {
    eat();
    skip_ws();
  }
  fix_here(f);
}

// The scalar met is read in full. A syntax error inside it therefore wins over the data error, and
// the data error is placed after the scalar. Arrays and objects are named without being consumed.
void TextReader::fail_invalid_type(std::string_view expected) {
  Unexpected met = Unexpected::null();
  switch (peek()) {
    case 'n':
      eat();
      parse_ident("ull");
      met = Unexpected::null();
      break;
    case 't':
      eat();
      parse_ident("rue");
      met = Unexpected::boolean(true);
      break;
    case 'f':
      eat();
      parse_ident("alse");
      met = Unexpected::boolean(false);
      break;
    case '-':
      eat();
      met = parse_integer(false).unexpected();
      break;
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      met = parse_integer(true).unexpected();
      break;
    case '"':
      eat();
      scratch_.clear();
      parse_string(scratch_);
      met = Unexpected::string(scratch_);
      break;
    case '[':
      met = Unexpected::sequence();
      break;
    case '{':
      met = Unexpected::map();
      break;
    default:
      fail_peek(Syntax::ExpectedSomeValue);
  }
  fail_data_here(invalid_type(met, expected));
}

// The caller has already eaten the first letter. "nul" at the end of the text gives
// EofWhileParsingValue; "nulx" gives ExpectedSomeIdent, placed after the wrong byte.
void TextReader::parse_ident(const char* rest) {
  for (const char* e = rest; *e; ++e) {
    if (i_ >= n_) fail(Syntax::EofWhileParsingValue);
    if (p_[i_++] != *e) fail(Syntax::ExpectedSomeIdent);
  }
}

bool TextReader::read_bool(std::string_view expected) {
  int c = skip_ws();
  if (c < 0) fail_peek(Syntax::EofWhileParsingValue);
  if (c == 't') {
    eat();
    parse_ident("rue");
    return true;
  }
  if (c == 'f') {
    eat();
    parse_ident("alse");
    return false;
  }
  fail_invalid_type(expected);
}

void TextReader::read_string(std::string& out, std::string_view expected) {
  int c = skip_ws();
  if (c < 0) fail_peek(Syntax::EofWhileParsingValue);
  if (c != '"') fail_invalid_type(expected);
  eat();
  out.clear();
  parse_string(out);
}

Number TextReader::read_number(std::string_view expected) {
  int c = skip_ws();
  if (c < 0) fail_peek(Syntax::EofWhileParsingValue);
  if (c == '-') {
    eat();
    return parse_integer(false);
  }
  // Only a sign or a digit can start a number. A fraction or an exponent turns it into an F64 in
  // scan_number_tail.
  if (c >= '0' && c <= '9') return parse_integer(true);
  fail_invalid_type(expected);
}

bool TextReader::read_null() {
  if (skip_ws() != 'n') return false;
  eat();
  parse_ident("ull");
  return true;
}

// ---- numbers ---------------------------------------------------------------

static bool is_digit(int c) {
  return c >= '0' && c <= '9';
}

Number TextReader::parse_integer(bool positive) {
  // For a negative number the caller has eaten the '-', so start backs up one byte to include the
  // sign in the token.
  std::size_t start = positive ? i_ : i_ - 1;
  if (i_ >= n_) fail(Syntax::EofWhileParsingValue);
  char c = p_[i_++];
  Number out;
  if (c == '0') {
    // Only one leading zero.
    if (is_digit(peek())) fail_peek(Syntax::InvalidNumber);
    scan_number_tail(true, positive, 0, false, start, out);
    return out;
  }
  if (c < '1' || c > '9') fail(Syntax::InvalidNumber);
  std::uint64_t sig = static_cast<std::uint64_t>(c - '0');
  bool overflowed = false;
  while (is_digit(peek())) {
    std::uint64_t d = static_cast<std::uint64_t>(p_[i_] - '0');
    // Overflow is caught before it happens. 18446744073709551615 still fits, but ending in 6
    // instead of 5 sets overflowed. From then on, digits are consumed but no longer added.
    if (!overflowed && (sig > (UINT64_MAX - d) / 10)) overflowed = true;
    if (!overflowed) sig = sig * 10 + d;
    ++i_;
  }
  scan_number_tail(true, positive, sig, overflowed, start, out);
  return out;
}

// Reads what follows the integer digits (fraction, exponent) with the reader's
// error texts, then converts. With convert false only the syntax is checked,
// as when a value of an unknown member is skipped.
void TextReader::scan_number_tail(bool convert, bool positive, std::uint64_t sig, bool overflowed,
                                  std::size_t start, Number& out) {
  bool is_float = false;
  // zero_sig stays true while every significant digit is zero, so 0e99999999999 gives zero rather
  // than out of range.
  bool zero_sig = sig == 0 && !overflowed;
  if (peek() == '.') {
    eat();
    bool digit = false;
    while (is_digit(peek())) {
      if (p_[i_] != '0') zero_sig = false;
      eat();
      digit = true;
    }
    // A point needs a digit after it. "1." gives InvalidNumber, or EofWhileParsingValue when the
    // text ends there and the value is being converted.
    if (!digit) {
      if (convert && i_ >= n_) fail_peek(Syntax::EofWhileParsingValue);
      fail_peek(Syntax::InvalidNumber);
    }
    is_float = true;
  }
  std::int64_t exponent = 0;  // as written, for the range check below
  if (peek() == 'e' || peek() == 'E') {
    eat();
    bool positive_exp = true;
    if (peek() == '+') {
      eat();
    } else if (peek() == '-') {
      eat();
      positive_exp = false;
    }
    if (i_ >= n_) {
      if (convert) fail(Syntax::EofWhileParsingValue);
      fail(Syntax::InvalidNumber);
    }
    if (!is_digit(p_[i_++])) fail(Syntax::InvalidNumber);
    std::int64_t exp = p_[i_ - 1] - '0';
    while (is_digit(peek())) {
      eat();
      // When only skipping, the exponent stops growing once it passes 32 bits, so the int64 cannot
      // overflow.
      if (exp > std::numeric_limits<std::int32_t>::max()) continue;  // only skipping
      exp = exp * 10 + (p_[i_ - 1] - '0');
      // 1e99999999999 gives NumberOutOfRange. 1e-99999999999 and 0e99999999999 both give a zero
      // carrying the number's sign.
      if (convert && exp > std::numeric_limits<std::int32_t>::max()) {
        // An exponent past 32 bits: infinity is refused, anything else is zero.
        if (!zero_sig && positive_exp) fail(Syntax::NumberOutOfRange);
        while (is_digit(peek())) eat();
        out.kind = Number::Kind::F64;
        out.f = positive ? 0.0 : -0.0;
        return;
      }
    }
    exponent = positive_exp ? exp : -exp;
    is_float = true;
  }
  // Skipped numbers are checked only for syntax, so they never raise a range error.
  if (!convert) return;
  if (!is_float && !overflowed) {
    if (positive) {
      out.kind = Number::Kind::U64;
      out.u = sig;
      return;
    }
    if (sig <= (std::uint64_t{1} << 63)) {
      out.kind = Number::Kind::I64;
      // ~(sig - 1) equals -sig in two's complement: 5 gives ~4, which is -5, and 2^63 gives
      // INT64_MIN. A larger negative integer takes the double path below.
      out.i = sig == 0 ? 0 : static_cast<std::int64_t>(~(sig - 1));
      return;
    }
  }
  // An integer beyond 64 bits is still an integer (errors name it with its
  // digits); it is held as the nearest double for float members and documents.
  if (!is_float) out.wide = std::string_view(p_ + start, i_ - start);
  double v = 0;
  // from_chars reads the whole token, including sign, fraction and exponent. wide, set above, is a
  // view into the same text and lives only as long as that text.
  auto res = std::from_chars(p_ + start, p_ + i_, v);
  if (res.ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: decide by the decimal magnitude.
    const char* q = p_ + start + (positive ? 0 : 1);
    const char* end = p_ + i_;
    // magnitude adds the integer digits after any leading zeros, subtracts the zeros after the
    // point that come before the first nonzero digit, and adds the exponent. 1e400 gives 401 and
    // fails. 0.001e-400 gives -2 - 400, so the result is a signed zero.
    std::int64_t magnitude = 0;
    bool seen_nonzero = false;
    bool after_point = false;
    for (; q < end && *q != 'e' && *q != 'E'; ++q) {
      if (*q == '.') {
        after_point = true;
        continue;
      }
      if (!seen_nonzero) {
        if (*q == '0') {
          if (after_point) --magnitude;
          continue;
        }
        seen_nonzero = true;
      }
      if (!after_point) ++magnitude;
    }
    // The exponent was read above: the text is not NUL-terminated, so it must
    // not be parsed again with a C string function.
    magnitude += exponent;
    if (magnitude > 0) fail(Syntax::NumberOutOfRange);
    v = positive ? 0.0 : -0.0;
  } else if (std::isinf(v)) {
    fail(Syntax::NumberOutOfRange);
  }
  out.kind = Number::Kind::F64;
  out.f = v;
}

// This is called at the first digit, after any '-' has been eaten, and it keeps the same
// single-leading-zero rule as parse_integer.
void TextReader::ignore_number() {
  if (i_ >= n_) fail(Syntax::InvalidNumber);
  char c = p_[i_++];
  Number unused;
  if (c == '0') {
    if (is_digit(peek())) fail_peek(Syntax::InvalidNumber);
  } else if (c >= '1' && c <= '9') {
    while (is_digit(peek())) eat();
  } else {
    fail(Syntax::InvalidNumber);
  }
  scan_number_tail(false, true, 0, false, 0, unused);
}

// ---- strings ---------------------------------------------------------------

static bool needs_attention(unsigned char c) {
  return c == '"' || c == '\\' || c < 0x20;
}

void TextReader::parse_string(std::string& out) {
  std::size_t start = i_;
  // Unescaped runs are appended in one piece, and escapes are decoded into out between the runs.
  for (;;) {
    while (i_ < n_ && !needs_attention(static_cast<unsigned char>(p_[i_]))) ++i_;
    if (i_ == n_) fail(Syntax::EofWhileParsingString);
    char c = p_[i_];
    if (c == '"') {
      out.append(p_ + start, i_ - start);
      ++i_;
      // UTF-8 is checked once over the decoded text, after the closing quote has been consumed, so
      // the error is placed after that quote.
      if (!base::is_valid_utf8(out)) fail(Syntax::InvalidUnicodeCodePoint);
      return;
    }
    if (c == '\\') {
      out.append(p_ + start, i_ - start);
      ++i_;
      parse_escape(out);
      start = i_;
      continue;
    }
    ++i_;
    fail(Syntax::ControlCharacterWhileParsingString);
  }
}

std::uint16_t TextReader::decode_hex_escape() {
  // When fewer than four bytes are left, the cursor jumps to the end before the EOF error is
  // raised.
  if (n_ - i_ < 4) {
    i_ = n_;
    fail(Syntax::EofWhileParsingString);
  }
  std::uint16_t v = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    char h = p_[i_ + k];
    int d;
    if (h >= '0' && h <= '9') {
      d = h - '0';
    } else if (h >= 'a' && h <= 'f') {
      d = h - 'a' + 10;
    } else if (h >= 'A' && h <= 'F') {
      d = h - 'A' + 10;
    } else {
      ok = false;
      d = 0;
    }
    v = static_cast<std::uint16_t>(v * 16 + d);
  }
  i_ += 4;
  if (!ok) fail(Syntax::InvalidEscape);
  return v;
}

void TextReader::parse_escape(std::string& out) {
  if (i_ >= n_) fail(Syntax::EofWhileParsingString);
  char c = p_[i_++];
  switch (c) {
    case '"':
      out += '"';
      return;
    case '\\':
      out += '\\';
      return;
    case '/':
      out += '/';
      return;
    case 'b':
      out += '\b';
      return;
    case 'f':
      out += '\f';
      return;
    case 'n':
      out += '\n';
      return;
    case 'r':
      out += '\r';
      return;
    case 't':
      out += '\t';
      return;
    case 'u':
      break;
    default:
      fail(Syntax::InvalidEscape);
  }
  std::uint32_t n = decode_hex_escape();
  // A trailing surrogate standing alone is refused with this code.
  if (n >= 0xDC00 && n <= 0xDFFF) fail(Syntax::LoneLeadingSurrogateInHexEscape);
  if (n < 0xD800 || n > 0xDBFF) {
    base::append_utf8(out, n);
    return;
  }
  // A leading surrogate must be followed by an escaped trailing one.
  if (i_ >= n_) fail(Syntax::EofWhileParsingString);
  if (p_[i_++] != '\\') fail(Syntax::UnexpectedEndOfHexEscape);
  if (i_ >= n_) fail(Syntax::EofWhileParsingString);
  if (p_[i_++] != 'u') fail(Syntax::UnexpectedEndOfHexEscape);
  std::uint32_t n2 = decode_hex_escape();
  if (n2 < 0xDC00 || n2 > 0xDFFF) fail(Syntax::LoneLeadingSurrogateInHexEscape);
  base::append_utf8(out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
}

// Follows the same grammar as parse_string but builds no text. A skipped string is checked neither
// for UTF-8 nor for surrogate pairing.
void TextReader::ignore_str() {
  for (;;) {
    while (i_ < n_ && !needs_attention(static_cast<unsigned char>(p_[i_]))) ++i_;
    if (i_ == n_) fail(Syntax::EofWhileParsingString);
    char c = p_[i_];
    if (c == '"') {
      ++i_;
      return;
    }
    if (c != '\\') fail(Syntax::ControlCharacterWhileParsingString);
    ++i_;
    if (i_ >= n_) fail(Syntax::EofWhileParsingString);
    char e = p_[i_++];
    switch (e) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      case 'u':
        decode_hex_escape();
        break;
      default:
        fail(Syntax::InvalidEscape);
    }
  }
}

// ---- containers ------------------------------------------------------------

void TextReader::enter() {
  // The depth counter is consumed before the bracket is eaten. The record readers restore it with
  // leave on both their normal path and their error path.
  if (--remaining_depth_ == 0) fail_peek(Syntax::RecursionLimitExceeded);
}

// Returns false at ']' without consuming it. After the first element a comma is required: "[1 2"
// gives ExpectedListCommaOrEnd, and "[1,]" gives TrailingComma.
bool TextReader::next_element(bool& first) {
  int c = skip_ws();
  if (c == ']') return false;
  if (c == ',' && !first) {
    eat();
    c = skip_ws();
  } else if (c >= 0) {
    if (!first) fail_peek(Syntax::ExpectedListCommaOrEnd);
    first = false;
  } else {
    fail_peek(Syntax::EofWhileParsingList);
  }
  if (c == ']') fail_peek(Syntax::TrailingComma);
  if (c < 0) fail_peek(Syntax::EofWhileParsingValue);
  return true;
}

// Works like next_element but for keys. After a comma a string key must follow: a '}' there gives
// TrailingComma, and any other byte gives ExpectedDoubleQuote.
bool TextReader::next_key(bool& first, std::string& key) {
  int c = skip_ws();
  if (c == '}') return false;
  if (c == ',' && !first) {
    eat();
    c = skip_ws();
  } else if (c >= 0) {
    if (!first) fail_peek(Syntax::ExpectedObjectCommaOrEnd);
    first = false;
  } else {
    fail_peek(Syntax::EofWhileParsingObject);
  }
  if (c == '"') {
    eat();
    key.clear();
    parse_string(key);
    return true;
  }
  if (c == '}') fail_peek(Syntax::TrailingComma);
  if (c < 0) fail_peek(Syntax::EofWhileParsingValue);
  fail_peek(Syntax::ExpectedDoubleQuote);
}

void TextReader::object_colon() {
  int c = skip_ws();
  if (c == ':') {
    eat();
    return;
  }
  if (c < 0) fail_peek(Syntax::EofWhileParsingObject);
  fail_peek(Syntax::ExpectedColon);
}

// A comma followed by ']' is reported as TrailingComma. Any other comma or byte is reported as
// TrailingCharacters.
void TextReader::end_seq() {
  int c = skip_ws();
  if (c == ']') {
    eat();
    return;
  }
  if (c == ',') {
    eat();
    if (skip_ws() == ']') fail_peek(Syntax::TrailingComma);
    fail_peek(Syntax::TrailingCharacters);
  }
  if (c < 0) fail_peek(Syntax::EofWhileParsingList);
  fail_peek(Syntax::TrailingCharacters);
}

void TextReader::end_map() {
  int c = skip_ws();
  if (c == '}') {
    eat();
    return;
  }
  if (c == ',') fail_peek(Syntax::TrailingComma);
  if (c < 0) fail_peek(Syntax::EofWhileParsingObject);
  fail_peek(Syntax::TrailingCharacters);
}

void TextReader::end_document() {
  if (skip_ws() >= 0) fail_peek(Syntax::TrailingCharacters);
}

// Skips one well-formed value without building it. Nesting is kept on an
// explicit stack, so an unknown member cannot exhaust the call stack however
// deep it goes.
void TextReader::skip_value() {
  // scratch_ serves as the stack of outer containers, one byte each, '[' or '{'. enclosing is the
  // container whose element is being read. frame is the container whose separator or close is
  // looked for next.
  std::string& stack = scratch_;
  stack.clear();
  char enclosing = 0;
  for (;;) {
    int c = skip_ws();
    if (c < 0) fail_peek(Syntax::EofWhileParsingValue);
    char frame = 0;
    switch (c) {
      case 'n':
        eat();
        parse_ident("ull");
        break;
      case 't':
        eat();
        parse_ident("rue");
        break;
      case 'f':
        eat();
        parse_ident("alse");
        break;
      case '-':
        eat();
        ignore_number();
        break;
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        ignore_number();
        break;
      case '"':
        eat();
        ignore_str();
        break;
      case '[':
      case '{':
        // Opening a container pushes the container it is nested in, so each level of nesting costs
        // one byte of heap rather than call stack.
        if (enclosing) stack.push_back(enclosing);
        enclosing = 0;
        eat();
        frame = static_cast<char>(c);
        break;
      default:
        fail_peek(Syntax::ExpectedSomeValue);
    }
    bool accept_comma;
    if (frame) {
      // A just-opened container may close at once or start its first element, but it takes no
      // comma yet.
      accept_comma = false;
    } else if (enclosing) {
      frame = enclosing;
      enclosing = 0;
      accept_comma = true;
    } else if (!stack.empty()) {
      frame = stack.back();
      stack.pop_back();
      accept_comma = true;
    } else {
      return;
    }
    for (;;) {
      int d = skip_ws();
      if (d == ',' && accept_comma) {
        eat();
        break;
      }
      // A close pops back to the outer container, which then expects a comma or its own close. In
      // "[[],1]" the inner list closes and the comma of the outer list follows.
      if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
        eat();
        if (stack.empty()) return;
        frame = stack.back();
        stack.pop_back();
        accept_comma = true;
        continue;
      }
      if (d < 0) fail_peek(frame == '[' ? Syntax::EofWhileParsingList : Syntax::EofWhileParsingObject);
      if (accept_comma) {
        fail_peek(frame == '[' ? Syntax::ExpectedListCommaOrEnd : Syntax::ExpectedObjectCommaOrEnd);
      }
      // A just-opened container that did not close has its first element next.
      break;
    }
    // Every member of an object, whether first or after a comma, starts with a string key and a
    // colon.
    if (frame == '{') {
      int d = skip_ws();
      if (d < 0) fail_peek(Syntax::EofWhileParsingObject);
      if (d != '"') fail_peek(Syntax::KeyMustBeAString);
      eat();
      ignore_str();
      d = skip_ws();
      if (d < 0) fail_peek(Syntax::EofWhileParsingObject);
      if (d != ':') fail_peek(Syntax::ExpectedColon);
      eat();
    }
    enclosing = frame;
  }
}

}  // namespace tvm::records::json
