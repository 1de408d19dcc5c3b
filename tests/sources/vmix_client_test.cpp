/*
 * Tests of the vMix client: how request URLs and Basic authentication are built from the
 * operator's host text, which Portuguese error texts the client produces, and how HTTP and TCP
 * reads behave against a scripted loopback peer, a refused port or the vMix simulator.
 * ScriptedPeer accepts one connection on its own thread, stores under its mutex what the client
 * sent up to a terminator, then runs a script that writes an answer, stays silent or drains until
 * the client closes. VmixClientTest makes its HttpClient on first use and drops it in TearDown
 * before the run time goes. The fallback tests run two peers at once and check, from what each
 * received, which API a read asked.
 */
#include "sources/vmix_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/utf8.h"
#include "net/http_client.h"
#include "records/agent.h"
#include "runtime/runtime_test_util.h"
#include "simulators/vmix_simulator.h"
#include "sources/vmix_documents.h"

namespace tvm::sources {
namespace {

using namespace std::chrono_literals;

// ---- a scripted peer on a raw socket -----------------------------------------

void send_all(int fd, std::string_view data) {
  // Loops because send may write only part of the buffer; MSG_NOSIGNAL turns a write to a closed
  // connection into an error return instead of a SIGPIPE that would kill the test process.
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // the client went away: the script has nothing more to do
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Bytes until `end` is seen (included), or until the peer closes.
std::string read_until(int fd, std::string_view end) {
  // Reads one byte at a time so nothing past `end` is consumed: whatever the client sends after it
  // is left in the socket for the script.
  std::string got;
  char c;
  while (got.find(end) == std::string::npos && ::recv(fd, &c, 1, 0) == 1) got += c;
  return got;
}

// Waits for the client to drop the connection: how a silent peer ends.
void wait_for_close(int fd) {
  // recv returns 0 when the client closes and a negative value on error; either ends the loop.
  char buf[4096];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

// One connection on 127.0.0.1, port 0, served by `script` on its own thread;
// what the client sent first is kept for the test.
class ScriptedPeer {
 public:
  using Script = std::function<void(int fd)>;

  ScriptedPeer(std::string_view first_line_end, Script script) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listen_fd_, 4) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "no listening socket";
      return;
    }
    port_ = ntohs(addr.sin_port);
    // `end` is copied into a std::string because the string_view argument may not outlive the
    // constructor, while the thread runs until the destructor joins it.
    thread_ = std::thread([this, end = std::string(first_line_end), script = std::move(script)] {
      // Exactly one connection is accepted; when the destructor shuts the listener down before any
      // client came, accept4 fails and the thread ends without running the script.
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      {
        // received_ is filled before the script answers, so after a client call returns the test
        // sees the whole request that preceded the answer.
        std::string got = read_until(fd, end);
        std::lock_guard<std::mutex> lock(mutex_);
        received_ = std::move(got);
      }
      // Closing after the script is what ends the answer for the client, matching the Connection:
      // close the answers announce.
      script(fd);
      ::close(fd);
    });
  }

  // The join waits for the script, so a script that waits for the client to close needs the client
  // call to have already dropped its connection before the peer is destroyed.
  ~ScriptedPeer() {
    ::shutdown(listen_fd_, SHUT_RDWR);  // wakes an accept that never came
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
  }

  std::uint16_t port() const { return port_; }
  // The lock pairs with the peer thread's write of received_; an empty result means the client
  // never connected or sent nothing.
  std::string received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

