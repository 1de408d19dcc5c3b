#include "net/http_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include "base/base64.h"
#include "base/text.h"

#include <curl/curl.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cassert>
#include <cctype>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tvm::net {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// curl's socket callbacks, given the client's state (defined with it below).
curl_socket_t open_cloexec_socket(void* client, curlsocktype, struct curl_sockaddr* addr);
int close_socket(void* client, curl_socket_t socket);

using Strand = asio::strand<asio::io_context::executor_type>;
// The awaiting coroutine's completion handler, type-erased. (Boost 1.81's
// any_completion_handler recurses without end when moved from a non-const
// lvalue, so it is not used here.)
class Completion {
 public:
  Completion() = default;
  template <class Handler>
  explicit Completion(Handler handler) : impl_(std::make_unique<Impl<Handler>>(std::move(handler))) {}

  explicit operator bool() const { return impl_ != nullptr; }
  void operator()(HttpOutcome outcome) && {
    auto impl = std::move(impl_);
    impl->complete(std::move(outcome));
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void complete(HttpOutcome outcome) = 0;
  };
  template <class Handler>
  struct Impl final : Base {
    explicit Impl(Handler h) : handler(std::move(h)) {}
    void complete(HttpOutcome outcome) override { std::move(handler)(std::move(outcome)); }
    Handler handler;
  };
  std::unique_ptr<Base> impl_;
};

// Easy handles kept for later transfers (curl_easy_reset): a handle and its
// receive buffer cost allocations that a poll round would otherwise repeat
// for every request.
constexpr std::size_t kIdleHandles = 64;

// curl closes pooled connections beyond this many. Its own default (four per
// transfer in flight) would drop the connections of a poll round as soon as
// it ends, and every room would reconnect at every poll.
constexpr long kPooledConnections = 1024;

HttpError http_error(HttpErrorKind kind, std::string_view detail, int status = 0) {
  std::string text;
  switch (kind) {
    case HttpErrorKind::Timeout:
    case HttpErrorKind::Connect:
    case HttpErrorKind::Request:
      text = "error sending request";
      break;
    case HttpErrorKind::Body:
    case HttpErrorKind::BodyLimit:
    case HttpErrorKind::Decode:
      text = "error decoding response body";
      break;
    case HttpErrorKind::Builder:
      text = "builder error";
      break;
  }
  if (!detail.empty()) {
    text += ": ";
    text += detail;
  }
  return HttpError{kind, std::move(text), status};
}

// RFC 9110 token: header names and methods.
bool is_token(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// RFC 9110 field-value characters: visible ASCII, obs-text, space and tab.
// Any other control character is refused: CR or LF would start another
// header (or the body), NUL would cut the value short inside curl, and the
// rest (ESC, DEL, ...) would go out raw for the peer to misread.
bool is_header_value(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte != 0x7F);
  });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

void init_curl_once() {
  // Thread-safe in this curl version; still done once, before the first handle.
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;
}

