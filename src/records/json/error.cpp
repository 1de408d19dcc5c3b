/*
 * Builds every text a reader error carries: the full line of a ReadError, the fixed message of
 * each syntax code, the name given to the value met, and the five data templates that embed that
 * name. Unexpected::describe quotes strings through append_quoted and writes finite floats through
 * append_f64, so a float in an error is spelled the way number_format spells it. The functions
 * share no state, and each returns a fresh string.
 */
#include "records/json/error.h"

#include <cmath>

#include <fmt/format.h>

#include "records/json/number_format.h"

namespace tvm::records::json {

std::string ReadError::text() const {
  std::string out;
  if (!path.empty()) {
    out += path;
    out += ": ";
  }
  out += message;
  if (has_position()) out += fmt::format(" at line {} column {}", line, column);
  return out;
}

// Each code has one fixed catalogue text. The reader copies it into ReadError::message.
std::string_view syntax_text(Syntax code) {
  switch (code) {
    case Syntax::EofWhileParsingList:
      return "EOF while parsing a list";
    case Syntax::EofWhileParsingObject:
      return "EOF while parsing an object";
    case Syntax::EofWhileParsingString:
      return "EOF while parsing a string";
    case Syntax::EofWhileParsingValue:
      return "EOF while parsing a value";
    case Syntax::ExpectedColon:
      return "expected `:`";
    case Syntax::ExpectedListCommaOrEnd:
      return "expected `,` or `]`";
    case Syntax::ExpectedObjectCommaOrEnd:
      return "expected `,` or `}`";
    case Syntax::ExpectedSomeIdent:
      return "expected ident";
    case Syntax::ExpectedSomeValue:
      return "expected value";
    case Syntax::ExpectedDoubleQuote:
      return "expected `\"`";
    case Syntax::InvalidEscape:
      return "invalid escape";
    case Syntax::InvalidNumber:
      return "invalid number";
    case Syntax::NumberOutOfRange:
      return "number out of range";
    case Syntax::InvalidUnicodeCodePoint:
      return "invalid unicode code point";
    case Syntax::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Syntax::KeyMustBeAString:
      return "key must be a string";
    case Syntax::LoneLeadingSurrogateInHexEscape:
      return "lone leading surrogate in hex escape";
    case Syntax::UnexpectedEndOfHexEscape:
      return "unexpected end of hex escape";
    case Syntax::TrailingComma:
      return "trailing comma";
    case Syntax::TrailingCharacters:
      return "trailing characters";
    case Syntax::RecursionLimitExceeded:
      return "recursion limit exceeded";
  }
  return "";
}

namespace {

// Debug-style quoting of a text: quotes, backslashes and control characters
// escaped with a backslash, everything else as it stands.
void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
          // C1 control characters (U+0080..U+009F).
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[i + 1]));
          // The continuation byte is already written as part of the escape, so it is skipped.
          ++i;
        } else {
          // Every other byte is copied unchanged, including the parts of multi-byte UTF-8.
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

}  // namespace

std::string Unexpected::describe() const {
  std::string out;
  switch (kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return b ? "boolean `true`" : "boolean `false`";
    case Kind::Unsigned:
      return fmt::format("integer `{}`", u);
    case Kind::Signed:
      return fmt::format("integer `{}`", i);
    case Kind::WideInt:
      // s is a view, so the digits it names must still be alive when this text is built.
      return fmt::format("integer `{}`", s);
    case Kind::Float:
      out = "floating point `";
      // append_f64 asserts a finite value, so NaN and the infinities are spelled out here instead.
      if (std::isfinite(f)) {
        append_f64(out, f);
      } else {
        out += std::isnan(f) ? "NaN" : (f > 0 ? "inf" : "-inf");
      }
      out += '`';
      return out;
    case Kind::Str:
      out = "string ";
      // The text a"b is named as string "a\"b".
      append_quoted(out, s);
      return out;
    case Kind::Seq:
      return "sequence";
    case Kind::Map:
      return "map";
  }
  return out;
}

std::string missing_field(std::string_view name) {
  return fmt::format("missing field `{}`", name);
}
std::string duplicate_field(std::string_view name) {
  return fmt::format("duplicate field `{}`", name);
}
// The array form of records uses this, with len the number of elements found.
std::string invalid_length(std::size_t len, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", len, expected);
}
// Unexpected::boolean(true) with expected "struct Room" gives "invalid type: boolean `true`,
// expected struct Room".
std::string invalid_type(const Unexpected& met, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", met.describe(), expected);
}
std::string invalid_value(const Unexpected& met, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", met.describe(), expected);
}

}  // namespace tvm::records::json
