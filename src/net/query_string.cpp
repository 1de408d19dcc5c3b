#include "net/query_string.h"

#include "base/utf8.h"

#include <cstddef>

#include <fmt/format.h>

namespace tvm::net {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query texts end up in records and logs that must stay valid UTF-8; each
// offending byte gets its own U+FFFD, as this decoder always did.
std::string decoded_text(std::string_view part) {
  return base::repair_utf8(percent_decode(part, true), base::Replacement::kPerByte);
}

}  // namespace

std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plus_as_space && c == '+') ? ' ' : c;
  }
  return out;
}

namespace {

// Calls f(name, value) with the raw (still encoded) parts of each non-empty
// pair, in order; a pair without '=' has an empty value.
template <class F>
void for_each_pair(std::string_view query, F&& f) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    f(pair.substr(0, eq), eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
  }
}

}  // namespace

std::map<std::string, std::string> parse_query(std::string_view query) {
  std::map<std::string, std::string> out;
  for_each_pair(query, [&](std::string_view name, std::string_view value) {
    out.insert_or_assign(decoded_text(name), decoded_text(value));
  });
  return out;
}

std::optional<std::string> query_unreadable(std::string_view query) {
  std::optional<std::string> why;
  for_each_pair(query, [&](std::string_view name, std::string_view value) {
    if (why) return;
    const std::string decoded_name = percent_decode(name, true);
    if (!base::is_valid_utf8(decoded_name)) {
      why = "invalid UTF-8 in a parameter name";
    } else if (!base::is_valid_utf8(percent_decode(value, true))) {
      why = fmt::format("invalid UTF-8 in the value of `{}`", decoded_name);
    }
  });
  return why;
}

}  // namespace tvm::net
