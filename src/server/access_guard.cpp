/*
 * Decides whether an HTTP request to the central may go on, and builds the reply when it may not.
 * The local rules run first: a state-changing request whose Origin does not match its Host is
 * refused, while a loopback peer naming a loopback host, or a request for one of a few open paths,
 * passes. Only when no local rule decides does the remote rule run, using three facts: remote
 * access switched on, a password set, and the age of the request's session. decide() gathers those
 * facts from the configuration store and the session table, and access_guard wraps it as a guard
 * that either refuses or hands the request to the next handler. Header values holding bytes
 * outside visible ASCII count as absent throughout.
 */
#include "server/access_guard.h"

#include <boost/asio/ip/address.hpp>

#include <array>
#include <cstdint>
#include <utility>

#include "base/text.h"
#include "hub/central_state.h"
#include "records/json/writer.h"
#include "server/replies.h"

namespace tvm::server {

namespace {

// Open to every peer without a session; paths are matched exactly, so "/login/" is not open.
constexpr std::array<std::string_view, 5> kOpenPaths{"/login", "/health", "/icon.png", "/api/login",
                                                     "/api/agent/ws"};

// Bytes 32..126 and tab: a header value outside that is treated as absent.
bool visible_ascii(std::string_view value) {
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 32 || b > 126) && c != '\t') return false;
  }
  return true;
}

std::optional<std::string> visible_header(const net::Request& request, std::string_view name) {
  std::optional<std::string> value = request.header(name);
  if (value && !visible_ascii(*value)) return std::nullopt;
  return value;
}

// Rejects "", "+80" and "123456" before parsing; "65536" has five digits and gets through the
// loop, so only the final parse into std::uint16_t rejects it, while "65535" passes.
bool valid_port(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return base::parse_unsigned_decimal<std::uint16_t>(port).has_value();
}

bool loopback_peer(std::string_view peer_ip) {
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(peer_ip), ec);
  return !ec && address.is_loopback();
}

}  // namespace

// Splits the header at each semicolon and trims blanks; the first piece named exactly
// kSessionCookieName and followed by '=' wins. For "a=1; <name>=xyz" the result is "xyz". A cookie
// whose name only begins with the session name is skipped, because the next character must be '='.
std::optional<std::string> session_token(const net::Request& request) {
  const std::optional<std::string> cookies = visible_header(request, "Cookie");
  if (!cookies) return std::nullopt;
  std::string_view rest = *cookies;
  for (;;) {
    const std::size_t semi = rest.find(';');
    const std::string_view piece = base::trim_blanks(rest.substr(0, semi));
    if (piece.starts_with(kSessionCookieName) && piece.substr(kSessionCookieName.size()).starts_with('=')) {
      return std::string(piece.substr(kSessionCookieName.size() + 1));
    }
    if (semi == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(semi + 1);
  }
}

bool is_loopback_host(std::string_view host) {
  boost::system::error_code ec;
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view after = host.substr(close + 1);
    if (!after.empty() && (after.front() != ':' || !valid_port(after.substr(1)))) return false;
    const auto v6 = boost::asio::ip::make_address_v6(std::string(host.substr(1, close - 1)), ec);
    return !ec && v6.is_loopback();
  }
  std::string_view name = host;
  if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    if (!valid_port(host.substr(colon + 1))) return false;
    name = host.substr(0, colon);
  }
  if (base::ascii_iequals(name, "localhost")) return true;
  const auto v4 = boost::asio::ip::make_address_v4(std::string(name), ec);
  return !ec && v4.is_loopback();
}

bool is_own_machine(const net::Request& request) {
  // A page served under another name whose DNS was pointed at 127.0.0.1
  // reaches us from a loopback peer too; only a request that names this
  // machine by a loopback name is the machine's own.
  return loopback_peer(request.peer_ip) &&
         is_loopback_host(visible_header(request, "Host").value_or(std::string()));
}

