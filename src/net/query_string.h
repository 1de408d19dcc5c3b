#pragma once
// Small text helpers of the HTTP layers: percent-decoding, query strings as
// browsers send them (application/x-www-form-urlencoded) and ASCII
// case-insensitive comparison for header names and tokens.

#include "base/text.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tvm::net {

// %XX sequences become their byte; a '%' not followed by two hex digits stays
// as it is. With plus_as_space, '+' becomes a blank (query strings only, never
// paths). The result is bytes: it may not be valid UTF-8.
std::string percent_decode(std::string_view text, bool plus_as_space);

// "a=1&b=x%20y&c" -> {a:"1", b:"x y", c:""}. Pairs split at the first '=',
// names and values percent-decoded with '+' as a blank; empty pairs skipped;
// a repeated name keeps its last value. Decoded bytes that are not valid
// UTF-8 are replaced by U+FFFD, so every name and value is valid UTF-8.
std::map<std::string, std::string> parse_query(std::string_view query);

// Why `query` cannot be read as names and texts: a name or a value whose
// decoded bytes are not UTF-8 (parse_query would have to replace them).
// Nothing when every pair reads as it came.
std::optional<std::string> query_unreadable(std::string_view query);

using base::ascii_iequals;

}  // namespace tvm::net
