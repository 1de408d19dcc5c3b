#pragma once
// What the HTTP server decides from a request's head alone, before any
// handler runs and before a byte of its body is read: whether its framing is
// one we accept (RFC 9112), and the Request the router sees. Ordinary
// functions, no coroutines: the fuzz target builds them with any compiler.

#include "net/router.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tvm::net {

// Browsers' cookies stay well below this; Beast's 8 KiB default is tight.
inline constexpr std::uint32_t kRequestHeaderLimit = 64 * 1024;

// The refusal status of a head whose framing could be read two ways, or
// nothing. Beast parses what it can; these are the shapes it lets through
// that a proxy in front of us might read otherwise:
// - HTTP/1.1 without Host, or any request with two;
// - a Transfer-Encoding other than exactly "chunked" (one field, one coding),
//   one beside a Content-Length, or one on HTTP/1.0.
std::optional<int> request_head_refusal(unsigned version, const HeaderList& headers);

// A Request with everything but the body, the peer and the params filled in.
Request request_from_head(std::string_view method, std::string_view target, unsigned version,
                          HeaderList headers);

struct ParsedHead {
  int status = 0;  // 0: accepted; else the refusal (400, 431)
  Request request;
  bool has_body = false;                     // a body follows the head
  std::optional<std::uint64_t> body_length;  // declared by Content-Length; none when chunked
};

// Reads one request head from `bytes` with the server's parser settings and
// checks it as the server does; a head not complete within `bytes` is a 400.
ParsedHead parse_request_head(std::string_view bytes);

}  // namespace tvm::net
