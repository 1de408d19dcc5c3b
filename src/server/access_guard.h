#pragma once
// The access guard of the central's web server: it runs around every route
// and the fallback, before any handler, and decides from the method, the
// Origin and Host headers, the peer and the session cookie whether the
// request may go on.
//
// The decision itself is a pure function of the request and of what the
// central knows about remote access (guard_decision), so every case is a row
// of a table; access_guard only gathers those facts, in the lock order, and
// turns a refusal into its answer.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/router.h"

namespace tvm::hub {
class ConfigStore;
class Sessions;
struct CentralState;
}  // namespace tvm::hub

namespace tvm::server {

inline constexpr std::string_view kSessionCookieName = "kpw_session";
// A session opens the guard for this long after its login; the cookie's
// Max-Age and the ticker's sweep use the same figure.
inline constexpr std::chrono::seconds kSessionMaxAge{86'400};

enum class GuardVerdict {
  kPass,
  kForeignOrigin,  // 403 "origem não autorizada"
  kLoginRequired,  // 401 "login necessário" (API paths)
  kToLogin,        // 303 to /login (pages)
  kRemoteOff,      // 403 "acesso remoto desativado nesta central"
};

// What the remote rules need, read only for a request that reaches them.
struct RemoteAccessView {
  bool remoteAccess = false;
  bool passwordSet = false;
  // How long ago the request's session logged in; nothing when the request
  // holds no token or the table does not know it.
  std::optional<std::chrono::steady_clock::duration> sessionAge;
};

// The session token of a request: from its first Cookie header (none when
// that value holds a byte outside visible ASCII other than tab), the first
// "; "-separated piece that begins with "kpw_session=" (case-sensitive).
std::optional<std::string> session_token(const net::Request& request);

// Whether a Host header value names this machine by a loopback literal or
// "localhost", with an optional port: "127.0.0.1:8765", "[::1]", "localhost".
bool is_loopback_host(std::string_view host);

// Whether the request comes from the central's own machine: a loopback peer
// that addressed the central by a loopback name (a page whose DNS name was
// pointed at 127.0.0.1 does not count).
bool is_own_machine(const net::Request& request);

// The steps that need nothing of the central: the Origin test, a loopback
// peer that addressed the central by a loopback name, the open paths. Nothing
// when the remote rules decide.
std::optional<GuardVerdict> local_decision(const net::Request& request);
// The remote rules for `path`.
GuardVerdict remote_decision(std::string_view path, const RemoteAccessView& remote);
// Both, in order.
GuardVerdict guard_decision(const net::Request& request, const RemoteAccessView& remote);

// For an answer that outlives its request (the event stream): whether the
// guard's verdict on `request` can change later (false for the machine's own
// requests and the open paths, which pass whatever the settings and the
// sessions say), and whether the guard would let it in now.
bool access_can_end(const net::Request& request);
bool admitted_now(const hub::ConfigStore& config, const hub::Sessions& sessions, const net::Request& request);

// The answer to a refused request (not for kPass).
net::Response guard_refusal(GuardVerdict verdict);

net::Guard access_guard(std::shared_ptr<hub::CentralState> state);

}  // namespace tvm::server