// One exchange: its easy handle, what it sends and what has come back.
struct Transfer {
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(header_list);
  }

  // Taken from the client's idle handles when the transfer starts (on the
  // strand), and given back when it ends.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string url;
  std::string method;
  bool sends_body = false;
  long connect_timeout_ms = 0;
  long timeout_ms = 0;
  long idle_timeout_s = 0;
  std::string body_out;  // curl sends it from here without a copy
  std::size_t body_limit = 0;
  bool status_only = false;
  bool success_body_only = false;
  bool follows_redirects = false;
  bool uses_proxy = true;
  std::function<bool(std::string_view)> on_body_piece;
  std::size_t handed_over = 0;  // body bytes given to on_body_piece

  // Whether the body of the final response is to be read.
  bool wants_body() const {
    if (status_only) return false;
    if (!success_body_only) return true;
    const int status = response.status;
    // A redirect curl follows is not the final response.
    return (status >= 200 && status <= 299) || (follows_redirects && status >= 300 && status <= 399);
  }

  HttpResponse response;
  bool headers_done = false;   // the final (non-1xx) header block is complete
  bool over_limit = false;     // the write callback refused a byte past body_limit
  bool stopped_early = false;  // aborted on purpose after the headers: the body is not wanted

  // Strand only, once start has been posted.
  Completion handler;
  asio::cancellation_slot slot;
  asio::any_io_executor executor;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t total = size * count;
  const std::string_view raw(data, total);
  const std::string_view line = trim(raw);

  if (raw.substr(0, 5) == "HTTP/") {
    // A new response begins (after a 1xx one, or the first).
    t.response.headers.clear();
    t.response.status = 0;
    t.headers_done = false;
    const auto space = line.find(' ');
    if (space != std::string_view::npos) {
      int status = 0;
      for (const char c : line.substr(space + 1, 3)) {
        if (c < '0' || c > '9') break;
        status = status * 10 + (c - '0');
      }
      t.response.status = status;
    }
    return total;
  }
  if (line.empty()) {
    t.headers_done = t.response.status >= 200;
    if (t.headers_done && !t.wants_body()) {
      t.stopped_early = true;
      return 0;  // ends the transfer here: nothing of the body is read
    }
    return total;
  }
  if ((raw.front() == ' ' || raw.front() == '\t') && !t.response.headers.empty()) {
    std::string& value = t.response.headers.back().second;
    value += ' ';
    value += line;
    return total;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return total;
  t.response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                  std::string(trim(line.substr(colon + 1))));
  return total;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t total = size * count;
  if (!t.wants_body()) {
    t.stopped_early = true;
    return 0;
  }
  if (t.on_body_piece) {
    if (total > t.body_limit - t.handed_over) {
      t.over_limit = true;
      return 0;
    }
    t.handed_over += total;
    if (!t.on_body_piece(std::string_view(data, total))) {
      t.stopped_early = true;
      return 0;  // the caller has what it wanted; the rest is not read
    }
    return total;
  }
  std::string& body = t.response.body;
  if (total > t.body_limit - body.size()) {
    t.over_limit = true;
    return 0;  // refused here, before anything past the limit is kept
  }
  if (body.empty()) {
    curl_off_t announced = -1;
    if (curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
        announced > 0)
      body.reserve(std::min<std::size_t>(static_cast<std::size_t>(announced), t.body_limit));
  }
  body.append(data, total);
  return total;
}

HttpError classify(const Transfer& t, CURLcode result) {
  const char* generic = curl_easy_strerror(result);
  const int status = t.headers_done ? t.response.status : 0;
  switch (result) {
    case CURLE_OPERATION_TIMEDOUT:
      return http_error(HttpErrorKind::Timeout, "operation timed out", status);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return http_error(HttpErrorKind::Connect, generic);
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return http_error(HttpErrorKind::Builder, generic);
    case CURLE_BAD_CONTENT_ENCODING:
      return http_error(HttpErrorKind::Decode, generic, status);
    default:
      break;
  }
  if (t.headers_done) return http_error(HttpErrorKind::Body, generic, status);
  return http_error(HttpErrorKind::Request, generic);
}