 private:
  // -1 until socket() succeeds; the destructor calls shutdown and close on it in every case.
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::string received_;
};

// A port on 127.0.0.1 where nothing listens.
std::uint16_t refused_port() {
  // The socket is bound to an ephemeral port but never listened on, then closed, so a connection
  // to the returned port is refused rather than left hanging.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Builds a full answer whose Content-Length matches the body; the reason phrase is a bare X. Each
// line in extra_headers must end in CRLF. Example: http_answer(500, "<vmix/>") announces
// Content-Length: 7.
std::string http_answer(int status, std::string_view body, std::string_view extra_headers = "") {
  return fmt::format(
      "HTTP/1.1 {} X\r\nContent-Type: text/xml\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n{}",
      status, body.size(), extra_headers, body);
}

// A well-formed document of exactly `size` bytes.
std::string padded_document(std::size_t size) {
  // The base document is 33 bytes; resize pads it with spaces after the closing tag, so any size
  // of at least 33 still parses with version 7.
  std::string d = "<vmix><version>7</version></vmix>";
  d.resize(size, ' ');
  return d;
}

// Walks the header lines that follow the request line, comparing names without regard to case and
// returning the value with its leading spaces removed; "<absent>" marks a header not sent.
std::string header_of(const std::string& request, std::string_view name) {
  for (std::size_t at = request.find("\r\n"); at != std::string::npos;) {
    const std::size_t next = request.find("\r\n", at + 2);
    const std::string line = request.substr(at + 2, next == std::string::npos ? next : next - at - 2);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos &&
        strcasecmp(line.substr(0, colon).c_str(), std::string(name).c_str()) == 0) {
      // Takes the text from the first non-space after the colon to the end of the line.
      return line.substr(line.find_first_not_of(' ', colon + 1));
    }
    at = next;
  }
  return "<absent>";
}

// Every read goes through run(), so each test waits for the coroutine to finish before it checks
// the result.
class VmixClientTest : public runtime::testing::RuntimeTest {
 protected:
  void TearDown() override {
    client_.reset();
    RuntimeTest::TearDown();
  }

  // Always asks over plain HTTP (https false); the default timeout is scaled by kSlowdown so slow
  // machines do not turn successes into timeouts.
  VmixResult http(std::string host, std::uint16_t port, std::string user = "", std::string password = "",
                  std::chrono::milliseconds timeout = 3s * runtime::testing::kSlowdown) {
    if (!client_) client_ = std::make_unique<net::HttpClient>(runtime_->io_context());
    return run(fetch_vmix_state_http(*client_, std::move(host), port, false, std::move(user),
                                     std::move(password), timeout));
  }
  VmixResult tcp(std::uint16_t port, std::chrono::milliseconds deadline = 3s * runtime::testing::kSlowdown) {
    return run(fetch_vmix_state_tcp("127.0.0.1", port, deadline));
  }

