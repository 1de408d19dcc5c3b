/*
 * Keeps an OBS WebSocket connection for monitoring. connect_obs performs the Hello and Identify
 * handshake, answering a password challenge with a double SHA-256 when the server asks for one. It
 * then spawns a reader task on a copy of the link and keeps the connection itself as the client's
 * sending side. The reader and request senders share an ObsShared: request ids mapped to one-shot
 * reply slots, the latest volume meters under their own mutex, and an alive flag. send_obs_request
 * registers a slot, sends, and waits for the reader to fill it or for the reply timeout; dropping
 * the client cancels the reader.
 */
#include "sources/obs_client.h"

#include "base/base64.h"
#include "base/digest.h"
#include "base/endpoint.h"
#include "base/utf8.h"
#include "net/websocket_client.h"
#include "runtime/oneshot.h"
#include "runtime/task.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <variant>

namespace tvm::sources {

namespace asio = boost::asio;
using records::json::Document;
using records::json::find_member;
using Clock = std::chrono::steady_clock;
using ReplySender = runtime::OneShot<Document>::Sender;

namespace detail {

// State shared by the client and its reader task: the reader fills waiters' slots and the meters,
// the client adds and removes waiters and reads the meters, and alive turns false when the reader
// ends or a send fails.
struct ObsShared {
  std::mutex waiters_mutex;
  std::map<std::string, ReplySender> waiters;  // requestId -> the waiting request's slot

  mutable std::mutex meters_mutex;
  ObsMeters meters;

