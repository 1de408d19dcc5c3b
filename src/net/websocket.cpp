#include "net/websocket.h"

#include "net/as_tuple.h"
#include "net/websocket_core.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace tvm::net {

namespace detail {

namespace websocket = beast::websocket;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Messages read ahead of the reader: one, so a reader that stops reading
// stops the reading from the socket too (and the peer's sending, by TCP).
constexpr std::size_t kInboxDepth = 1;
// Pings and pongs kept for a reader that does not read: each only says the
// peer is alive, and a few say that as well as many.
constexpr std::size_t kMaxQueuedControls = 64;
constexpr std::size_t kMaxCloseReason = 123;
constexpr std::size_t kMaxPingPayload = 125;

constexpr std::string_view kClosedText = "conexão WebSocket encerrada";

bool ends_quietly(const error_code& ec) {
  return ec == asio::error::eof || ec == beast::http::error::end_of_stream ||
         ec == asio::ssl::error::stream_truncated;
}

// How a read that failed with `ec` ends the connection.
WsEvent read_end(const error_code& ec, const websocket::close_reason& reason) {
  if (ec == websocket::error::closed) {
    WsClosed closed;
    if (reason.code != websocket::close_code::none) closed.code = reason.code;
    closed.reason = std::string(reason.reason.data(), reason.reason.size());
    return closed;
  }
  if (ec == websocket::error::message_too_big) {
    return WsError{WsErrorKind::kTooBig, "mensagem WebSocket maior que o limite"};
  }
  if (ec == asio::error::operation_aborted) return aborted_error();
  if (ends_quietly(ec)) return WsError{WsErrorKind::kEnded, describe(ec)};
  return WsError{WsErrorKind::kFailed, describe(ec)};
}

Result<void> write_outcome(const error_code& ec) {
  if (!ec) return {};
  return make_error(describe(ec));
}

template <class Ws>
asio::awaitable<void> read_pump(std::shared_ptr<WsCore> core, Ws& ws) {
  beast::flat_buffer buffer;
  try {
    for (;;) {
      co_await core->reserve_room();
      // Set before each read: admission lifts it between two messages.
      ws.read_message_max(core->read_limit());
      core->read_started();
      auto [ec, n] = co_await ws.async_read(buffer, kTuple);
      core->read_finished();
      if (ec) {
        // Our own close reads the peer's answer itself; the writer reports it.
        if (core->closing_by_us) co_return;
        asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) break;  // the watchdog closed the socket
        core->finish_reading(read_end(ec, ws.reason()));
        core->close_socket();
        co_return;
      }
      core->push_message(WsMessage{!ws.got_text(), beast::buffers_to_string(buffer.data())});
      buffer.consume(buffer.size());
    }
  } catch (const boost::system::system_error&) {
    // Cancelled: the driver ends.
  }
  core->finish_reading(aborted_error());
  core->close_socket();
}

template <class Ws>
asio::awaitable<error_code> write_one(Ws& ws, const WsWrite& write) {
  switch (write.kind) {
    case WsWrite::Kind::kText:
    case WsWrite::Kind::kBinary: {
      ws.text(write.kind == WsWrite::Kind::kText);
      auto [ec, n] = co_await ws.async_write(asio::buffer(*write.payload), kTuple);
      co_return ec;
    }
    case WsWrite::Kind::kPing: {
      websocket::ping_data payload;
      payload.assign(write.payload->data(), std::min(write.payload->size(), kMaxPingPayload));
      auto [ec] = co_await ws.async_ping(payload, kTuple);
      co_return ec;
    }
    case WsWrite::Kind::kClose:
      break;
  }
  assert(false && "close frames go through close_handshake");
  co_return error_code{};
}

// Our closing handshake: the close frame, then the peer's (at most
// close_timeout). Ends the connection whatever happens.
template <class Ws>
asio::awaitable<void> close_handshake(WsCore& core, Ws& ws, WsWrite write) {
  core.closing_by_us = true;
  websocket::close_reason reason;
  if (write.code) {
    reason.code = *write.code;
    const std::size_t n = std::min(write.payload->size(), kMaxCloseReason);
    reason.reason.assign(write.payload->data(), n);
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, core.options.close_timeout);
  auto closing = ws.async_close(reason, kTuple);
  auto outcome = co_await (std::move(closing) || timer.async_wait(kTuple));
  if (outcome.index() == 1) {
    core.close_socket();
    const std::string text = "o outro lado não respondeu ao fechamento da conexão WebSocket";
    core.finish_reading(WsError{WsErrorKind::kFailed, text});
    write.done.send(make_error(text));
    co_return;
  }
  const error_code ec = std::get<0>(std::get<0>(outcome));
  if (ec) {
    core.close_socket();
    core.finish_reading(read_end(ec, ws.reason()));
    write.done.send(make_error(describe(ec)));
    co_return;
  }
  // The stream kept the peer's answer.
  core.finish_reading(read_end(websocket::error::closed, ws.reason()));
  write.done.send(Result<void>{});
}