  std::unique_ptr<net::HttpClient> client_;
};

// Flattens a result to one string so successes and failures compare with a single EXPECT_EQ.
std::string text_of(const VmixResult& r) {
  return r.ok() ? "<ok>" : r.error().text;
}

// ---- texts and requests --------------------------------------------------------

TEST(VmixHttpRequest, AddressFromTheOperatorsHostText) {
  struct Case {
    std::string_view host;
    std::uint16_t port;
    bool https;
    std::string_view url;
  };
  // A scheme or port in the host text overrides the port and https arguments, wss counts as https,
  // scheme case does not matter, surrounding spaces and any path or query are dropped, and the
  // host's own case is kept.
  const Case cases[] = {
      {"10.0.0.5", 8088, false, "http://10.0.0.5:8088/api/"},
      {"10.0.0.5", 8088, true, "https://10.0.0.5:8088/api/"},
      {"https://10.0.0.5:9000", 8088, false, "https://10.0.0.5:9000/api/"},
      {"HTTPS://vmix-sala3:9000/x", 8088, false, "https://vmix-sala3:9000/api/"},
      {"http://sala4", 8088, true, "http://sala4:8088/api/"},  // a plain prefix wins over the flag
      {"wss://sala5:1", 8088, false, "https://sala5:1/api/"},
      {"  Sala6:77/?a=b ", 8088, false, "http://Sala6:77/api/"},
  };
  for (const auto& c : cases) {
    const net::HttpRequest r = vmix_http_request(c.host, c.port, c.https, "", "", 2500ms);
    const auto url = net::build_url(r.url);
    ASSERT_TRUE(url.ok()) << c.host;
    EXPECT_EQ(*url, c.url) << c.host;
    EXPECT_EQ(r.method, "GET");
    // Besides the URL, each request is a bodiless GET that asks for XML, caps the body at
    // kMaxVmixDocument and keeps a body only for a successful status.
    EXPECT_EQ(r.headers, (net::HttpHeaders{{"Accept", "application/xml, text/xml"}}));
    EXPECT_EQ(r.timeout, 2500ms);
    EXPECT_EQ(r.body_limit, kMaxVmixDocument);
    EXPECT_TRUE(r.success_body_only);
    EXPECT_TRUE(r.body.empty());
  }
}

TEST(VmixHttpRequest, BasicAuthenticationOnlyWithCredentials) {
  using Auth = std::optional<std::pair<std::string, std::string>>;
  struct Case {
    std::string user, password;
    Auth auth;
  };
  // Authentication is attached as soon as either the user or the password is non-empty; only the
  // fully empty pair sends none.
  const Case cases[] = {
      {"", "", std::nullopt},
      {"admin", "", Auth({"admin", ""})},
      {"", "x", Auth({"", "x"})},
      {"admin", "s3nh@:ç", Auth({"admin", "s3nh@:ç"})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vmix_http_request("h", 1, false, c.user, c.password, 1s).basic_auth, c.auth)
        << c.user << c.password;
  }
}

TEST(VmixErrors, DescribeNetworkError) {
  // 23 ASCII bytes of prefix, then 200 pairs of ã (2 bytes) and € (3 bytes). Cut at 140
  // characters, it keeps 23 + 117 characters: 58 pairs (290 bytes) and one ã (2 bytes), 315 bytes
  // in all, so no character is split.
  const std::string long_text = "error sending request: " + [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "ã€";
    return s;
  }();
  struct Case {
    net::HttpErrorKind kind;
    std::string text;
    std::string want;
  };
  // Only timeouts and refused connections get translated texts; every other kind passes its text
  // through.
  const Case cases[] = {
      {net::HttpErrorKind::Timeout, "error sending request: operation timed out",
       "tempo esgotado (sem resposta)"},
      {net::HttpErrorKind::Connect, "error sending request: connection refused",
       "conexão recusada/inacessível"},
      {net::HttpErrorKind::Request, "error sending request: reset", "error sending request: reset"},
      {net::HttpErrorKind::Builder, "builder error: bad host", "builder error: bad host"},
      {net::HttpErrorKind::Body, "error decoding response body: eof", "error decoding response body: eof"},
      {net::HttpErrorKind::Decode, "error decoding response body: gzip",
       "error decoding response body: gzip"},
      {net::HttpErrorKind::Request, long_text,
       long_text.substr(0,
                        23 + (140 - 23) / 2 * 5 + 2)},  // 140 characters: ASCII, then ã (2 bytes) € (3 bytes)
  };
  for (const auto& c : cases) {
    const std::string got = describe_network_error(net::HttpError{c.kind, c.text});
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(base::is_valid_utf8(got));
    // Each network error maps to kOther with the same described text.
    EXPECT_EQ(vmix_http_error(net::HttpError{c.kind, c.text}), (VmixError{VmixErrorKind::kOther, c.want}));
  }
  // Pins the byte sizes of the two texts: the first is plain ASCII, while ã and í make the second
  // 30 bytes for 28 characters, which holds only if the literals are UTF-8.
  EXPECT_EQ(std::string("tempo esgotado (sem resposta)").size(), 29u);
  EXPECT_EQ(std::string("conexão recusada/inacessível").size(), 30u);
}

TEST(VmixErrors, UnreachableTexts) {
  const VmixError tcp =
      vmix_tcp_unreachable_error(8099, make_error_code(boost::asio::error::connection_refused));
  EXPECT_EQ(tcp, (VmixError{VmixErrorKind::kOther, "API TCP do vMix inacessível (porta 8099)"}));
  // The numbers after TCP and HTTP in the joined text come from the config, here a default
  // AgentConfig, while each part after the colon is the error text of that API.
  const VmixError both = vmix_unreachable_error(
      records::AgentConfig{}, tcp, vmix_http_error(net::HttpError{net::HttpErrorKind::Connect, "x"}));
  EXPECT_EQ(both.text,
            "vMix não respondeu (TCP 8099: API TCP do vMix inacessível (porta 8099); HTTP 8088: "
            "conexão recusada/inacessível)");
}

// ---- HTTP against a loopback peer --------------------------------------------------

TEST_F(VmixClientTest, HttpReadsTheDocument) {
  const std::string doc = testing::simulator_document();
  // HTTP peers read up to the blank line that ends the request headers.
  ScriptedPeer peer("\r\n\r\n", [&](int fd) { send_all(fd, http_answer(200, doc)); });
  const VmixResult r = http("127.0.0.1", peer.port());
  ASSERT_TRUE(r.ok()) << text_of(r);
  EXPECT_EQ(r->version, "28.0.0.42");
  EXPECT_EQ(r->inputs.size(), 4u);
  const std::string request = peer.received();
  EXPECT_TRUE(request.starts_with("GET /api/ HTTP/1.1\r\n")) << request;
  EXPECT_EQ(header_of(request, "Accept"), "application/xml, text/xml");
  EXPECT_EQ(header_of(request, "Authorization"), "<absent>");
}

TEST_F(VmixClientTest, HttpHostTextCarriesSchemeAndPort) {
  ScriptedPeer peer("\r\n\r\n", [&](int fd) { send_all(fd, http_answer(200, "<vmix/>")); });
  // The port argument 1 is wrong on purpose: the call succeeds only if the port written in the
  // host text is the one used.
  const VmixResult r = http(fmt::format("HTTP://127.0.0.1:{}/qualquer", peer.port()), 1);
  EXPECT_TRUE(r.ok()) << text_of(r);
}

TEST_F(VmixClientTest, HttpSendsBasicAuthentication) {
  struct Case {
    std::string user, password;
    std::string header;
  };
  const Case cases[] = {
      {"admin", "", "Basic " + base::base64_encode("admin:")},
      {"", "x", "Basic " + base::base64_encode(":x")},
      {"operador", "s3nh@ç", "Basic " + base::base64_encode("operador:s3nh@ç")},
  };
  for (const auto& c : cases) {
    // A new peer for each case, since a peer serves one connection.
    ScriptedPeer peer("\r\n\r\n", [&](int fd) { send_all(fd, http_answer(200, "<vmix/>")); });
    EXPECT_TRUE(http("127.0.0.1", peer.port(), c.user, c.password).ok());
    EXPECT_EQ(header_of(peer.received(), "Authorization"), c.header);
  }
  // Anchors the helper itself against a known value, so the header checks above do not merely
  // compare the helper with itself.
  EXPECT_EQ(base::base64_encode("admin:"), "YWRtaW46");
}

TEST_F(VmixClientTest, HttpStatusesAndBodies) {
  const std::string auth_text = "vMix pediu senha (HTTP 401) — configure usuário/senha do Web Controller";
  struct Case {
    std::string answer;
    VmixErrorKind kind;
    std::string text;
  };
  // 401 gives kAuthRequired whatever the body; other non-success statuses give "HTTP n"; an empty
  // body, a non-vMix root or a body past the cap are refused after a 200.
  const Case cases[] = {
      {http_answer(401, "<html>login</html>", "WWW-Authenticate: Basic realm=\"vMix\"\r\n"),
       VmixErrorKind::kAuthRequired, auth_text},
      // The status decides before the body, however large the body.
      {http_answer(401, std::string(kMaxVmixDocument + 100, 'x')), VmixErrorKind::kAuthRequired, auth_text},
      {http_answer(500, "<vmix/>"), VmixErrorKind::kOther, "HTTP 500"},
      {http_answer(404, ""), VmixErrorKind::kOther, "HTTP 404"},
      {http_answer(302, "", "Location: /login\r\n"), VmixErrorKind::kOther, "HTTP 302"},
      {"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", VmixErrorKind::kOther,
       "resposta vazia ou não é XML do vMix"},
      {http_answer(200, "<html/>"), VmixErrorKind::kOther, "resposta não é XML do vMix (raiz <html>)"},
      {http_answer(200, padded_document(kMaxVmixDocument + 1)), VmixErrorKind::kOther, "XML excede 8 MB"},
      // No length announced: the cap still counts while reading.
      {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + padded_document(kMaxVmixDocument + 1),
       VmixErrorKind::kOther, "XML excede 8 MB"},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer("\r\n\r\n", [&](int fd) { send_all(fd, c.answer); });
    const VmixResult r = http("127.0.0.1", peer.port());
    ASSERT_FALSE(r.ok()) << c.answer.substr(0, 60);
    EXPECT_EQ(r.error(), (VmixError{c.kind, c.text})) << c.answer.substr(0, 60);
  }
}

// The peer sends only a head and part of a body, then waits for the client to close; a passing
// case shows the status alone ended the read, before the body was complete.
TEST_F(VmixClientTest, HttpErrorStatusDecidesOnceTheHeaderIsIn) {
  // The body never ends and the client's own time-out is far beyond the
  // test's limit: only the status can end these calls.
  const std::string auth_text = "vMix pediu senha (HTTP 401) — configure usuário/senha do Web Controller";
  struct Case {
    std::string head_and_part;
    VmixError want;
  };
  // Covers a fixed length, a chunked body and an interim 100 Continue that must be skipped so the
  // final 404 is the one reported.
  const Case cases[] = {
      {"HTTP/1.1 401 Unauthorized\r\nContent-Length: 1000000\r\n\r\n<html>",
       {VmixErrorKind::kAuthRequired, auth_text}},
      {"HTTP/1.1 500 X\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n",
       {VmixErrorKind::kOther, "HTTP 500"}},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 X\r\n\r\n<html>", {VmixErrorKind::kOther, "HTTP 404"}},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer("\r\n\r\n", [&](int fd) {
      send_all(fd, c.head_and_part);
      wait_for_close(fd);
    });
    const VmixResult r = http("127.0.0.1", peer.port(), "", "", 10min);
    ASSERT_FALSE(r.ok()) << c.head_and_part;
    EXPECT_EQ(r.error(), c.want) << c.head_and_part;
  }
}

