#pragma once
// A cursor over fixed-width numeric fields and literal characters, for the
// date-time texts the system reads (stored timestamps, event bounds, RFC 3339).

#include <cstddef>
#include <string_view>

namespace tvm::base {

class FieldScanner {
 public:
  explicit FieldScanner(std::string_view s) : s_(s) {}

  // Exactly `count` decimal digits.
  bool digits(std::size_t count, int& out) {
    if (s_.size() < count) return false;
    int v = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = s_[i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    s_.remove_prefix(count);
    out = v;
    return true;
  }
  bool literal(char c) {
    if (s_.empty() || s_.front() != c) return false;
    s_.remove_prefix(1);
    return true;
  }
  // One of `chars`, reported in `got`.
  bool any_of(std::string_view chars, char& got) {
    if (s_.empty() || chars.find(s_.front()) == std::string_view::npos) return false;
    got = s_.front();
    s_.remove_prefix(1);
    return true;
  }
  bool peek(char c) const { return !s_.empty() && s_.front() == c; }
  bool at_digit() const { return !s_.empty() && s_.front() >= '0' && s_.front() <= '9'; }
  bool done() const { return s_.empty(); }

 private:
  std::string_view s_;
};

}  // namespace tvm::base
