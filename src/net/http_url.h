#pragma once
// Addresses of outgoing HTTP requests, built one part at a time with curl's
// URL API so that an operator's host text can never turn into user info, a
// second host, a path or a query: each part is checked as what it is.

#include "base/result.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tvm::net {

struct HttpUrl {
  std::string scheme = "http";  // "http" or "https"
  std::string host;             // a name, an IPv4 address or an IPv6 address (with or without brackets)
  std::uint16_t port = 0;       // 0: the scheme's own port
  std::string path = "/";       // decoded text; encoded on building ('/' kept)
  std::vector<std::pair<std::string, std::string>>
      query;  // decoded names and values, in order; form-encoded on building
};

// The URL text of `url`, or an error (English, without the parts' text) when
// a part is not valid as what it claims to be.
Result<std::string> build_url(const HttpUrl& url);

}  // namespace tvm::net