// The first block shows a document of exactly kMaxVmixDocument bytes is accepted; the second shows
// an invalid byte 0xFF is replaced by U+FFFD (EF BF BD) rather than failing the read.
TEST_F(VmixClientTest, HttpLargestDocumentAndRepairedText) {
  {
    ScriptedPeer peer("\r\n\r\n",
                      [&](int fd) { send_all(fd, http_answer(200, padded_document(kMaxVmixDocument))); });
    const VmixResult r = http("127.0.0.1", peer.port());
    ASSERT_TRUE(r.ok()) << text_of(r);
    EXPECT_EQ(r->version, "7");
  }
  {
    ScriptedPeer peer(
        "\r\n\r\n", [&](int fd) { send_all(fd, http_answer(200, "<vmix><version>2\xFF</version></vmix>")); });
    const VmixResult r = http("127.0.0.1", peer.port());
    ASSERT_TRUE(r.ok()) << text_of(r);
    EXPECT_EQ(r->version, "2\xEF\xBF\xBD");
  }
}

TEST_F(VmixClientTest, HttpRefusedAndSilentPeers) {
  // Refused connection and silent peer map to the two translated network texts; the 200 ms timeout
  // keeps the silent case short.
  EXPECT_EQ(text_of(http("127.0.0.1", refused_port())), "conexão recusada/inacessível");
  ScriptedPeer silent("\r\n\r\n", wait_for_close);
  EXPECT_EQ(text_of(http("127.0.0.1", silent.port(), "", "", 200ms)), "tempo esgotado (sem resposta)");
}