template <class Ws>
asio::awaitable<void> write_pump(std::shared_ptr<WsCore> core, Ws& ws) {
  try {
    for (;;) {
      std::optional<WsWrite> write = co_await core->next_write();
      if (!write) break;
      if (write->kind == WsWrite::Kind::kClose) {
        co_await close_handshake(*core, ws, std::move(*write));
        break;
      }
      core->write_started();
      const error_code ec = co_await write_one(ws, *write);
      core->write_finished();
      write->done.send(write_outcome(ec));
      if (ec) {
        // The reader would only see the socket we close here; the write's
        // own error says more.
        core->finish_reading(read_end(ec, ws.reason()));
        core->close_socket();
        break;
      }
    }
  } catch (const boost::system::system_error&) {
    // Cancelled: the driver ends.
  }
  core->close_outbox(std::string(kClosedText));
}

// Runs beside the pumps until they end: drops the connection when the peer
// misses a deadline, and when the driver is cancelled. The latter matters
// under a flood of pings: Beast's read answers pings from what it has
// already buffered without waiting on the socket, so a cancellation that
// arrives between two of its steps reaches no operation and is lost, and the
// read would go on as long as the flood. A closed socket is never missed.
asio::awaitable<void> watchdog(std::shared_ptr<WsCore> core) {
  try {
    std::optional<WsError> missed = co_await core->watch();
    if (missed) core->finish_reading(std::move(*missed));
  } catch (const boost::system::system_error&) {
    // Cancelled before the watch began.
  }
  core->close_socket();
}

template <class Ws>
asio::awaitable<void> run_pumps(std::shared_ptr<WsCore> core, Ws& ws) {
  std::weak_ptr<WsCore> weak = core;
  ws.control_callback([weak, &ws](websocket::frame_type kind, beast::string_view payload) {
    auto c = weak.lock();
    if (!c) return;
    c->frame_finished();
    if (kind == websocket::frame_type::close) {
      // Reported now, not when the read ends: that read goes on to wait for
      // the peer to drop the TCP connection, which a peer (or a proxy) that
      // keeps it open never does, and holds every send meanwhile.
      c->peer_closed(std::get<WsClosed>(read_end(websocket::error::closed, ws.reason())));
      return;
    }
    c->push_control(
        WsControl{kind == websocket::frame_type::ping ? WsControlKind::kPing : WsControlKind::kPong,
                  std::string(payload)});
  });
  try {
    co_await ((read_pump(core, ws) && write_pump(core, ws)) || watchdog(core));
  } catch (const std::exception&) {
    // Cancelled, or out of memory for a message: the connection ends either way.
  }
  ws.control_callback();
}

// Moves every waiter of `list` to `woken`, to be resumed once the lock is
// released.
void take_waiters(std::vector<runtime::ParkedWaiter>& woken, runtime::WaitList& list) {
  for (auto& w : list.take_all()) woken.push_back(std::move(w));
}

}  // namespace

std::string describe(const error_code& ec) {
  namespace err = asio::error;
  if (ec == err::connection_refused) return "conexão recusada";
  if (ec == err::timed_out) return "tempo esgotado";
  if (ec == err::host_unreachable) return "máquina inalcançável";
  if (ec == err::network_unreachable) return "rede inalcançável";
  if (ec == err::connection_reset) return "conexão reiniciada pelo outro lado";
  if (ec == err::broken_pipe) return "conexão interrompida";
  if (ec == err::operation_aborted) return std::string(kClosedText);
  if (ends_quietly(ec)) return "conexão encerrada pelo outro lado";
  if (ec == websocket::error::closed) return "conexão WebSocket fechada";
  if (ec == websocket::error::message_too_big) return "mensagem WebSocket maior que o limite";
  if (ec == websocket::error::upgrade_declined) return "o servidor recusou a conexão WebSocket";
  if (ec.category() == websocket::make_error_code(websocket::error::closed).category()) {
    return fmt::format("erro de protocolo WebSocket: {}", ec.message());
  }
  return ec.message();
}

