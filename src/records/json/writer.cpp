/*
 * Writes JSON text into a string the caller owns. append_json_string quotes and escapes texts.
 * Writer tracks nesting with a stack of flags, one per open object or array, each saying whether
 * that container has an item yet. key() and element() read that flag to place commas and, when
 * pretty, a line break indented two spaces per open container. close() adds a closing break only
 * when the container had items, so empty containers stay "{}" or "[]". Callers must call key()
 * before each member value and element() before each array element, and pair every begin with its
 * end.
 */
#include "records/json/writer.h"

#include <cmath>

#include "base/text.h"
#include "base/utf8.h"
#include "records/json/number_format.h"

namespace tvm::records::json {

// Each plain ASCII run is copied in one append, stopping at a control byte, quote, backslash or
// byte of 0x80 or more.
void append_json_string(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    std::size_t start = i;
    while (i < n) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++i;
    }
    out.append(s.data() + start, i - start);
    if (i >= n) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // An ASCII byte always ends a UTF-8 sequence and its ill-formed parts,
      // so the run of non-ASCII bytes is repaired on its own; each byte that
      // is not UTF-8 becomes one U+FFFD, as texts have always been written.
      start = i;
      while (i < n && static_cast<unsigned char>(s[i]) >= 0x80) ++i;
      base::append_repaired_utf8(out, s.substr(start, i - start), base::Replacement::kPerByte);
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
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
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out += '"';
}

// The indent is two spaces per flag still on the stack, so the caller decides the depth by whether
// it has popped yet.
void Writer::newline_indent() {
  out_ += '\n';
  out_.append(has_items_.size() * 2, ' ');
}

void Writer::open(char c) {
  out_ += c;
  has_items_.push_back(false);
}

// The flag is popped before the break, so the closing bracket lines up with the line that opened
// the container.
void Writer::close(char c) {
  bool had = has_items_.back();
  has_items_.pop_back();
  if (had && pretty_) newline_indent();
  out_ += c;
}

// Only valid inside an object, since it reads the innermost flag; with an empty stack back() has
// nothing to read.
void Writer::key(std::string_view name) {
  if (has_items_.back()) out_ += ',';
  has_items_.back() = true;
  if (pretty_) newline_indent();
  append_json_string(out_, name);
  out_ += pretty_ ? ": " : ":";
}

void Writer::element() {
  if (has_items_.back()) out_ += ',';
  has_items_.back() = true;
  if (pretty_) newline_indent();
}

void Writer::u64(std::uint64_t v) {
  base::append_integer(out_, v);
}

void Writer::i64(std::int64_t v) {
  base::append_integer(out_, v);
}

// JSON has no form for NaN or infinity, so those values are written as null rather than as invalid
// text.
void Writer::f64(double v) {
  if (!std::isfinite(v)) {
    null();
    return;
  }
  append_f64(out_, v);
}

void Writer::string(std::string_view s) {
  append_json_string(out_, s);
}

}  // namespace tvm::records::json