TEST_F(VmixClientTest, LatencyCountsTheExchange) {
  // The peer sleeps 60 ms before answering, so the measured latency must be at least that; the
  // upper bound only catches a wildly wrong clock.
  ScriptedPeer peer("\r\n\r\n", [](int fd) {
    std::this_thread::sleep_for(60ms);  // the latency itself is what is measured
    send_all(fd, http_answer(200, "<vmix/>"));
  });
  const VmixResult r = http("127.0.0.1", peer.port());
  ASSERT_TRUE(r.ok()) << text_of(r);
  EXPECT_GE(r->latencyMs, 60u);
  EXPECT_LT(r->latencyMs, 3000u);
}

// ---- TCP against a scripted peer --------------------------------------------------

TEST_F(VmixClientTest, TcpFramings) {
  // TCP peers end the first read at a newline, since the client's command is the single line XML
  // followed by CRLF.
  const std::string doc5120 = padded_document(5120);
  const std::string one_line = "<vmix><version>9</version></vmix>";
  struct Case {
    std::string name;
    std::string answer;  // sent after the command; the peer then closes
    std::string want;    // version read, or the failure's text
    bool ok;
  };
  // Lines before a header line of XML and a length are skipped (here lowercase xml 3 and XM L are
  // skipped), spaces around the header are allowed, the document may start on the header line,
  // bytes past the announced length are ignored, and a malformed length is echoed in the error
  // text.
  const Case cases[] = {
      {"skipped first line", "bem-vindo\r\nXML 5120\r\n" + doc5120 + "</lixo>", "7", true},
      {"several lines first", "\r\n  \r\nxml 3\r\n XM L\r\n  XML 5120  \r\n" + doc5120, "7", true},
      {"document on the header line", "XML 33 " + one_line + "\r\n<<<lixo", "9", true},
      {"document on the last line", "XML " + one_line, "9", true},
      {"plus sign", "XML +12\r\n<vmix/>     </x>", "", true},
      {"letters", "XML abc\r\n", "resposta TCP inesperada: XML abc", false},
      {"negative", "XML -5\r\n", "resposta TCP inesperada: XML -5", false},
      {"lone sign", "XML +\r\n", "resposta TCP inesperada: XML +", false},
      {"beyond 64 bits", "XML 18446744073709551616\r\n", "resposta TCP inesperada: XML 18446744073709551616",
       false},
      {"no length", "XML\r\n", "resposta TCP inesperada: XML", false},
      {"last word", "XML 5 x\r\n", "resposta TCP inesperada: XML 5 x", false},
      {"too large", "XML 8388609\r\n", "XML excede 8 MB", false},
      {"empty document", "XML 0\r\n", "resposta vazia ou não é XML do vMix", false},
      {"early eof", "XML 100\r\n<vmix><version>1</version>", "early eof", false},
      {"closed before any line", "", "vMix fechou a conexão TCP", false},
      {"closed after other lines", "oi\r\ntudo bem?\r\n", "vMix fechou a conexão TCP", false},
      {"not UTF-8", "\xFF\xFE\r\nXML 7\r\n<vmix/>", "resposta TCP do vMix não é texto UTF-8", false},
      {"not a vMix document", "XML 7\r\n<html/>", "resposta não é XML do vMix (raiz <html>)", false},
  };
  // Every case also checks the client sent exactly XML then CRLF, and that each failure is kOther.
  for (const auto& c : cases) {
    ScriptedPeer peer("\n", [&](int fd) { send_all(fd, c.answer); });
    const VmixResult r = tcp(peer.port());
    EXPECT_EQ(peer.received(), "XML\r\n") << c.name;
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << text_of(r);
      EXPECT_EQ(r->version, c.want) << c.name;
    } else {
      EXPECT_EQ(text_of(r), c.want) << c.name;
      if (!r.ok()) {
        EXPECT_EQ(r.error().kind, VmixErrorKind::kOther);
      }
    }
  }
}

