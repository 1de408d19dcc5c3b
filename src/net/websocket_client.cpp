#include "net/websocket_client.h"
#include "net/as_tuple.h"
#include "net/wire_checks.h"

#include "base/endpoint.h"
#include "base/text.h"
#include "net/query_string.h"
#include "net/tcp_connect.h"
#include "net/websocket_core.h"
#include "runtime/task.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/http/field.hpp>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <netdb.h>
#include <charconv>
#include <cstring>

namespace tvm::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using detail::error_code;
using tcp = asio::ip::tcp;

constexpr std::string_view kInvalidUrl = "endereço WebSocket inválido";

// Only unbracketed hosts pass through this check. It allows ASCII letters, digits, '-', '.' and
// '_', so a name with any other byte, non-ASCII included, is refused as invalid.
bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// make_address takes both IPv4 and IPv6 text, so this is true for either kind of literal and false
// for a name.
bool is_ip_literal(const std::string& host) {
  error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

// Host header: the port only when it is not the scheme's own.
std::string host_header(const WsUrl& url) {
  // The port is left out when it is the scheme's default. For example, wss on 443 gives "host",
  // while ws on 8080 gives "host:8080".
  const std::string host = base::url_host(url.host);
  const std::uint16_t usual = url.secure ? 443 : 80;
  return url.port == usual ? host : fmt::format("{}:{}", host, url.port);
}

// One TLS client setup for the whole process: the system's trusted roots,
// peer verification on.
asio::ssl::context& tls_context() {
  // Built on the first call; the static's initialisation is thread-safe, and every connection
  // shares the same context afterwards.
  static asio::ssl::context* context = [] {
    auto* ctx = new asio::ssl::context(asio::ssl::context::tls_client);
    error_code ignored;  // without system roots every handshake fails verification, which is the safe outcome
    ctx->set_default_verify_paths(ignored);
    ctx->set_verify_mode(asio::ssl::verify_peer);
    return ctx;
  }();
  return *context;
}

// The resolver's failure as the operator reads it.
WsError resolve_failure(int code) {
  // A resolve that returned no endpoints with code 0 is reported the same way as an unknown name.
  if (code == 0 || code == EAI_NONAME || code == EAI_NODATA) {
    return WsError{WsErrorKind::kConnect, "nome do servidor não encontrado"};
  }
  return WsError{WsErrorKind::kConnect, fmt::format("falha ao resolver o nome: {}", ::gai_strerror(code))};
}

std::string tls_failure(asio::ssl::stream<detail::WatchedSocket>& tls, const error_code& ec) {
  // The certificate check's own verdict is tried first, because it names the precise reason.
  // Otherwise the OpenSSL reason code of the handshake error is checked, and anything else is
  // described generically.
  const long verify = ::SSL_get_verify_result(tls.native_handle());
  if (verify != X509_V_OK) {
    return fmt::format("certificado TLS recusado: {}", ::X509_verify_cert_error_string(verify));
  }
  if (ec.category() == asio::error::get_ssl_category() &&
      ERR_GET_REASON(ec.value()) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
    return "certificado TLS recusado";
  }
  return fmt::format("falha TLS: {}", detail::describe(ec));
}

// Longest reason of a refusal kept in its text, in bytes.
constexpr std::size_t kRefusalReasonLimit = 120;

// A refused upgrade as the operator reads it: the status, then the server's
// own reason when it gave one in plain text (a central says why it takes no
// agents). The reason is the peer's text: cleaned and cut.
std::string refusal_text(const websocket::response_type& response) {
  // For example, a 403 with "Content-Type: text/plain; charset=utf-8" and the body "no agents"
  // gives "... (HTTP 403): no agents". The content-type test is a case-insensitive prefix match,
  // and a reason left empty after cleaning adds nothing.
  std::string text = fmt::format("o servidor recusou a conexão WebSocket (HTTP {})", response.result_int());
  const bool plain = base::ascii_istarts_with(response[beast::http::field::content_type], "text/plain");
  const std::string reason = base::clean_peer_text(base::trim_unicode(response.body()), kRefusalReasonLimit);
  if (plain && !reason.empty()) text += ": " + reason;
  return text;
}

template <class Ws>
asio::awaitable<std::optional<WsError>> client_handshake(Ws& ws, const WsUrl& url,
                                                         const WsClientOptions& options) {
  // The decorator copies the headers and subprotocol into itself and applies them to the upgrade
  // request. The protocol header is sent only when a subprotocol was given.
  ws.set_option(websocket::stream_base::decorator(
      [headers = options.headers, subprotocol = options.subprotocol](websocket::request_type& request) {
        for (const auto& [name, value] : headers) request.set(name, value);
        if (!subprotocol.empty()) request.set(beast::http::field::sec_websocket_protocol, subprotocol);
      }));
  websocket::response_type response;
  const std::string host = host_header(url);
  // The error comes back as a value in the tuple instead of being thrown.
  auto [ec] = co_await ws.async_handshake(response, host, url.target, kTuple);
  // upgrade_declined means the server answered without switching protocols; its status and body
  // are still in `response`.
  if (ec == websocket::error::upgrade_declined)
    co_return WsError{WsErrorKind::kHandshake, refusal_text(response)};
  if (ec) co_return WsError{WsErrorKind::kHandshake, detail::describe(ec)};
  co_return std::nullopt;
}

// The opening of a client connection, run by its driver.
struct ClientOpen {
  WsUrl url;
  WsClientOptions options;

  asio::awaitable<std::optional<WsError>> operator()(detail::WsCore& core) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    ResolvedHost resolved = co_await resolve_tcp(url.host, url.port);
    if (resolved.endpoints.empty()) co_return resolve_failure(resolved.error);
    const std::vector<tcp::endpoint> endpoints = std::move(resolved.endpoints);

    error_code ec;
    tcp::socket socket(ex);
    // Each endpoint is tried in order. A failure to open or to connect is remembered, the socket
    // is closed, and the next endpoint is tried. After the loop the socket is open only if a
    // connect succeeded, and otherwise the last error is reported.
    error_code last = asio::error::host_not_found;
    for (const tcp::endpoint& endpoint : endpoints) {
      socket = open_tcp_socket(ex, endpoint, ec);
      if (ec) {
        last = ec;
        continue;
      }
      auto [connect_ec] = co_await socket.async_connect(endpoint, kTuple);
      if (!connect_ec) break;
      last = connect_ec;
      socket.close(ec);
    }
    if (!socket.is_open()) co_return WsError{WsErrorKind::kConnect, detail::describe(last)};
    // Turns off Nagle so that small frames leave at once; a failure here is ignored.
    socket.set_option(tcp::no_delay(true), ec);

    if (!url.secure) {
      auto& ws = core.stream.emplace<detail::PlainWs>(std::move(socket), &core);
      co_return co_await client_handshake(ws, url, options);
    }
    auto& ws =
        core.stream.emplace<detail::TlsWs>(detail::WatchedSocket(std::move(socket), &core), tls_context());
    auto& tls = ws.next_layer();
    // SNI carries names only, never addresses.
    if (!is_ip_literal(url.host) && !::SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str())) {
      co_return WsError{WsErrorKind::kTls, "falha TLS ao indicar o nome do servidor"};
    }
    tls.set_verify_mode(asio::ssl::verify_peer);
    // verify_peer checks the certificate chain against the system roots, and this callback also
    // requires the certificate to match url.host.
    tls.set_verify_callback(asio::ssl::host_name_verification(url.host));
    auto [tls_ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, kTuple);
    if (tls_ec) co_return WsError{WsErrorKind::kTls, tls_failure(tls, tls_ec)};
    co_return co_await client_handshake(ws, url, options);
  }
};

}  // namespace