WsError aborted_error() {
  return WsError{WsErrorKind::kAborted, std::string(kClosedText)};
}

// --- inbox ---

void WsCore::push_message(WsMessage message) {
  std::vector<runtime::ParkedWaiter> woken;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (end_) return;
    events_.emplace_back(std::move(message));
    ++queued_messages_;
    // The waiting reader has its message now, even before it resumes: until
    // it has looked at it (and perhaps admitted the peer) the pump must not
    // start the next message under the small limit.
    reader_waiting_ = false;
    take_waiters(woken, readers_);
  }
  runtime::resume_all(woken);
}

void WsCore::push_control(WsControl control) {
  std::vector<runtime::ParkedWaiter> woken;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (end_ || queued_controls_ >= kMaxQueuedControls) return;
    events_.emplace_back(std::move(control));
    ++queued_controls_;
    take_waiters(woken, readers_);
  }
  runtime::resume_all(woken);
}

void WsCore::finish_reading(WsEvent end) {
  std::vector<runtime::ParkedWaiter> woken;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (end_) return;
    end_ = std::move(end);
    take_waiters(woken, readers_);
    take_waiters(woken, room_);
  }
  runtime::resume_all(woken);
  close_outbox(std::string(kClosedText));
}

asio::awaitable<void> WsCore::reserve_room() {
  auto self = shared_from_this();
  // Before admission only for a waiting reader: whether the next message may
  // be large depends on what the owner makes of this one.
  auto ready = [&] {
    return (queued_messages_ < kInboxDepth && (admitted_.load() || reader_waiting_)) || end_;
  };
  // A wake-up says only that something changed: the reader taking a message
  // wakes the pump before the owner had a chance to admit the peer, so the
  // condition is looked at again before the next read starts.
  for (;;) {
    co_await runtime::park(self, mutex_, room_, ready);
    const bool still_ready = [&] {
      std::lock_guard<std::mutex> lock(mutex_);
      return ready();
    }();
    if (still_ready) break;
  }
}

asio::awaitable<WsEvent> WsCore::next_event() {
  auto self = shared_from_this();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    assert(!reading_ && "one read at a time per WebSocket connection");
    reading_ = true;
  }
  struct Done {
    WsCore& core;
    ~Done() {
      std::lock_guard<std::mutex> lock(core.mutex_);
      core.reading_ = false;
      core.reader_waiting_ = false;
    }
  } done{*this};

  for (;;) {
    std::vector<runtime::ParkedWaiter> woken;
    std::optional<WsEvent> event;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!events_.empty()) {
        // Taken under the same lock, so the reader pump never mistakes a
        // reader that has its message for one still waiting.
        reader_waiting_ = false;
        event.emplace(std::move(events_.front()));
        events_.pop_front();
        if (std::holds_alternative<WsMessage>(*event)) {
          --queued_messages_;
          take_waiters(woken, room_);
        } else {
          --queued_controls_;
        }
      } else if (end_) {
        event = end_;
      } else if (!reader_waiting_) {
        reader_waiting_ = true;
        if (!admitted_.load()) take_waiters(woken, room_);
      }
    }
    runtime::resume_all(woken);
    if (event) co_return std::move(*event);
    co_await runtime::park(self, mutex_, readers_, [&] { return !events_.empty() || end_; });
  }
}

bool WsCore::is_open() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !end_ && !outbox_closed_;
}

// --- outbox ---

bool WsCore::enqueue(WsWrite write) {
  std::vector<runtime::ParkedWaiter> woken;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (outbox_closed_) {
      std::string refused = *outbox_closed_;
      lock.unlock();
      write.done.send(make_error(std::move(refused)));
      return false;
    }
    const bool closing = write.kind == WsWrite::Kind::kClose;
    outbox_.push_back(std::move(write));
    if (closing) outbox_closed_ = "conexão WebSocket em fechamento";
    take_waiters(woken, writer_);
  }
  runtime::resume_all(woken);
  return true;
}