std::optional<GuardVerdict> local_decision(const net::Request& request) {
  const std::string host = visible_header(request, "Host").value_or(std::string());
  // A page of another site may make the browser send state-changing requests
  // here, to the central's own machine too; reads are harmless.
  if (request.method != "GET" && request.method != "HEAD") {
    if (const std::optional<std::string> origin = visible_header(request, "Origin")) {
      if (*origin != "http://" + host && *origin != "https://" + host) return GuardVerdict::kForeignOrigin;
    }
  }
  // This runs after the origin check, so a loopback request sent on behalf of another site's page
  // is still refused.
  if (is_own_machine(request)) return GuardVerdict::kPass;
  for (const std::string_view open : kOpenPaths) {
    if (request.path == open) return GuardVerdict::kPass;
  }
  return std::nullopt;
}

GuardVerdict remote_decision(std::string_view path, const RemoteAccessView& remote) {
  if (!remote.remoteAccess || !remote.passwordSet) return GuardVerdict::kRemoteOff;
  // A session past its day is refused here already, whether or not the
  // ticker's sweep has removed it yet.
  if (remote.sessionAge && *remote.sessionAge < kSessionMaxAge) return GuardVerdict::kPass;
  // A path under /api/ gets kLoginRequired; any other path gets kToLogin.
  return path.starts_with("/api/") ? GuardVerdict::kLoginRequired : GuardVerdict::kToLogin;
}

GuardVerdict guard_decision(const net::Request& request, const RemoteAccessView& remote) {
  if (const std::optional<GuardVerdict> early = local_decision(request)) return *early;
  return remote_decision(request.path, remote);
}

// kRemoteOff falls through to the final 403. kPass falls through there too, so this must only be
// called with a refusing verdict.
net::Response guard_refusal(GuardVerdict verdict) {
  switch (verdict) {
    case GuardVerdict::kForeignOrigin:
      return reply_error(403, "origem não autorizada");
    case GuardVerdict::kLoginRequired:
      return reply_error(401, "login necessário");
    case GuardVerdict::kToLogin:
      return net::Response::empty(303).with_header("Location", "/login");
    case GuardVerdict::kRemoteOff:
    case GuardVerdict::kPass:
      break;
  }
  return reply_error(403, "acesso remoto desativado nesta central");
}

namespace {

// The configuration's reader side is released before the session table is
// locked (lock order); neither is held past this function.
GuardVerdict decide(const hub::ConfigStore& config_store, const hub::Sessions& sessions,
                    const net::Request& request) {
  // Local verdicts return before the configuration or the sessions are touched; the session table
  // is consulted only when remote access is usable.
  if (const std::optional<GuardVerdict> early = local_decision(request)) return *early;
  RemoteAccessView remote;
  config_store.read([&](const records::Config& config) {
    remote.remoteAccess = config.settings.remoteAccess;
    remote.passwordSet = !config.settings.remotePasswordHash.empty();
  });
  if (remote.remoteAccess && remote.passwordSet) {
    if (const std::optional<std::string> token = session_token(request)) {
      if (const auto created = sessions.created(*token)) {
        remote.sessionAge = std::chrono::steady_clock::now() - *created;
      }
    }
  }
  return remote_decision(request.path, remote);
}

}  // namespace

// True only when no local rule applied, that is, when the verdict rests on settings and a session
// that can change later.
bool access_can_end(const net::Request& request) {
  return !local_decision(request).has_value();
}

bool admitted_now(const hub::ConfigStore& config, const hub::Sessions& sessions,
                  const net::Request& request) {
  return decide(config, sessions, request) == GuardVerdict::kPass;
}

namespace {

boost::asio::awaitable<net::Response> guard_request(std::shared_ptr<hub::CentralState> state,
                                                    net::Request& request, const net::Handler& next) {
  const GuardVerdict verdict = decide(state->config, state->sessions, request);
  // A refused request never reaches next.
  if (verdict != GuardVerdict::kPass) co_return guard_refusal(verdict);
  co_return co_await next(request);
}

}  // namespace

net::Guard access_guard(std::shared_ptr<hub::CentralState> state) {
  return [state = std::move(state)](net::Request& request, const net::Handler& next) {
    return guard_request(state, request, next);
  };
}

}  // namespace tvm::server