Result<WsUrl> parse_ws_url(std::string_view text) {
  WsUrl url;
  const std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return make_error(std::string(kInvalidUrl));
  const std::string_view scheme = text.substr(0, scheme_end);
  if (ascii_iequals(scheme, "wss")) {
    url.secure = true;
  } else if (!ascii_iequals(scheme, "ws")) {
    return make_error(std::string(kInvalidUrl));
  }
  std::string_view rest = text.substr(scheme_end + 3);
  // The fragment is cut before the authority is split, so '#' never reaches the host, the port or
  // the target.
  rest = rest.substr(0, rest.find('#'));
  const std::size_t authority_end = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, authority_end);
  std::string_view target =
      authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

  std::string literal;  // an IPv6 host, its zone's "%25" read as '%'
  std::string_view host;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return make_error(std::string(kInvalidUrl));
    literal = base::unescape_url_zone(authority.substr(1, close - 1));
    host = literal;
    error_code ec;
    (void)asio::ip::make_address_v6(literal, ec);
    if (ec) return make_error(std::string(kInvalidUrl));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return make_error(std::string(kInvalidUrl));
      port = after.substr(1);
      if (port.empty()) return make_error(std::string(kInvalidUrl));
    }
  } else {
    // A second colon stays inside the port text, and from_chars then stops short of the end, so
    // the address is refused.
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) return make_error(std::string(kInvalidUrl));
    }
    if (host.empty()) return make_error(std::string(kInvalidUrl));
    for (char c : host) {
      if (!is_host_char(c)) return make_error(std::string(kInvalidUrl));
    }
  }
  url.host = std::string(host);

  url.port = url.secure ? 443 : 80;
  if (!port.empty()) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // A port is refused when it has trailing characters ("80x"), is 0, or is above 65535. Values
    // that overflow unsigned make from_chars report an error.
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      return make_error(std::string(kInvalidUrl));
    }
    url.port = static_cast<std::uint16_t>(value);
  }

  // Spaces, control bytes and DEL are refused in the target, while bytes of 0x80 and above pass.
  for (char c : target) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return make_error(std::string(kInvalidUrl));
  }
  if (target.empty() || target.front() == '?') {
    url.target = "/" + std::string(target);
  } else {
    url.target = std::string(target);
  }
  return url;
}