asio::awaitable<std::optional<WsWrite>> WsCore::next_write() {
  auto self = shared_from_this();
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!outbox_.empty()) {
        std::optional<WsWrite> write(std::move(outbox_.front()));
        outbox_.pop_front();
        co_return write;
      }
      if (outbox_closed_) co_return std::nullopt;
    }
    co_await runtime::park(self, mutex_, writer_, [&] { return !outbox_.empty() || outbox_closed_; });
  }
}

void WsCore::close_outbox(const std::string& why) {
  std::deque<WsWrite> dropped;
  std::vector<runtime::ParkedWaiter> woken;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!outbox_closed_) outbox_closed_ = why;
    dropped.swap(outbox_);
    take_waiters(woken, writer_);
  }
  runtime::resume_all(woken);
  for (WsWrite& write : dropped) write.done.send(make_error(why));
}

std::size_t WsCore::waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return readers_.size() + waiting_senders.load();
}

// --- admission ---

WsCore::WsCore(WsOptions o, WsAdmission a)
    : options(o),
      identified_(a.admitted),
      admitted_(a.admitted),
      unadmitted_limit_(a.unadmitted_message_limit),
      admission_timeout_(a.timeout),
      on_admitted_(std::move(a.on_admitted)) {}

bool WsCore::identify(std::vector<runtime::ParkedWaiter>& woken, std::function<void()>& told) {
  if (identified_.load()) return false;
  identified_.store(true);
  told = std::move(on_admitted_);
  take_waiters(woken, room_);
  return true;
}

void WsCore::admit() {
  std::vector<runtime::ParkedWaiter> woken;
  std::function<void()> told;
  std::optional<asio::any_io_executor> driver;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (admitted_.load()) return;
    admitted_.store(true);
    (void)identify(woken, told);
    take_waiters(woken, room_);
    driver = driver_executor_;
  }
  // A read may already be waiting for the peer's next message under the
  // small limit: the stream takes the full one before the peer hears
  // anything this side sends after admitting it.
  if (driver) asio::post(*driver, [self = shared_from_this()] { self->apply_read_limit(); });
  runtime::resume_all(woken);
  if (told) told();
}

void WsCore::admit_limited(std::size_t limit) {
  std::vector<runtime::ParkedWaiter> woken;
  std::function<void()> told;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (admitted_.load()) return;
    unadmitted_limit_.store(limit);
    if (!identify(woken, told)) return;
  }
  runtime::resume_all(woken);
  if (told) told();
}

std::size_t WsCore::read_limit() const {
  const std::size_t unadmitted = unadmitted_limit_.load();
  if (admitted_.load() || unadmitted == 0) return options.message_limit;
  return std::min(unadmitted, options.message_limit);
}

void WsCore::set_driver_executor(asio::any_io_executor executor) {
  std::lock_guard<std::mutex> lock(mutex_);
  driver_executor_ = std::move(executor);
}

void WsCore::apply_read_limit() {
  const std::size_t limit = read_limit();
  if (auto* ws = std::get_if<PlainWs>(&stream)) {
    ws->read_message_max(limit);
  } else if (auto* ws = std::get_if<TlsWs>(&stream)) {
    ws->read_message_max(limit);
  }
}

// --- deadlines ---

namespace {

constexpr std::string_view kSilentText = "o outro lado ficou em silêncio além do prazo";
constexpr std::string_view kMessageText = "mensagem WebSocket não terminou no prazo";
constexpr std::string_view kUnreadText = "o outro lado não recebeu a mensagem WebSocket no prazo";
constexpr std::string_view kUnadmittedText = "o outro lado não se identificou no prazo";
constexpr std::string_view kClosingText = "o outro lado não encerrou a conexão após fechá-la";

}  // namespace

std::pair<WsCore::Clock::time_point, std::string_view> WsCore::next_deadline() const {
  std::pair<Clock::time_point, std::string_view> earliest{Clock::time_point::max(), {}};
  const auto consider = [&](const std::optional<Clock::time_point>& since, std::chrono::milliseconds limit,
                            std::string_view why) {
    if (!since || limit.count() <= 0) return;
    const Clock::time_point at = *since + limit;
    if (at < earliest.first) earliest = {at, why};
  };
  if (!identified_.load()) consider(opened_at_, admission_timeout_, kUnadmittedText);
  consider(reading_since_, options.idle_timeout, kSilentText);
  consider(message_since_, options.message_timeout, kMessageText);
  consider(writing_since_, options.write_timeout, kUnreadText);
  consider(closing_since_, options.close_timeout, kClosingText);
  return earliest;
}

