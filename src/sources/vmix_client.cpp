/*
 * Fetches one vMix state document over either of two exchanges, and through fetch_vmix_state falls
 * back from one to the other. The HTTP path builds a GET /api/ request, maps status codes and
 * transport failures to VmixError values, and parses the body. The TCP path resolves and connects,
 * sends the XML command, then skips lines until one starts with "XML". That line either carries
 * the document inline or announces a byte count, which BufferedReader then reads exactly; the
 * whole exchange is raced against a deadline. Both paths end in parse_document, and a cancelled
 * exchange ends by exception rather than by error value.
 */
#include "sources/vmix_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/endpoint.h"
#include "base/text.h"
#include "base/utf8.h"
#include "net/as_tuple.h"
#include "records/agent.h"
#include "runtime/task.h"

namespace tvm::sources {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

using net::kTuple;

// Paired with kAuthRequired in status_error; callers decide on that kind, and this text is only
// shown to the operator.
constexpr std::string_view kAuthRequiredText =
    "vMix pediu senha (HTTP 401) — configure usuário/senha do Web Controller";
constexpr std::string_view kTooLargeText = "XML excede 8 MB";
// Size of one async_read_some; a longer line is assembled over several reads before its line feed
// is found.
constexpr std::size_t kTcpReadBuffer = 8192;
// A line before the header is read whole (the document may come on it), so it
// is allowed the largest document plus room for "XML {length} " and CRLF; a
// peer that sends more without a line feed is treated as an oversized document
// instead of being buffered without end.
constexpr std::size_t kMaxTcpLine = kMaxVmixDocument + 64;

VmixError other_error(std::string text) {
  return VmixError{VmixErrorKind::kOther, std::move(text)};
}

// Whole milliseconds, truncated: 1.9 ms gives 1. A negative span reads as 0.
std::uint64_t elapsed_ms(Clock::time_point start) {
  const auto d = Clock::now() - start;
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Invalid bytes are replaced before parsing, so one stray byte does not fail the read. The latency
// is taken after the parse, so it covers the exchange and the parse together.
VmixResult parse_document(std::string bytes, Clock::time_point start) {
  auto parsed = parse_vmix_xml(to_utf8_lossy(std::move(bytes)));
  if (!parsed.ok()) return other_error(parsed.error());
  VmixState state = std::move(*parsed);
  state.latencyMs = elapsed_ms(start);
  return state;
}

// The error of a status outside 200..299; none for a success.
std::optional<VmixError> status_error(int status) {
  // 401 is tested before the range so it gets its own kind. For example, 404 gives "HTTP 404",
  // while 204 gives nothing.
  if (status == 401) return VmixError{VmixErrorKind::kAuthRequired, std::string(kAuthRequiredText)};
  if (status < 200 || status > 299) return other_error(fmt::format("HTTP {}", status));
  return std::nullopt;
}

// The last whitespace-separated word of a trimmed, valid UTF-8 line.
std::string_view last_word(std::string_view line) {
  // `word` is the byte index just past the last space seen. Undecodable bytes advance one byte and
  // never count as space. For "XML 1234", word becomes 4 and the result is "1234".
  std::size_t word = 0;
  for (std::size_t i = 0; i < line.size();) {
    const auto d = base::decode_utf8(line, i);
    const std::size_t len = d.length == 0 ? 1 : d.length;
    if (d.length != 0 && base::is_unicode_space(d.code_point)) word = i + len;
    i += len;
  }
  return line.substr(word);
}

// Digits with an optional leading plus sign, within 64 bits.
std::optional<std::uint64_t> parse_length(std::string_view t) {
  // "+12" gives 12. "-1", "12a", "+" and anything past 2^64-1 (from_chars reports out of range)
  // give nothing.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc{} || end != t.data() + t.size()) return std::nullopt;
  return v;
}

// A cancelled task must end, not carry on with an error value.
void rethrow_if_aborted(const boost::system::error_code& ec) {
  // Every other error is returned as a value for the caller to put into words.
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

// Reads the TCP API's answer a line at a time through one buffer, then hands
// what it already holds to the document read.
class BufferedReader {
 public:
  // Holds the socket by reference, so the socket must outlive the reader. buffer_[begin_, end_)
  // holds received bytes not yet handed out.
  explicit BufferedReader(tcp::socket& socket) : socket_(socket) {}

  struct Line {
    std::string bytes;                // line feed included when there was one
    boost::system::error_code error;  // eof only when nothing was read
    bool too_long = false;
  };

  // Takes up to the first line feed among the buffered bytes. Failing that, it moves them all into
  // the line and refills from the socket. It returns on a line feed, on a line past kMaxTcpLine,
  // or on a socket error.
  asio::awaitable<Line> read_line() {
    Line line;
    while (true) {
      const char* from = buffer_.data() + begin_;
      if (const void* lf = std::memchr(from, '\n', end_ - begin_)) {
        const std::size_t n = static_cast<std::size_t>(static_cast<const char*>(lf) - from) + 1;
        line.bytes.append(from, n);
        begin_ += n;
        line.too_long = line.bytes.size() > kMaxTcpLine;
        co_return line;
      }
      line.bytes.append(from, end_ - begin_);
      // Emptied so that the next read fills the buffer from its start.
      begin_ = end_ = 0;
      if (line.bytes.size() > kMaxTcpLine) {
        line.too_long = true;
        co_return line;
      }
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer_), kTuple);
      rethrow_if_aborted(ec);
      // Bytes already gathered are returned as a final line. An eof with nothing read is reported
      // as the error.
      if (ec == asio::error::eof && !line.bytes.empty()) co_return line;  // a last line without line feed
      if (ec) {
        line.error = ec;
        co_return line;
      }
      end_ = n;
    }
  }

  // Exactly `size` bytes: first those already buffered, then the socket's.
  // Returns the failure, eof when the peer closed first.
  asio::awaitable<boost::system::error_code> read_exact(std::string& out, std::size_t size) {
    out.resize(size);
    // read_line may have read past the header into the document. For example, if "XML 5000\r\n"
    // arrived with 3000 document bytes, those 3000 are copied here and the last 2000 come from the
    // socket.
    const std::size_t held = std::min(size, end_ - begin_);
    std::memcpy(out.data(), buffer_.data() + begin_, held);
    begin_ += held;
    if (held == size) co_return boost::system::error_code{};
    auto [ec, n] = co_await asio::async_read(socket_, asio::buffer(out.data() + held, size - held), kTuple);
    rethrow_if_aborted(ec);
    co_return ec;
  }

 private:
  tcp::socket& socket_;
  std::array<char, kTcpReadBuffer> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

asio::awaitable<VmixResult> tcp_exchange(std::string host, std::uint16_t port, Clock::time_point start) {
  const auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [rec, endpoints] = co_await resolver.async_resolve(host, std::to_string(port), kTuple);
  rethrow_if_aborted(rec);
  // Resolution and connection failures both become the same unreachable error, naming only the
  // port.
  if (rec) co_return vmix_tcp_unreachable_error(port, rec);
  tcp::socket socket(executor);
  auto [cec, endpoint] = co_await asio::async_connect(socket, endpoints, kTuple);
  rethrow_if_aborted(cec);
  if (cec) co_return vmix_tcp_unreachable_error(port, cec);

  static constexpr std::string_view kCommand = "XML\r\n";
  auto [wec, written] = co_await asio::async_write(socket, asio::buffer(kCommand), kTuple);
  rethrow_if_aborted(wec);
  if (wec) co_return other_error(wec.message());

  BufferedReader reader(socket);
  while (true) {
    BufferedReader::Line line = co_await reader.read_line();
    if (line.error == asio::error::eof) co_return other_error("vMix fechou a conexão TCP");
    if (line.error) co_return other_error(line.error.message());
    if (line.too_long) co_return other_error(std::string(kTooLargeText));
    // Checked before trimming, since trim_unicode decodes the line as UTF-8.
    if (!base::is_valid_utf8(line.bytes)) co_return other_error("resposta TCP do vMix não é texto UTF-8");
    const std::string_view trimmed = base::trim_unicode(line.bytes);
    // Lines that do not start with "XML" are passed over, and the loop reads on.
    if (!trimmed.starts_with("XML")) continue;

    // An inline answer such as "XML <vmix>…</vmix>" is taken from its first '<'.
    if (trimmed.find("<vmix") != std::string_view::npos) {
      co_return parse_document(std::string(trimmed.substr(trimmed.find('<'))), start);
    }
    // "XML 51234" makes the next 51234 bytes the document. The limit is checked before any buffer
    // is sized.
    const auto length = parse_length(last_word(trimmed));
    if (!length) co_return other_error(fmt::format("resposta TCP inesperada: {}", trimmed));
    if (*length > kMaxVmixDocument) co_return other_error(std::string(kTooLargeText));
    std::string document;
    const auto rerr = co_await reader.read_exact(document, static_cast<std::size_t>(*length));
    // The peer closed before the announced length arrived.
    if (rerr == asio::error::eof) co_return other_error("early eof");
    if (rerr) co_return other_error(rerr.message());
    co_return parse_document(std::move(document), start);
  }
}

}  // namespace

net::HttpRequest vmix_http_request(std::string_view host, std::uint16_t port, bool https, std::string user,
                                   std::string password, std::chrono::milliseconds timeout) {
  // Any scheme or port written in the operator's host text wins over `https` and `port`.
  const base::Endpoint endpoint = base::parse_endpoint(host);
  net::HttpRequest request;
  request.method = "GET";
  request.url.scheme = endpoint.secure.value_or(https) ? "https" : "http";
  request.url.host = endpoint.host;
  request.url.port = endpoint.port.value_or(port);
  request.url.path = "/api/";
  request.headers.emplace_back("Accept", "application/xml, text/xml");
  if (!user.empty() || !password.empty()) request.basic_auth.emplace(std::move(user), std::move(password));
  request.timeout = timeout;
  request.body_limit = kMaxVmixDocument;
  // A refused login or an error page decides on its status alone: its body
  // could be huge or never end.
  request.success_body_only = true;
  return request;
}

asio::awaitable<VmixResult> fetch_vmix_state_http(net::HttpClient& client, std::string host,
                                                  std::uint16_t port, bool https, std::string user,
                                                  std::string password, std::chrono::milliseconds timeout) {
  net::HttpRequest request =
      vmix_http_request(host, port, https, std::move(user), std::move(password), timeout);
  // Taken before sending, so latency covers the request, the reply and the parse.
  const auto start = Clock::now();
  net::HttpOutcome outcome = co_await client.send(std::move(request));
  if (auto* error = std::get_if<net::HttpError>(&outcome)) {
    // A failure after the status line still answers with the status first: a
    // refused login with a huge page is a refused login.
    if (error->status != 0) {
      // For example, a 401 whose page hit the body limit reports kAuthRequired, not an oversized
      // document.
      if (auto e = status_error(error->status)) co_return std::move(*e);
    }
    if (error->kind == net::HttpErrorKind::BodyLimit) co_return other_error(std::string(kTooLargeText));
    co_return vmix_http_error(*error);
  }
  auto& response = std::get<net::HttpResponse>(outcome);
  if (auto e = status_error(response.status)) co_return std::move(*e);
  // Exactly kMaxVmixDocument bytes pass; one more byte is refused.
  if (response.body.size() > kMaxVmixDocument) co_return other_error(std::string(kTooLargeText));
  co_return parse_document(std::move(response.body), start);
}

asio::awaitable<VmixResult> fetch_vmix_state_tcp(std::string host, std::uint16_t port,
                                                 std::chrono::milliseconds deadline) {
  using namespace asio::experimental::awaitable_operators;
  const auto start = Clock::now();
  // Whichever ends first: the exchange, or the deadline, which cancels the
  // exchange and drops its connection.
  auto raced =
      co_await (tcp_exchange(std::move(host), port, start) || runtime::sleep_until(start + deadline));
  // Index 1 means the timer finished first. The deadline counts from `start`, before resolution,
  // so slow name lookup uses up the same budget.
  if (raced.index() == 1) co_return other_error("tempo esgotado na API TCP do vMix");
  co_return std::get<0>(std::move(raced));
}

namespace {

asio::awaitable<VmixResult> ask_web_controller(const VmixReadTargets& targets) {
  if (targets.client == nullptr) co_return other_error("cliente HTTP indisponível");
  // The strings are copied into the coroutine's by-value parameters when this call is made. The
  // reading therefore no longer depends on `targets` once created.
  auto reading = fetch_vmix_state_http(*targets.client, targets.http_host, targets.http_port, targets.https,
                                       targets.user, targets.password, targets.http_timeout);
  co_return co_await std::move(reading);
}

asio::awaitable<VmixResult> ask_tcp_api(const VmixReadTargets& targets) {
  auto reading = fetch_vmix_state_tcp(targets.tcp_host, targets.tcp_port, targets.tcp_deadline);
  co_return co_await std::move(reading);
}

asio::awaitable<VmixResult> ask(VmixApi api, const VmixReadTargets& targets) {
  if (api == VmixApi::kWebController) co_return co_await ask_web_controller(targets);
  co_return co_await ask_tcp_api(targets);
}

}  // namespace

// `targets` is held by value in this frame, so the references passed to ask stay valid across both
// attempts.
asio::awaitable<Expected<VmixState, VmixReadFailure>> fetch_vmix_state(VmixApi first,
                                                                       VmixReadTargets targets) {
  const VmixApi second = first == VmixApi::kWebController ? VmixApi::kTcp : VmixApi::kWebController;
  VmixResult first_read = co_await ask(first, targets);
  if (first_read.ok()) co_return std::move(*first_read);
  VmixResult second_read = co_await ask(second, targets);
  if (second_read.ok()) co_return std::move(*second_read);
  // Each error goes to its own slot whichever API was asked first. With first = kTcp, first_read's
  // error becomes .tcp.
  const bool http_first = first == VmixApi::kWebController;
  co_return VmixReadFailure{http_first ? first_read.error() : second_read.error(),
                            http_first ? second_read.error() : first_read.error()};
}

std::string describe_network_error(const net::HttpError& error) {
  switch (error.kind) {
    case net::HttpErrorKind::Timeout:
      return "tempo esgotado (sem resposta)";
    case net::HttpErrorKind::Connect:
      return "conexão recusada/inacessível";
    default:
      break;
  }
  // The cut counts UTF-8 sequences, not bytes, and an invalid byte counts as one character. For
  // example, 200 two-byte characters keep 280 bytes.
  constexpr std::size_t kMaxChars = 140;
  const std::string& text = error.text;
  std::size_t i = 0;
  for (std::size_t chars = 0; chars < kMaxChars && i < text.size(); ++chars) {
    const std::size_t len = base::utf8_sequence_length(text, i);
    i += len == 0 ? 1 : len;
  }
  return text.substr(0, i);
}

VmixError vmix_http_error(const net::HttpError& error) {
  return other_error(describe_network_error(error));
}

VmixError vmix_tcp_unreachable_error(std::uint16_t port, boost::system::error_code /*error*/) {
  return other_error(fmt::format("API TCP do vMix inacessível (porta {})", port));
}

// The text names the TCP attempt before the HTTP one, each with its configured port.
VmixError vmix_unreachable_error(const records::AgentConfig& config, const VmixError& tcp, VmixError http) {
  return other_error(fmt::format("vMix não respondeu (TCP {}: {}; HTTP {}: {})", config.vmixTcpPort, tcp.text,
                                 config.vmixHttpPort, http.text));
}

}  // namespace tvm::sources