// 10 s deadlines because these cases move about 8 MB over loopback.
TEST_F(VmixClientTest, TcpLargestDocumentAndEndlessLine) {
  {
    // The header announces 8388608 bytes and the document is padded to kMaxVmixDocument; the read
    // succeeds only when the two match.
    ScriptedPeer peer("\n",
                      [&](int fd) { send_all(fd, "XML 8388608\r\n" + padded_document(kMaxVmixDocument)); });
    const VmixResult r = tcp(peer.port(), 10s);
    ASSERT_TRUE(r.ok()) << text_of(r);
    EXPECT_EQ(r->version, "7");
  }
  {
    // A line that never ends is refused once it outgrows any document.
    ScriptedPeer peer("\n", [&](int fd) {
      // No newline ever comes, so the client can only end this by counting the line against the
      // size cap.
      send_all(fd, std::string(kMaxVmixDocument + 100, 'x'));
      wait_for_close(fd);
    });
    EXPECT_EQ(text_of(tcp(peer.port(), 10s)), "XML excede 8 MB");
  }
}

TEST_F(VmixClientTest, TcpRefusedAndDeadline) {
  // The TCP text names the port that refused.
  const std::uint16_t port = refused_port();
  EXPECT_EQ(text_of(tcp(port)), fmt::format("API TCP do vMix inacessível (porta {})", port));

  // Lines without an XML header keep the client waiting; the 150 ms deadline is what ends it.
  ScriptedPeer chatty("\n", [](int fd) {
    send_all(fd, "oi\r\nainda não\r\n");
    wait_for_close(fd);  // the client's deadline ends the exchange and drops the connection
  });
  EXPECT_EQ(text_of(tcp(chatty.port(), 150ms)), "tempo esgotado na API TCP do vMix");

  // Here the header arrived but the body stops short; the same deadline text is expected.
  ScriptedPeer stalled("\n", [](int fd) {
    send_all(fd, "XML 100\r\n<vmix>");
    wait_for_close(fd);
  });
  EXPECT_EQ(text_of(tcp(stalled.port(), 150ms)), "tempo esgotado na API TCP do vMix");
}