  std::atomic<bool> alive{true};
};

}  // namespace detail

namespace {

// The protocol's message kinds that the monitor uses.
constexpr int kOpHello = 0;
constexpr int kOpIdentify = 1;
constexpr int kOpIdentified = 2;
constexpr int kOpEvent = 5;
constexpr int kOpRequest = 6;
constexpr int kOpRequestResponse = 7;

// 1 << 16: the InputVolumeMeters subscription, and nothing else.
constexpr std::uint32_t kSubscribeInputVolumeMeters = 1u << 16;
constexpr std::size_t kMaxConnectErrorChars = 100;

constexpr std::string_view kConnectionLost = "conexão OBS perdida";

const std::string* text_member(const Document& value, const char* key) {
  const Document* m = find_member(value, key);
  // The pointer points into `value` and stays valid only while that document lives; a missing or
  // non-string member gives null.
  return m && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

// "op" read as an integer; a fractional number (0.0 included) is not one.
std::optional<std::int64_t> op_of(const Document& message) {
  const Document* op = find_member(message, "op");
  if (!op || !op->is_number_integer()) return std::nullopt;
  if (op->is_number_unsigned()) {
    const auto u = op->get<std::uint64_t>();
    // An unsigned value above INT64_MAX is rejected rather than wrapped to a negative op.
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return op->get<std::int64_t>();
}

std::string close_text(const net::WsClosed& closed) {
  if (!closed.code) return {};
  return fmt::format("{} {}", *closed.code, closed.reason);
}

void remove_waiter(detail::ObsShared& shared, const std::string& id) {
  std::optional<ReplySender> dropped;  // closed outside the lock
  {
    std::lock_guard<std::mutex> lock(shared.waiters_mutex);
    // Extracting under the lock means a reply arriving at the same time either takes the slot
    // first or finds nothing.
    auto node = shared.waiters.extract(id);
    if (node) dropped.emplace(std::move(node.mapped()));
  }
}

// A reply: handed to the request waiting for it, if any still waits.
void deliver_reply(detail::ObsShared& shared, const Document& message) {
  const Document* d = find_member(message, "d");
  const std::string* id = d ? text_member(*d, "requestId") : nullptr;
  std::optional<ReplySender> slot;
  {
    std::lock_guard<std::mutex> lock(shared.waiters_mutex);
    // A reply without a requestId looks up the empty text, which no waiter has since every id is
    // "kpw" followed by a number, so it is dropped; so is a reply whose request already timed out.
    auto node = shared.waiters.extract(id ? *id : std::string());
    if (!node) return;
    slot.emplace(std::move(node.mapped()));
  }
  (void)slot->send(d ? *d : Document());
}

void store_meters(detail::ObsShared& shared, const Document& message) {
  const Document* d = find_member(message, "d");
  const Document* data = d ? find_member(*d, "eventData") : nullptr;
  const auto [left, right] = fold_obs_meters(data ? *data : Document());
  // Missing eventData folds to 0.0 on both sides; the update time is read before the lock is
  // taken.
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(shared.meters_mutex);
  shared.meters.left = left;
  shared.meters.right = right;
  shared.meters.updatedAt = now;
}

// The reader's end, however it ends (cancelled included): no more replies.
struct MarkDead {
  detail::ObsShared& shared;
  // Runs on every exit from run_obs_reader, a cancellation included, so alive() turns false and
  // send_obs_request refuses at once instead of waiting for a reply that can no longer come.
  ~MarkDead() { shared.alive.store(false); }
};

}  // namespace

std::string obs_auth_response(std::string_view password, std::string_view salt, std::string_view challenge) {
  // Two rounds: secret = base64(SHA-256(password + salt)), then the response =
  // base64(SHA-256(secret + challenge)), the text sent in Identify.
  const std::string secret = base::base64_encode(base::sha256(std::string(password) + std::string(salt)));
  return base::base64_encode(base::sha256(secret + std::string(challenge)));
}

std::pair<double, double> fold_obs_meters(const Document& event_data) {
  // Both peaks start at 0.0, so negative or missing levels leave a side at 0.
  double left = 0.0;
  double right = 0.0;
  // A NaN never replaces a peak.
  auto raise = [](double& peak, double value) {
    if (!std::isnan(value)) peak = std::max(peak, value);
  };
  // Each channel holds [magnitude, peak, input peak].
  auto channel_peak = [](const Document& channel) {
    if (!channel.is_array() || channel.size() < 2 || !channel[1].is_number()) return 0.0;
    return channel[1].get<double>();
  };
  const Document* inputs = find_member(event_data, "inputs");
  if (!inputs || !inputs->is_array()) return {left, right};
  // Per input, the second value of the first channel raises left and that of the second channel
  // raises right; a one-channel input raises both. Example: inputs with channels
  // [[0.1,0.5,0.6],[0.2,0.3,0.4]] and [[0.0,0.7,0.8]] give left 0.7 and right 0.7.
  for (const Document& input : *inputs) {
    const Document* channels = find_member(input, "inputLevelsMul");
    if (!channels || !channels->is_array() || channels->empty()) continue;
    const double first = channel_peak((*channels)[0]);
    raise(left, first);
    raise(right, channels->size() == 1 ? first : channel_peak((*channels)[1]));
  }
  return {left, right};
}

// ---- the client ---------------------------------------------------------------

ObsClient& ObsClient::operator=(ObsClient&& other) noexcept {
  if (this != &other) {
    // The old connection is dropped first, cancelling its reader, before the other client's parts
    // are taken; the request counter carries over so ids stay unique on the moved connection.
    drop();
    sink_ = std::move(other.sink_);
    shared_ = std::move(other.shared_);
    reader_ = std::move(other.reader_);
    requestCounter_ = other.requestCounter_;
    obsWebSocketVersion_ = std::move(other.obsWebSocketVersion_);
    obsVersion_ = std::move(other.obsVersion_);
    timings_ = other.timings_;
  }
  return *this;
}

ObsClient::~ObsClient() {
  drop();
}

void ObsClient::drop() noexcept {
  // Runs from the destructor and the move assignment, which must not throw;
  // a failure to deliver the cancellation leaves the reader to end with the
  // run time, and the rest is released all the same.
  try {
    reader_.cancel();
  } catch (...) {
  }
  try {
    reader_ = {};
    sink_ = net::WsConnection();
  } catch (...) {
  }
  // The reader holds its own reference to the shared state, so the state lives until the reader
  // ends.
  shared_.reset();
}

bool ObsClient::alive() const {
  // False for a moved-from or dropped client, which has no shared state, and once the reader has
  // ended or a send failed.
  return shared_ && shared_->alive.load();
}

ObsMeters ObsClient::meters() const {
  if (!shared_) return {};
  std::lock_guard<std::mutex> lock(shared_->meters_mutex);
  return shared_->meters;
}

asio::awaitable<Result<Document>> read_obs_handshake_message(net::WsLink& link, Clock::duration timeout) {
  for (;;) {
    net::WsEvent event = co_await link.read(timeout);
    if (auto* message = std::get_if<net::WsMessage>(&event)) {
      // Any message, binary ones included, is parsed as JSON; a parse failure ends the handshake
      // with the parser's text.
      auto parsed = records::json::parse_document(message->data);
      if (!parsed.ok()) co_return make_error(parsed.error().text());
      co_return std::move(*parsed);
    }
    if (auto* closed = std::get_if<net::WsClosed>(&event)) {
      const std::string text = close_text(*closed);
      // 4009: the protocol's close code for a failed authentication.
      if (text.size() >= 4 && text.starts_with("4009"))
        co_return make_error("senha do OBS WebSocket incorreta");
      co_return make_error(fmt::format("OBS fechou a conexão: {}", text));
    }
    if (auto* error = std::get_if<net::WsError>(&event)) {
      if (error->kind == net::WsErrorKind::kTimeout) co_return make_error("OBS não respondeu ao handshake");
      if (error->kind == net::WsErrorKind::kEnded) co_return make_error("conexão OBS encerrada");
      co_return make_error(error->text);
    }
    // A ping or a pong: the peer is there; the wait starts again.
  }
}

asio::awaitable<void> run_obs_reader(net::WsLink link, std::shared_ptr<detail::ObsShared> shared) {
  MarkDead mark_dead{*shared};
  for (;;) {
    // No timeout: the reader waits as long as the link stays open, ending only on a close, an
    // error or the end of the link.
    net::WsEvent event = co_await link.read();
    if (std::holds_alternative<net::WsControl>(event)) continue;
    auto* message = std::get_if<net::WsMessage>(&event);
    if (!message) co_return;  // closed, ended or failed
    // Binary frames, unparseable text and messages with other ops are skipped without ending the
    // reader.
    if (message->binary) continue;
    auto parsed = records::json::parse_document(message->data);
    if (!parsed.ok()) continue;
    const std::optional<std::int64_t> op = op_of(*parsed);
    if (op == kOpEvent) {
      const Document* d = find_member(*parsed, "d");
      const std::string* type = d ? text_member(*d, "eventType") : nullptr;
      if (type && *type == "InputVolumeMeters") store_meters(*shared, *parsed);
    } else if (op == kOpRequestResponse) {
      deliver_reply(*shared, *parsed);
    }
  }
}

asio::awaitable<Result<ObsClient>> connect_obs(std::string host, std::uint16_t port, bool secure,
                                               std::string password, ObsTimings timings) {
  const base::Endpoint endpoint = base::parse_endpoint(host);
  // A scheme or port that parse_endpoint finds in the host text takes precedence over the `secure`
  // and `port` arguments.
  const std::string url = fmt::format("{}://{}:{}", endpoint.secure.value_or(secure) ? "wss" : "ws",
                                      base::url_host(endpoint.host), endpoint.port.value_or(port));

  net::WsClientOptions options;
  options.connect_timeout = timings.connect;
  auto opened = co_await net::ws_connect(url, options);
  if (!opened.ok()) {
    if (opened.error().kind == net::WsErrorKind::kTimeout)
      co_return make_error("tempo esgotado conectando ao OBS");
    co_return make_error(fmt::format(
        "OBS inacessível: {}", base::first_utf8_characters(opened.error().text, kMaxConnectErrorChars)));
  }
  net::WsConnection connection = std::move(*opened);
  net::WsLink link = connection.link();

  auto hello = co_await read_obs_handshake_message(link, timings.handshake);
  if (!hello.ok()) co_return make_error(hello.error());
  if (op_of(*hello) != kOpHello) co_return make_error("handshake OBS inesperado");

  std::string ws_version;
  std::optional<std::string> authentication;
  if (const Document* d = find_member(*hello, "d")) {
    if (const std::string* v = text_member(*d, "obsWebSocketVersion")) ws_version = *v;
    const Document* auth = find_member(*d, "authentication");
    if (auth && auth->is_object()) {
      // An authentication object with no password configured fails here, before anything is sent;
      // a missing salt or challenge is used as empty text.
      if (password.empty()) co_return make_error("OBS exige senha do WebSocket — configure na sala");
      const std::string* salt = text_member(*auth, "salt");
      const std::string* challenge = text_member(*auth, "challenge");
      authentication =
          obs_auth_response(password, salt ? *salt : std::string(), challenge ? *challenge : std::string());
    }
  }

  // Identify asks for RPC version 1 and only the volume-meter events; its authentication member is
  // present only when the Hello demanded one.
  Document identify_data = {{"rpcVersion", 1}, {"eventSubscriptions", kSubscribeInputVolumeMeters}};
  if (authentication) identify_data["authentication"] = *authentication;
  const Document identify = {{"op", kOpIdentify}, {"d", std::move(identify_data)}};
  Result<void> sent = co_await link.send_text(records::json::write_document(identify));
  if (!sent.ok()) co_return make_error(sent.error());

  auto identified = co_await read_obs_handshake_message(link, timings.handshake);
  if (!identified.ok()) co_return make_error(identified.error());
  if (op_of(*identified) != kOpIdentified) co_return make_error("OBS recusou identificação");

  runtime::Runtime* runtime = co_await runtime::this_runtime();
  ObsClient client;
  // The shared state and the reader must exist before the first send_obs_request, which checks
  // alive() and relies on the reader to deliver its reply; the reader gets a copy of the link
  // while the connection becomes the client's sink.
  client.shared_ = std::make_shared<detail::ObsShared>();
  client.reader_ = runtime::spawn(*runtime, run_obs_reader(link, client.shared_));
  client.sink_ = std::move(connection);
  client.obsWebSocketVersion_ = std::move(ws_version);
  client.timings_ = timings;

  // A failed GetVersion does not fail the connect; obsVersion_ then stays empty.
  auto version = co_await send_obs_request(client, "GetVersion", Document());
  if (version.ok()) {
    if (const std::string* v = text_member(*version, "obsVersion")) client.obsVersion_ = *v;
  }
  co_return std::move(client);
}

asio::awaitable<Result<Document>> send_obs_request(ObsClient& client, std::string request_type,
                                                   Document request_data) {
  using namespace asio::experimental::awaitable_operators;
  if (!client.alive()) co_return make_error(std::string(kConnectionLost));
  detail::ObsShared& shared = *client.shared_;

  ++client.requestCounter_;
  const std::string id = fmt::format("kpw{}", client.requestCounter_);
  auto [slot, reply] = runtime::make_oneshot<Document>();
  {
    // The slot is registered before the request is sent, so a reply the reader gets right after
    // the send always finds it; an older waiter under the same id is removed and released after
    // the lock.
    std::optional<ReplySender> replaced;  // closed outside the lock
    std::lock_guard<std::mutex> lock(shared.waiters_mutex);
    auto node = shared.waiters.extract(id);
    if (node) replaced.emplace(std::move(node.mapped()));
    shared.waiters.emplace(id, std::move(slot));
  }

  Document data = {{"requestType", request_type}, {"requestId", id}};
  if (!request_data.is_null()) data["requestData"] = std::move(request_data);
  const Document request = {{"op", kOpRequest}, {"d", std::move(data)}};
  Result<void> sent = co_await client.sink_.send_text(records::json::write_document(request));
  if (!sent.ok()) {
    remove_waiter(shared, id);
    // A failed send marks the connection dead, so later requests fail at once with the
    // lost-connection error.
    shared.alive.store(false);
    co_return make_error(fmt::format("falha ao enviar ao OBS: {}", sent.error()));
  }

  auto outcome = co_await (reply.recv() || runtime::sleep_for(client.timings_.reply));
  std::optional<Document> answer;
  // answer stays empty when the timer wins or the slot yields no document; the waiter is then
  // removed, so a late reply finds no slot and is dropped.
  if (outcome.index() == 0) answer = std::move(std::get<0>(outcome));
  if (!answer) {
    remove_waiter(shared, id);
    co_return make_error(fmt::format("OBS não respondeu {}", request_type));
  }

  const Document* status = find_member(*answer, "requestStatus");
  const Document* result = status ? find_member(*status, "result") : nullptr;
  // Success needs requestStatus.result to be boolean true; a success without responseData returns
  // a null document, and a failure gives the request type and the comment, with a fixed word when
  // there is no comment.
  if (result && result->is_boolean() && result->get<bool>()) {
    const Document* response = find_member(*answer, "responseData");
    co_return response ? *response : Document();
  }
  const std::string* comment = status ? text_member(*status, "comment") : nullptr;
  co_return make_error(fmt::format("{}: {}", request_type, comment ? *comment : std::string("erro")));
}

}  // namespace tvm::sources
