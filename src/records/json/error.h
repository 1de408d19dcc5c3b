#pragma once
// The one error of every JSON reader of the system, and the result type the
// readers return. A reader returns exactly one error and no record: nothing of
// a partly read record survives.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/result.h"

namespace tvm::records::json {

// Data: well-formed JSON that does not fit the record. Syntax: not well-formed,
// ends early, goes on after the record, or nests too deep.
enum class ErrorClass { Data, Syntax };

struct ReadError {
  std::string message;  // one text of the catalogue
  ErrorClass kind = ErrorClass::Data;
  std::size_t line = 0;  // 0 when read from a parsed value (no position)
  std::size_t column = 0;
  std::string path;  // key path, only for request bodies; empty at top level

  bool has_position() const { return line != 0; }
  // "{path}: {message} at line {l} column {c}", each part only when present.
  std::string text() const;
};

template <class T>
using ReadResult = Expected<T, ReadError>;

// Syntax error texts of the reader.
enum class Syntax : std::uint8_t {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  ExpectedDoubleQuote,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  UnexpectedEndOfHexEscape,
  TrailingComma,
  TrailingCharacters,
  RecursionLimitExceeded,
};
std::string_view syntax_text(Syntax code);

// The value met, as the data error templates name it.
struct Unexpected {
  enum class Kind : std::uint8_t {
    Null,
    Bool,
    Unsigned,
    Signed,
    WideInt,
    Float,
    Str,
    Seq,
    Map
  } kind = Kind::Null;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string_view s;  // the text, or the digits of an integer beyond 64 bits

  static Unexpected make(Kind k) {
    Unexpected x;
    x.kind = k;
    return x;
  }

  static Unexpected null() { return make(Kind::Null); }
  static Unexpected boolean(bool v) {
    Unexpected x = make(Kind::Bool);
    x.b = v;
    return x;
  }
  static Unexpected unsigned_int(std::uint64_t v) {
    Unexpected x = make(Kind::Unsigned);
    x.u = v;
    return x;
  }
  static Unexpected signed_int(std::int64_t v) {
    Unexpected x = make(Kind::Signed);
    x.i = v;
    return x;
  }
  // An integer too wide for 64 bits, named by its decimal digits (with "-").
  static Unexpected wide_integer(std::string_view digits) {
    Unexpected x = make(Kind::WideInt);
    x.s = digits;
    return x;
  }
  static Unexpected floating(double v) {
    Unexpected x = make(Kind::Float);
    x.f = v;
    return x;
  }
  static Unexpected string(std::string_view v) {
    Unexpected x = make(Kind::Str);
    x.s = v;
    return x;
  }
  static Unexpected sequence() { return make(Kind::Seq); }
  static Unexpected map() { return make(Kind::Map); }

  std::string describe() const;
};

// The five data templates.
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string invalid_length(std::size_t len, std::string_view expected);
std::string invalid_type(const Unexpected& met, std::string_view expected);
std::string invalid_value(const Unexpected& met, std::string_view expected);

// Thrown inside the readers and turned into a ReadError at their boundary; it
// never leaves the engine.
struct ReadFailure : std::exception {
  ReadError error;
  explicit ReadFailure(ReadError e) : error(std::move(e)) {}
  const char* what() const noexcept override { return error.message.c_str(); }
};

}  // namespace tvm::records::json