// Both ports refuse, so the joined text shows each API's own failure next to the port the config
// names for it.
TEST_F(VmixClientTest, AgentFallbackTextWhenBothApisRefuse) {
  records::AgentConfig config;
  config.vmixTcpPort = refused_port();
  config.vmixHttpPort = refused_port();
  const VmixResult t = tcp(config.vmixTcpPort, 1500ms);
  const VmixResult h = http("127.0.0.1", config.vmixHttpPort, "", "", 2s);
  ASSERT_FALSE(t.ok());
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(vmix_unreachable_error(config, t.error(), h.error()).text,
            fmt::format("vMix não respondeu (TCP {0}: API TCP do vMix inacessível (porta {0}); HTTP {1}: "
                        "conexão recusada/inacessível)",
                        config.vmixTcpPort, config.vmixHttpPort));
}

// ---- one read with its fallback --------------------------------------------------

TEST_F(VmixClientTest, AReadAsksTheFirstApiAndTheOtherOnlyWhenThatFails) {
  // A fresh client per test; fetch_vmix_state receives it through the targets rather than the http
  // helper.
  client_ = std::make_unique<net::HttpClient>(runtime_->io_context());
  struct Case {
    const char* what;
    VmixApi first;
    bool web_answers;
    bool tcp_answers;
    const char* version;  // the API that gave the state; "" when neither did
    bool web_asked;
    bool tcp_asked;
  };
  // The first API is always asked; the other only when the first failed. When both fail, the error
  // keeps both texts.
  const Case cases[] = {
      {"Web Controller first, both up", VmixApi::kWebController, true, true, "web", true, false},
      {"Web Controller first, it fails", VmixApi::kWebController, false, true, "tcp", true, true},
      {"TCP first, both up", VmixApi::kTcp, true, true, "tcp", false, true},
      {"TCP first, it fails", VmixApi::kTcp, true, false, "web", true, true},
      {"Web Controller first, both fail", VmixApi::kWebController, false, false, "", true, true},
      {"TCP first, both fail", VmixApi::kTcp, false, false, "", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer web("\r\n\r\n", [&](int fd) {
      send_all(
          fd, c.web_answers ? http_answer(200, "<vmix><version>web</version></vmix>") : http_answer(500, ""));
    });
    // A TCP peer that does not answer just closes, which the client reports as the connection
    // being closed.
    ScriptedPeer tcp_api("\n", [&](int fd) {
      if (c.tcp_answers) send_all(fd, "XML 35\r\n<vmix><version>tcp</version></vmix>");
    });
    VmixReadTargets targets;
    targets.client = client_.get();
    targets.http_host = "127.0.0.1";
    targets.http_port = web.port();
    targets.http_timeout = 3s;
    targets.tcp_host = "127.0.0.1";
    targets.tcp_port = tcp_api.port();
    targets.tcp_deadline = 3s;
    const auto read = run(fetch_vmix_state(c.first, std::move(targets)));
    // A peer never connected to keeps an empty received(), so these show which API the read asked.
    EXPECT_EQ(!web.received().empty(), c.web_asked);
    EXPECT_EQ(!tcp_api.received().empty(), c.tcp_asked);
    // An empty version string marks the rows where neither API answered.
    if (*c.version != '\0') {
      ASSERT_TRUE(read.ok());
      EXPECT_EQ(read->version, c.version);
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().http.text, "HTTP 500");
      EXPECT_EQ(read.error().tcp.text, "vMix fechou a conex\xC3\xA3o TCP");
    }
  }
}