void WsCore::deadline_set(Clock::time_point at) {
  if (watch_timer_ && at < watch_until_) {
    watch_until_ = at;
    watch_timer_->cancel();
  }
}

void WsCore::read_started() {
  reading_since_ = Clock::now();
  if (options.idle_timeout.count() > 0) deadline_set(*reading_since_ + options.idle_timeout);
}

void WsCore::read_finished() {
  reading_since_.reset();
  message_since_.reset();
}

void WsCore::bytes_arrived() {
  if (!reading_since_) return;  // the closing handshake's reads: close_timeout covers them
  reading_since_ = Clock::now();
  if (!message_since_) {
    message_since_ = reading_since_;
    if (options.message_timeout.count() > 0) deadline_set(*message_since_ + options.message_timeout);
  }
}

void WsCore::frame_finished() {
  message_since_.reset();
}

void WsCore::write_started() {
  writing_since_ = Clock::now();
  if (options.write_timeout.count() > 0) deadline_set(*writing_since_ + options.write_timeout);
}

void WsCore::write_finished() {
  writing_since_.reset();
}

void WsCore::peer_closed(WsClosed closed) {
  // Our own close reads the peer's answer itself; the writer reports it.
  if (closing_by_us) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    peer_closing_ = true;
  }
  closing_since_ = Clock::now();
  deadline_set(*closing_since_ + options.close_timeout);
  finish_reading(std::move(closed));
}

asio::awaitable<std::optional<WsError>> WsCore::watch() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  struct Watching {
    WsCore& core;
    ~Watching() { core.watch_timer_ = nullptr; }
  } watching{*this};
  watch_timer_ = &timer;
  for (;;) {
    const auto [at, why] = next_deadline();
    if (at <= Clock::now()) co_return WsError{WsErrorKind::kDeadline, std::string(why)};
    watch_until_ = at;
    timer.expires_at(at);
    auto [ec] = co_await timer.async_wait(kTuple);
    // Cut short: either a pump set an earlier deadline, or the driver is
    // being cancelled.
    if (ec) {
      asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
    }
  }
}

// --- lifetime ---

void WsCore::set_driver(runtime::TaskHandle<void> driver) {
  std::lock_guard<std::mutex> lock(mutex_);
  driver_ = std::move(driver);
}

void WsCore::abandon() {
  std::optional<runtime::TaskHandle<void>> driver;
  bool answering = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    driver = driver_;
    answering = peer_closing_;
  }
  finish_reading(aborted_error());
  // The peer's close is being answered: the driver ends by itself once the
  // peer drops the connection, or at the closing deadline.
  if (driver && !answering) driver->cancel();
}

void WsCore::close_socket() {
  error_code ignored;
  if (auto* ws = std::get_if<PlainWs>(&stream)) {
    beast::get_lowest_layer(*ws).close(ignored);
  } else if (auto* ws = std::get_if<TlsWs>(&stream)) {
    beast::get_lowest_layer(*ws).close(ignored);
  }
}

void teardown(beast::role_type role, WatchedSocket& socket, error_code& ec) {
  beast::websocket::teardown(role, socket.next_layer(), ec);
}

asio::awaitable<void> run_connection(std::shared_ptr<WsCore> core) {
  if (auto* ws = std::get_if<PlainWs>(&core->stream)) {
    co_await run_pumps(core, *ws);
  } else if (auto* ws = std::get_if<TlsWs>(&core->stream)) {
    co_await run_pumps(core, *ws);
  }
  core->finish_reading(aborted_error());
  core->close_socket();
}

}  // namespace detail

namespace {

using detail::WsWrite;
namespace asio = boost::asio;

asio::awaitable<WsEvent> read_event(std::shared_ptr<detail::WsCore> core,
                                    std::optional<std::chrono::steady_clock::duration> timeout) {
  if (!core) co_return detail::aborted_error();
  if (!timeout) co_return co_await core->next_event();
  using namespace boost::asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, *timeout);
  auto next = core->next_event();
  // `||` flattens the event's own variant: its alternatives, then monostate
  // for the timer.
  auto outcome = co_await (std::move(next) || timer.async_wait(asio::use_awaitable));
  if (std::holds_alternative<std::monostate>(outcome)) {
    co_return WsError{WsErrorKind::kTimeout, "nada recebido da conexão WebSocket no prazo"};
  }
  co_return std::visit(
      [](auto&& alternative) -> WsEvent {
        if constexpr (std::is_same_v<std::decay_t<decltype(alternative)>, std::monostate>) {
          return WsEvent{};
        } else {
          return WsEvent(std::forward<decltype(alternative)>(alternative));
        }
      },
      std::move(outcome));
}