// The request as an easy handle, or the reason it cannot be sent. Runs on the
// caller's thread: the handle belongs to no multi handle yet.
std::variant<std::shared_ptr<Transfer>, HttpError> prepare(const HttpClientSettings& settings,
                                                           HttpRequest& request) {
  if (!is_token(request.method)) return http_error(HttpErrorKind::Builder, "invalid HTTP method");
  Result<std::string> url = build_url(request.url);
  if (!url) return http_error(HttpErrorKind::Builder, url.error());

  // The request's own headers replace the client's defaults of the same name.
  HttpHeaders headers;
  for (const auto& header : settings.default_headers) {
    const bool replaced = std::any_of(request.headers.begin(), request.headers.end(), [&](const auto& own) {
      return base::ascii_iequals(own.first, header.first);
    });
    if (!replaced) headers.push_back(header);
  }
  headers.insert(headers.end(), request.headers.begin(), request.headers.end());
  for (const auto& [name, value] : headers) {
    if (!is_token(name)) return http_error(HttpErrorKind::Builder, "invalid header name");
    if (!is_header_value(value)) return http_error(HttpErrorKind::Builder, "invalid header value");
  }

  auto t = std::make_shared<Transfer>();
  auto add_header = [&t](const std::string& line) {
    curl_slist* grown = curl_slist_append(t->header_list, line.c_str());
    if (!grown) return false;
    t->header_list = grown;
    return true;
  };
  bool ok = true;
  for (const auto& [name, value] : headers) {
    // "Name;" is curl's way to send a header with an empty value ("Name:" would remove it).
    std::string line = name;
    if (value.empty()) {
      line += ';';
    } else {
      line += ": ";
      line += value;
    }
    ok = ok && add_header(line);
  }
  if (request.basic_auth && !(request.basic_auth->first.empty() && request.basic_auth->second.empty())) {
    // Built here rather than by curl so that an empty user or password is
    // sent exactly as "user:" or ":password".
    const auto& [user, password] = *request.basic_auth;
    ok = ok && add_header("Authorization: Basic " + base::base64_encode(user + ":" + password));
  }
  const bool sends_body = !request.body.empty() || request.method == "POST" || request.method == "PUT" ||
                          request.method == "PATCH";
  // A body over 1 KiB would otherwise wait up to a second for "100 Continue".
  if (sends_body) ok = ok && add_header("Expect:");
  if (!ok) return http_error(HttpErrorKind::Builder, "out of memory");

  t->url = std::move(*url);
  t->method = std::move(request.method);
  t->sends_body = sends_body;
  t->connect_timeout_ms = static_cast<long>(settings.connect_timeout.count());
  t->timeout_ms = static_cast<long>(request.timeout.count());
  t->idle_timeout_s = static_cast<long>(settings.idle_timeout.count());
  t->body_limit = request.body_limit;
  t->status_only = request.status_only;
  t->success_body_only = request.success_body_only;
  t->follows_redirects = settings.follow_redirects;
  t->uses_proxy = settings.use_proxy;
  t->on_body_piece = std::move(request.on_body_piece);
  t->body_out = std::move(request.body);
  return t;
}

// Sets every option of the transfer on a fresh or reset easy handle.
void configure(Transfer& t, void* client) {
  CURL* e = t.easy;
  curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &open_cloexec_socket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, client);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &close_socket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, client);
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  // An empty proxy turns off the environment's too.
  if (!t.uses_proxy) curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, t.connect_timeout_ms);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, t.timeout_ms);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, t.idle_timeout_s);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, t.follows_redirects ? 1L : 0L);
  // A proxy tunnel's own "200 Connection established" is not the answer.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);

  if (t.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (t.sends_body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.body_out.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body_out.size()));
    if (t.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t.method.c_str());
  } else if (t.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t.method.c_str());
  }
}

// One socket curl asked us to watch. Curl owns the descriptor: it is released
// (never closed by Asio) when curl closes the socket. A pooled connection
// keeps its watch between transfers, with no interest, so reusing it costs
// no epoll_ctl.
struct SocketWatch {
  explicit SocketWatch(const Strand& strand) : descriptor(strand) {}
  ~SocketWatch() {
    if (descriptor.is_open()) descriptor.release();
  }

  asio::posix::stream_descriptor descriptor;
  int want = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits; 0 while the connection is pooled
  bool reading = false;
  bool writing = false;
  bool removed = false;
};

}  // namespace

struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
  Impl(asio::io_context& io, HttpClientSettings s)
      : settings(std::move(s)), strand(asio::make_strand(io)), timer(strand), multi(curl_multi_init()) {
    assert(multi && "curl_multi_init failed");
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kPooledConnections);
  }

  ~Impl() {
    // A destructor must not throw; if ending the transfers fails there is
    // nothing left to do with the error.
    try {
      close();
    } catch (...) {
    }
  }

  // --- strand only from here on ---

  void start(const std::shared_ptr<Transfer>& t) {
    if (!t->handler) return;  // cancelled before it started
    if (closed) {
      finish(t, http_error(HttpErrorKind::Request, "client closed"));
      return;
    }
    if (idle_easies.empty()) {
      t->easy = curl_easy_init();
    } else {
      t->easy = idle_easies.back();
      idle_easies.pop_back();
    }
    if (!t->easy) {
      finish(t, http_error(HttpErrorKind::Builder, "out of memory"));
      return;
    }
    configure(*t, this);
    transfers.emplace(t->easy, t);
    const CURLMcode rc = curl_multi_add_handle(multi, t->easy);
    if (rc != CURLM_OK) {
      transfers.erase(t->easy);
      recycle(*t);
      finish(t, http_error(HttpErrorKind::Request, curl_multi_strerror(rc)));
    }
  }

  void abort(const std::shared_ptr<Transfer>& t, HttpError error) {
    if (!t->handler) return;
    if (t->easy && transfers.erase(t->easy) > 0) {
      curl_multi_remove_handle(multi, t->easy);
      recycle(*t);
    }
    finish(t, std::move(error));
  }

  // Takes back the handle of a transfer that is out of the multi handle.
  void recycle(Transfer& t) {
    CURL* easy = std::exchange(t.easy, nullptr);
    if (closed || idle_easies.size() >= kIdleHandles) {
      curl_easy_cleanup(easy);
      return;
    }
    curl_easy_reset(easy);  // every option back to its default: nothing of this transfer carries over
    idle_easies.push_back(easy);
  }

  // Hands the outcome to the awaiting coroutine, on its own executor.
  static void finish(const std::shared_ptr<Transfer>& t, HttpOutcome outcome) {
    if (!t->handler) return;
    // A continuation: the strand's handler ends right after, and the task
    // then runs on this thread instead of waking an idle worker.
    asio::defer(t->executor,
                [handler = std::move(t->handler), slot = t->slot, outcome = std::move(outcome)]() mutable {
                  // On the task's executor, where its cancellation hooks live.
                  if (slot.is_connected()) slot.clear();
                  std::move(handler)(std::move(outcome));
                });
    t->handler = Completion();
  }

  void act(curl_socket_t socket, int events) {
    if (closed) return;
    int running = 0;
    curl_multi_socket_action(multi, socket, events, &running);
    collect_done();
  }

  void collect_done() {
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      const CURLcode result = msg->data.result;  // msg dies with the removal below
      auto it = transfers.find(easy);
      if (it == transfers.end()) continue;
      std::shared_ptr<Transfer> t = std::move(it->second);
      transfers.erase(it);
      curl_multi_remove_handle(multi, easy);
      HttpOutcome outcome = outcome_of(*t, result);
      recycle(*t);
      finish(t, std::move(outcome));
    }
  }

  static HttpOutcome outcome_of(Transfer& t, CURLcode result) {
    if (result == CURLE_OK || (t.stopped_early && result == CURLE_WRITE_ERROR)) return std::move(t.response);
    if (t.over_limit) {
      return http_error(HttpErrorKind::BodyLimit,
                        "body larger than " + std::to_string(t.body_limit) + " bytes", t.response.status);
    }
    return classify(t, result);
  }

  void arm(curl_socket_t socket, const std::shared_ptr<SocketWatch>& watch) {
    if ((watch->want & CURL_POLL_IN) && !watch->reading) {
      watch->reading = true;
      wait(socket, watch, asio::posix::stream_descriptor::wait_read, CURL_CSELECT_IN);
    }
    if ((watch->want & CURL_POLL_OUT) && !watch->writing) {
      watch->writing = true;
      wait(socket, watch, asio::posix::stream_descriptor::wait_write, CURL_CSELECT_OUT);
    }
  }

  void wait(curl_socket_t socket, const std::shared_ptr<SocketWatch>& watch,
            asio::posix::stream_descriptor::wait_type type, int event) {
    watch->descriptor.async_wait(
        type, asio::bind_executor(strand, [weak = weak_from_this(), socket, watch, event](error_code ec) {
          const int interest = event == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
          (event == CURL_CSELECT_IN ? watch->reading : watch->writing) = false;
          if (ec == asio::error::operation_aborted || watch->removed) return;
          auto self = weak.lock();
          if (!self || self->closed) return;
          // Interest dropped meanwhile (or the connection is pooled): curl
          // asks again through on_socket.
          if (!(watch->want & interest)) return;
          self->act(socket, ec ? CURL_CSELECT_ERR : event);
          if (!watch->removed) self->arm(socket, watch);
        }));
  }

  static int on_socket(CURL*, curl_socket_t socket, int what, void* user, void*) {
    auto* self = static_cast<Impl*>(user);
    auto it = self->sockets.find(socket);
    if (what == CURL_POLL_REMOVE) {
      // The connection goes back to curl's pool, or is about to be closed
      // (close_socket drops the watch then).
      if (it != self->sockets.end()) it->second->want = 0;
      return 0;
    }
    std::shared_ptr<SocketWatch> watch;
    if (it == self->sockets.end()) {
      watch = std::make_shared<SocketWatch>(self->strand);
      error_code ec;
      watch->descriptor.assign(socket, ec);
      if (ec) return -1;
      self->sockets.emplace(socket, watch);
    } else {
      watch = it->second;
    }
    watch->want = what;
    self->arm(socket, watch);
    return 0;
  }

  // Drops the watch of a socket curl closes or no longer knows.
  void forget(curl_socket_t socket) {
    auto it = sockets.find(socket);
    if (it == sockets.end()) return;
    it->second->removed = true;
    it->second->descriptor.release();  // cancels its waits
    sockets.erase(it);
  }

  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto* self = static_cast<Impl*>(user);
    self->timer.cancel();
    const std::uint64_t generation = ++self->timer_generation;
    if (timeout_ms < 0) return 0;
    if (timeout_ms == 0) {
      // "Act now", which curl asks for with every transfer it starts: run
      // right after the current handler rather than through the timer,
      // which would cost a round through the kernel's timer. Never from
      // here: curl must not be re-entered from its own callback. A later
      // call of this function supersedes it.
      asio::defer(self->strand, [weak = self->weak_from_this(), generation] {
        auto s = weak.lock();
        if (s && s->timer_generation == generation) s->act(CURL_SOCKET_TIMEOUT, 0);
      });
      return 0;
    }
    self->timer.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer.async_wait(asio::bind_executor(self->strand, [weak = self->weak_from_this()](error_code ec) {
      if (ec) return;
      if (auto s = weak.lock()) s->act(CURL_SOCKET_TIMEOUT, 0);
    }));
    return 0;
  }

  // Ends every transfer and frees curl's state. Runs on the strand, or from
  // the destructor when nothing else can touch the client any more.
  void close() {
    if (closed) return;
    closed = true;
    for (auto& [easy, t] : transfers) {
      curl_multi_remove_handle(multi, easy);
      finish(t, http_error(HttpErrorKind::Request, "client closed"));
    }
    transfers.clear();
    timer.cancel();
    for (auto& [socket, watch] : sockets) {
      watch->removed = true;
      watch->descriptor.release();
    }
    sockets.clear();
    for (CURL* easy : idle_easies) curl_easy_cleanup(easy);
    idle_easies.clear();
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, nullptr);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, nullptr);
    curl_multi_cleanup(multi);
    multi = nullptr;
  }

  const HttpClientSettings settings;
  Strand strand;
  asio::steady_timer timer;
  CURLM* multi;
  bool closed = false;
  std::uint64_t timer_generation = 0;  // on_timer's calls so far
  std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> sockets;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> transfers;
  std::vector<CURL*> idle_easies;  // reset, out of the multi handle
};