// No client is set, so the Web Controller part fails with its own text while the TCP part is still
// tried and reports the refused port.
TEST_F(VmixClientTest, AReadWithoutAnHttpClientSaysSoForTheWebController) {
  const std::uint16_t port = refused_port();
  VmixReadTargets targets;
  targets.tcp_host = "127.0.0.1";
  targets.tcp_port = port;
  targets.tcp_deadline = 3s;
  const auto read = run(fetch_vmix_state(VmixApi::kTcp, std::move(targets)));
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().http.text, "cliente HTTP indispon\xC3\xADvel");
  EXPECT_EQ(read.error().tcp.text, fmt::format("API TCP do vMix inacess\xC3\xADvel (porta {})", port));
}

// ---- both clients against the simulator -------------------------------------------------

TEST_F(VmixClientTest, BothApisOfTheSimulator) {
  // Ports 0 let the simulator pick free ports, read back from the instance.
  auto instance = simulators::start_vmix_simulator_instance(*runtime_, 0, 0, 0);
  ASSERT_TRUE(instance.ok()) << (instance.ok() ? "" : instance.error());
  const VmixResult h = http("127.0.0.1", instance->httpPort);
  const VmixResult t = tcp(instance->tcpPort);
  // Both APIs must yield the same parsed state from the same simulator.
  for (const VmixResult* r : {&h, &t}) {
    ASSERT_TRUE(r->ok()) << text_of(*r);
    EXPECT_EQ((*r)->version, "28.0.0.42");
    EXPECT_EQ((*r)->edition, "4K");
    EXPECT_EQ((*r)->preset, "C:\\Eventos\\Sala01.vmix");
    EXPECT_EQ((*r)->inputs.size(), 4u);
    EXPECT_EQ((*r)->recording, true);
    EXPECT_EQ((*r)->multiCorder, true);
    EXPECT_EQ((*r)->streaming, false);
    ASSERT_TRUE((*r)->master);
    EXPECT_EQ((*r)->master->volume, 100.0);
  }
}

}  // namespace
}  // namespace tvm::sources