asio::awaitable<Result<void>> send_write(std::shared_ptr<detail::WsCore> core, WsWrite::Kind kind,
                                         std::shared_ptr<const std::string> payload,
                                         std::optional<std::uint16_t> code) {
  if (!core) co_return make_error(std::string("conexão WebSocket encerrada"));
  auto [done, outcome] = runtime::make_oneshot<Result<void>>();
  struct Waiting {
    detail::WsCore& core;
    explicit Waiting(detail::WsCore& c) : core(c) { core.waiting_senders.fetch_add(1); }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
    ~Waiting() { core.waiting_senders.fetch_sub(1); }
  } waiting(*core);
  core->enqueue(WsWrite{kind, std::move(payload), code, std::move(done)});
  std::optional<Result<void>> result = co_await outcome.recv();
  if (!result) co_return make_error(std::string("conexão WebSocket encerrada"));
  co_return std::move(*result);
}

}  // namespace

bool is_sendable_close_code(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

asio::awaitable<WsEvent> WsLink::read() {
  return read_event(core_, std::nullopt);
}

asio::awaitable<WsEvent> WsLink::read(std::chrono::steady_clock::duration timeout) {
  return read_event(core_, timeout);
}

asio::awaitable<Result<void>> WsLink::send_text(std::string text) {
  return send_write(core_, WsWrite::Kind::kText, std::make_shared<const std::string>(std::move(text)), {});
}

asio::awaitable<Result<void>> WsLink::send_text(std::shared_ptr<const std::string> text) {
  assert(text);
  return send_write(core_, WsWrite::Kind::kText, std::move(text), {});
}

asio::awaitable<Result<void>> WsLink::send_binary(std::string bytes) {
  return send_write(core_, WsWrite::Kind::kBinary, std::make_shared<const std::string>(std::move(bytes)), {});
}

asio::awaitable<Result<void>> WsLink::send_ping(std::string payload) {
  assert(payload.size() <= 125);
  return send_write(core_, WsWrite::Kind::kPing, std::make_shared<const std::string>(std::move(payload)), {});
}

asio::awaitable<Result<void>> WsLink::send_ping() {
  return send_ping(std::string());
}

asio::awaitable<Result<void>> WsLink::close(std::uint16_t code) {
  return close(code, std::string());
}

asio::awaitable<Result<void>> WsLink::close(std::uint16_t code, std::string reason) {
  assert(is_sendable_close_code(code));
  assert(reason.size() <= 123);
  return send_write(core_, WsWrite::Kind::kClose, std::make_shared<const std::string>(std::move(reason)),
                    code);
}

asio::awaitable<Result<void>> WsLink::close_without_code() {
  return send_write(core_, WsWrite::Kind::kClose, std::make_shared<const std::string>(), std::nullopt);
}

bool WsLink::is_open() const {
  return core_ && core_->is_open();
}

void WsLink::admit() {
  if (core_) core_->admit();
}

void WsLink::admit_limited(std::size_t message_limit) {
  if (core_) core_->admit_limited(message_limit);
}

bool WsLink::admitted() const {
  return core_ && core_->admitted();
}

std::size_t WsLink::waiting() const {
  return core_ ? core_->waiting() : 0;
}

WsConnection::WsConnection(WsConnection&& other) noexcept : WsLink(std::move(other.core_)) {
  other.core_.reset();
}

// Only a broken mutex or no memory throws in drop(), which ends the process anyway.
// NOLINTNEXTLINE(bugprone-exception-escape)
WsConnection& WsConnection::operator=(WsConnection&& other) noexcept {
  if (this != &other) {
    drop();
    core_ = std::move(other.core_);
    other.core_.reset();
  }
  return *this;
}

// NOLINTNEXTLINE(bugprone-exception-escape): as above
WsConnection::~WsConnection() {
  drop();
}

void WsConnection::drop() {
  if (core_) core_->abandon();
  core_.reset();
}

}  // namespace tvm::net