namespace {

// Runs inside curl calls, so on the strand or in close().
curl_socket_t open_cloexec_socket(void* client, curlsocktype, struct curl_sockaddr* addr) {
  // curl opens its sockets without close-on-exec; every descriptor of the
  // process must have it, so a program we start never inherits a connection.
  const curl_socket_t socket = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  // A number still watched belonged to a socket closed behind our back: its
  // watch is stale and would never fire.
  if (socket != CURL_SOCKET_BAD) static_cast<HttpClient::Impl*>(client)->forget(socket);
  return socket;
}

int close_socket(void* client, curl_socket_t socket) {
  static_cast<HttpClient::Impl*>(client)->forget(socket);
  return ::close(socket);
}

}  // namespace

namespace {

// Installed in the awaiting task's cancellation slot.
struct CancelTransfer {
  std::weak_ptr<HttpClient::Impl> impl;
  std::weak_ptr<Transfer> transfer;

  void operator()(asio::cancellation_type_t type) const {
    if (type == asio::cancellation_type::none) return;
    auto self = impl.lock();
    if (!self) return;
    asio::post(self->strand, [self, weak = transfer] {
      if (auto t = weak.lock()) self->abort(t, http_error(HttpErrorKind::Request, "operation cancelled"));
    });
  }
};

// Hands a prepared transfer to the client's strand, with the awaiting
// coroutine's handler. The strand keeps the transfer until it ends; the
// coroutine frame holds none, so an abandoned frame cannot keep it alive.
struct StartTransfer {
  std::shared_ptr<HttpClient::Impl> impl;
  std::shared_ptr<Transfer> transfer;