asio::awaitable<Expected<WsConnection, WsError>> ws_connect(std::string url, WsClientOptions options) {
  Result<WsUrl> parsed = parse_ws_url(url);
  if (!parsed) co_return WsError{WsErrorKind::kInvalid, parsed.error()};
  for (const auto& header : options.headers) {
    if (!valid_header(header)) co_return WsError{WsErrorKind::kInvalid, "cabeçalho WebSocket inválido"};
  }
  // The dummy name "x" makes this check test only the subprotocol value.
  if (!options.subprotocol.empty() && !valid_header({"x", options.subprotocol})) {
    co_return WsError{WsErrorKind::kInvalid, "cabeçalho WebSocket inválido"};
  }
  const std::chrono::milliseconds timeout = options.connect_timeout;
  // The timeout and the shared WsOptions part are copied out before `options` is moved into
  // ClientOpen.
  const WsOptions common = options;
  // Named first: g++ 12 destroys a braced temporary inside a co_await
  // expression twice.
  ClientOpen open{std::move(*parsed), std::move(options)};
  // A client chose its server: admitted from the start.
  detail::WsAdmission admission;
  // A default WsAdmission starts the connection admitted, and the connect timeout bounds the whole
  // opening.
  co_return co_await detail::open_connection(common, std::move(admission), std::move(open), timeout);
}

}  // namespace tvm::net

namespace tvm::net {

// Takes the place of a default argument, following the header's note on g++ 12 and co_await
// temporaries.
boost::asio::awaitable<Expected<WsConnection, WsError>> ws_connect(std::string url) {
  return ws_connect(std::move(url), WsClientOptions());
}

}  // namespace tvm::net
