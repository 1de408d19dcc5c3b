#pragma once
// Addresses the operator types for the engine's outgoing requests (the
// webhook, the Telegram base, the destination pages) in the HTTP client's
// parts. Only http and https are ever requested.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "net/http_url.h"

namespace tvm::engine {

struct OutgoingAddress {
  net::HttpUrl url;
  // User information of the address, sent as Basic authorization rather
  // than left in the address.
  std::optional<std::pair<std::string, std::string>> basicAuth;
};

// Nothing when the text does not parse as an absolute address, or its scheme
// is neither http nor https.
std::optional<OutgoingAddress> parse_outgoing_address(std::string_view text);

}  // namespace tvm::engine
