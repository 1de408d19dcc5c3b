#pragma once
// The two clients that fetch a vMix instance's state document: GET /api/ of
// its Web Controller over the program's HTTP client, and the command XML of
// its TCP API. Each call makes one exchange, keeps nothing afterwards and
// returns the parsed VmixState with latencyMs set, or a VmixError.
//
// Error texts are the operator's and are shown or logged as they are. A
// caller that must act on a failure looks at its kind, never inside its
// text: the network scan takes kAuthRequired for a vMix that asks for a
// password (the text keeps "401" in it for people and older readers alike).

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "net/http_client.h"
#include "sources/vmix_xml.h"

namespace tvm::records {
struct AgentConfig;
}  // namespace tvm::records

namespace tvm::sources {

enum class VmixErrorKind {
  kOther,
  kAuthRequired,  // the Web Controller answered 401: a user name and password are needed
};

struct VmixError {
  VmixErrorKind kind = VmixErrorKind::kOther;
  std::string text;  // the operator's text

  bool operator==(const VmixError&) const = default;
};

using VmixResult = Expected<VmixState, VmixError>;

// Largest state document read, in bytes; one more is refused.
inline constexpr std::size_t kMaxVmixDocument = std::size_t{8} * 1024 * 1024;

// The request GET {http|https}://{host}:{port}/api/ for an operator's host
// text, which may carry its own scheme and port (these win over `port` and
// `https`; a path in it is dropped). Basic authentication is added when the
// user name or the password is not empty.
net::HttpRequest vmix_http_request(std::string_view host, std::uint16_t port, bool https, std::string user,
                                   std::string password, std::chrono::milliseconds timeout);

// The state over the Web Controller; `timeout` covers the whole exchange.
boost::asio::awaitable<VmixResult> fetch_vmix_state_http(net::HttpClient& client, std::string host,
                                                         std::uint16_t port, bool https, std::string user,
                                                         std::string password,
                                                         std::chrono::milliseconds timeout);

// The state over the TCP API; `deadline` covers connecting, the command and
// the whole answer. The host is used as given (a name or an address).
boost::asio::awaitable<VmixResult> fetch_vmix_state_tcp(std::string host, std::uint16_t port,
                                                        std::chrono::milliseconds deadline);

// Which of vMix's two APIs a reader asks first; the other is asked only when
// the first fails.
enum class VmixApi {
  kWebController,
  kTcp,
};

// Where each of the two APIs is asked, and for how long.
struct VmixReadTargets {
  // The Web Controller, over this client; none: the HTTP attempt fails with
  // "cliente HTTP indisponível" without any request.
  net::HttpClient* client = nullptr;
  std::string http_host;  // the operator's host text (fetch_vmix_state_http)
  std::uint16_t http_port = 0;
  bool https = false;
  std::string user;
  std::string password;
  std::chrono::milliseconds http_timeout{0};
  // The TCP API.
  std::string tcp_host;
  std::uint16_t tcp_port = 0;
  std::chrono::milliseconds tcp_deadline{0};
};

// Why neither API gave the state: each one's own failure.
struct VmixReadFailure {
  VmixError http;
  VmixError tcp;
};

// The state from the API `first`, else from the other one. The room poller
// asks the Web Controller first (it holds the room's credentials); the room
// agent asks its local TCP API first (no credentials, cheaper).
boost::asio::awaitable<Expected<VmixState, VmixReadFailure>> fetch_vmix_state(VmixApi first,
                                                                              VmixReadTargets targets);

// "tempo esgotado (sem resposta)" for a time-out, else "conexão
// recusada/inacessível" for a connection that could not be made, else the
// failure's own text cut to 140 characters.
std::string describe_network_error(const net::HttpError& error);

// A transport failure of the HTTP client as a vMix failure.
VmixError vmix_http_error(const net::HttpError& error);

// "API TCP do vMix inacessível (porta {})"; the I/O failure's text is dropped.
VmixError vmix_tcp_unreachable_error(std::uint16_t port, boost::system::error_code error);

// The room agent's failure when both of its local vMix APIs failed.
VmixError vmix_unreachable_error(const records::AgentConfig& config, const VmixError& tcp, VmixError http);

}  // namespace tvm::sources