  template <class Handler>
  void operator()(Handler handler) {
    std::shared_ptr<Transfer> t = std::move(transfer);
    t->executor = asio::get_associated_executor(handler, impl->strand);
    t->slot = asio::get_associated_cancellation_slot(handler);
    if (t->slot.is_connected()) t->slot.template emplace<CancelTransfer>(CancelTransfer{impl, t});
    t->handler = Completion(std::move(handler));
    // The awaiting task suspends right after: the strand may go on on this thread.
    asio::defer(impl->strand, [impl = impl, t = std::move(t)] { impl->start(t); });
  }
};

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (base::ascii_iequals(key, name)) return value;
  }
  return {};
}

HttpClient::HttpClient(asio::io_context& io, HttpClientSettings settings) {
  init_curl_once();
  impl_ = std::make_shared<Impl>(io, std::move(settings));
}

HttpClient::~HttpClient() {
  // Transfers in flight hold the state too; it goes once they are ended here.
  // A destructor must not throw; should the post fail, the state is dropped
  // here and its own destructor ends the transfers.
  try {
    auto& strand = impl_->strand;
    asio::post(strand, [impl = std::move(impl_)] { impl->close(); });
  } catch (...) {
  }
}

const HttpClientSettings& HttpClient::settings() const {
  return impl_->settings;
}

namespace {

asio::awaitable<HttpOutcome> send_on(std::shared_ptr<HttpClient::Impl> impl, HttpRequest request) {
  auto prepared = prepare(impl->settings, request);
  if (auto* error = std::get_if<HttpError>(&prepared)) co_return std::move(*error);
  // A named initiation rather than a capturing lambda inside the co_await:
  // g++ 12 destroys such a lambda's captures twice.
  StartTransfer start{std::move(impl), std::get<std::shared_ptr<Transfer>>(std::move(prepared))};
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(HttpOutcome)>(
      std::move(start), asio::use_awaitable);
}

}  // namespace

// Not a coroutine itself: the call holds the client's state from the moment it
// is made, so a client dropped before the call first runs ends it cleanly.
asio::awaitable<HttpOutcome> HttpClient::send(HttpRequest request) {
  return send_on(impl_, std::move(request));
}

}  // namespace tvm::net
