#pragma once
// Pull reader over JSON text. It keeps only a byte index while reading; line
// and column are worked out from the index when an error is raised, so the
// happy path pays nothing for positions. Errors are thrown as ReadFailure and
// turned into a ReadError at the engine's boundary.
//
// Positions: "error" positions count the bytes consumed on the current line;
// "peek" positions point at the byte that was looked at (one further), both
// from 1. Data errors raised by a record (missing, duplicate, length) get their
// position when the enclosing object or array has been closed.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "records/json/error.h"

namespace tvm::records::json {

struct Number {
  enum class Kind : std::uint8_t { U64, I64, F64 } kind = Kind::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  // An integer written without fraction or exponent that does not fit 64 bits
  // (above u64, below i64): its text as written, pointing into the input, with
  // kind F64 and f its nearest double. Empty for every other number.
  std::string_view wide;
  Unexpected unexpected() const;
};

class TextReader {
 public:
  // track_path: keep the key path of the value being read (request bodies).
  // start: where reading begins; positions still count from the text's first
  // byte, so bytes skipped in front (byte-order marks) keep their columns.
  explicit TextReader(std::string_view text, bool track_path = false, std::size_t start = 0);

  // Next byte after white space (space, tab, line feed, carriage return),
  // not consumed; -1 at the end.
  int skip_ws() {
    while (i_ < n_) {
      char c = p_[i_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
      ++i_;
    }
    return -1;
  }
  int peek() const { return i_ < n_ ? static_cast<unsigned char>(p_[i_]) : -1; }
  void eat() { ++i_; }
  std::size_t offset() const { return i_; }

  // Errors.
  [[noreturn]] void fail(Syntax code);                    // at the consumed position
  [[noreturn]] void fail_peek(Syntax code);               // at the byte looked at
  [[noreturn]] void fail_data(std::string message);       // position fixed later
  [[noreturn]] void fail_data_here(std::string message);  // position now
  // The value at the cursor is of the wrong JSON type: consume a scalar, name
  // what was met, and fail with "invalid type".
  [[noreturn]] void fail_invalid_type(std::string_view expected);
  // Give a data error raised inside an object or array its position, after
  // closing that container the way the reader does on its error path.
  void fix_after_map(ReadFailure& f);
  void fix_after_seq(ReadFailure& f);
  void fix_here(ReadFailure& f);

  // Scalars; each skips white space first.
  bool read_bool(std::string_view expected = "a boolean");
  void read_string(std::string& out, std::string_view expected = "a string");
  Number read_number(std::string_view expected);
  bool read_null();  // true (and consumed) when the next value is null

  // Containers. enter() checks the depth limit before '[' or '{' is eaten.
  void enter();
  void leave() { ++remaining_depth_; }
  bool next_element(bool& first);
  bool next_key(bool& first, std::string& key);
  void object_colon();
  void end_seq();
  void end_map();
  void end_document();
  void skip_value();

  // Key path.
  bool tracking() const { return track_; }
  void push_key(std::string_view name) {
    if (track_) path_.emplace_back(name);
  }
  void push_index(std::size_t index) {
    if (!track_) return;
    // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on "[" + string.
    std::string seg(1, '[');
    seg += std::to_string(index);
    seg += ']';
    path_.push_back(std::move(seg));
  }
  void pop() {
    if (track_) path_.pop_back();
  }

  // Low level, also used by the document parser.
  void parse_ident(const char* rest);
  Number parse_integer(bool positive);
  void parse_string(std::string& out);

 private:
  struct Position {
    std::size_t line, column;
  };
  Position position_of(std::size_t index) const;
  [[noreturn]] void throw_at(std::string message, ErrorClass kind, std::size_t index);
  std::string path_text() const;
  void parse_escape(std::string& out);
  std::uint16_t decode_hex_escape();
  void ignore_str();
  void ignore_number();
  void scan_number_tail(bool convert, bool positive, std::uint64_t sig, bool overflowed, std::size_t start,
                        Number& out);

  const char* p_;
  std::size_t n_;
  std::size_t i_ = 0;
  int remaining_depth_ = 128;
  bool track_;
  std::vector<std::string> path_;
  std::string scratch_;
};

}  // namespace tvm::records::json
