#include "net/connection_limit.h"

#include "base/log.h"
#include "net/http_server.h"
#include "net/wire_checks.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <algorithm>
#include <cassert>
#include <cerrno>
#include <system_error>
#include <tuple>
#include <utility>

namespace tvm::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Victims closed at once when accept(2) finds no descriptor: enough that the
// next few healthy clients get in before the flood takes the room back.
constexpr std::size_t kVictimsPerShortage = 16;
// Pause before accepting again once victims were closed: their tasks unwind
// and give their descriptors back within a few turns of the run time.
constexpr std::chrono::milliseconds kRoomRetryDelay{5};
// Connections accepted per wake-up of the listener. A flood fills the
// kernel's accept queue, and a healthy client's handshake is dropped while
// it is full: the queue is emptied in batches rather than one connection per
// turn of the run time, and the loop then lets the others run.
constexpr int kAcceptBatch = 64;

bool is_transient_accept_error(int err) {
  switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:
      return true;
    default:
      return false;
  }
}

bool is_resource_shortage(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// The peer of an accepted socket; nothing when it is already gone.
std::optional<tcp::endpoint> peer_of(int fd) {
  tcp::endpoint peer;
  auto length = static_cast<socklen_t>(peer.capacity());
  if (::getpeername(fd, peer.data(), &length) != 0) return std::nullopt;
  peer.resize(length);
  return peer;
}

asio::awaitable<void> serve_accepted(std::shared_ptr<ConnectionRegistry> registry, ConnectionSlot slot,
                                     std::uint64_t id, UniqueFd fd, bool v6, ConnectionHandler handler) {
  struct Forget {
    ConnectionRegistry& registry;
    std::uint64_t id;
    ~Forget() { registry.forget(id); }
  } forget{*registry, id};

  // Created here so the socket's executor is this task's strand, which the
  // time-out timers of the connection rely on.
  tcp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  socket.assign(v6 ? tcp::v6() : tcp::v4(), fd.get(), ec);
  if (ec) co_return;
  fd.release();
  co_await handler(std::move(socket), std::move(slot));
}

}  // namespace

// ---- slots ---------------------------------------------------------------------

void ConnectionSlot::set_state(PeerState state) const {
  if (auto registry = registry_.lock()) registry->update(id_, state);
}

void ConnectionSlot::touch() const {
  if (auto registry = registry_.lock()) registry->update(id_, std::nullopt);
}

// ---- the registry -----------------------------------------------------------------

ConnectionRegistry::ConnectionRegistry(std::size_t max_connections)
    : ConnectionRegistry(max_connections, std::max<std::size_t>(1, max_connections / 2)) {}

ConnectionRegistry::ConnectionRegistry(std::size_t max_connections, std::size_t max_per_address)
    : max_(max_connections), max_per_address_(max_per_address) {}

ConnectionRegistry::AddressKey ConnectionRegistry::key_of(const Address& peer) {
  if (peer.is_v4()) {
    return asio::ip::make_address_v6(asio::ip::v4_mapped, peer.to_v4()).to_bytes();
  }
  AddressKey key = peer.to_v6().to_bytes();
  std::fill(key.begin() + 8, key.end(), 0);  // the /64
  return key;
}

std::optional<ConnectionSlot> ConnectionRegistry::add(const Address& peer) {
  const AddressKey key = key_of(peer);
  std::vector<runtime::TaskHandle<void>> victims;
  std::optional<ConnectionSlot> slot;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto held = [&] {
      const auto it = per_address_.find(key);
      return it == per_address_.end() ? std::size_t{0} : it->second;
    };
    // An address past its share pays with its own connections; only then
    // does the cap take victims among everyone's.
    if (held() >= max_per_address_) victims = choose_victims_locked(held() - max_per_address_ + 1, &key);
    if (held() < max_per_address_) {
      const std::size_t live = entries_.size() - closing_;
      if (live >= max_) {
        auto more = choose_victims_locked(live - max_ + 1, nullptr);
        victims.insert(victims.end(), more.begin(), more.end());
      }
      if (entries_.size() - closing_ < max_) {
        const std::uint64_t id = next_id_++;
        entries_.emplace(id, Entry{key, PeerState::kUnidentified, Clock::now(), false, std::nullopt});
        ++per_address_[key];
        slot.emplace(weak_from_this(), id);
      }
    }
  }
  for (const auto& task : victims) task.cancel();
  return slot;
}

void ConnectionRegistry::attach(std::uint64_t id, runtime::TaskHandle<void> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;  // already over
    if (task.is_finished()) {          // the run time refused it: it never ran
      mark_closing_locked(it->second);
      --closing_;
      entries_.erase(it);
      return;
    }
    if (!it->second.closing) {
      it->second.task = std::move(task);
      return;
    }
    it->second.task = task;
  }
  // Chosen as a victim before it was attached.
  task.cancel();
}

void ConnectionRegistry::forget(std::uint64_t id) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    mark_closing_locked(it->second);
    --closing_;
    entries_.erase(it);
  }
  shrunk_.notify_all();
}

void ConnectionRegistry::update(std::uint64_t id, std::optional<PeerState> state) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  if (state) it->second.state = *state;
  it->second.last_activity = Clock::now();
}

void ConnectionRegistry::mark_closing_locked(Entry& entry) {
  if (entry.closing) return;
  entry.closing = true;
  ++closing_;
  auto it = per_address_.find(entry.peer);
  if (it != per_address_.end() && --it->second == 0) per_address_.erase(it);
}

std::vector<runtime::TaskHandle<void>> ConnectionRegistry::choose_victims_locked(std::size_t wanted,
                                                                                 const AddressKey* only) {
  // (state, the address's live connections, last activity, id): not
  // identified before idle; within a state, the address that holds the most
  // connections first, so several flooding addresses that each stay within
  // their share pay for the cap among themselves, not with the one stream or
  // link of another machine; then the oldest, the earlier connection on a
  // tie. A batch is ordered by the counts at its start.
  std::vector<std::tuple<PeerState, std::size_t, Clock::time_point, std::uint64_t>> candidates;
  for (const auto& [id, entry] : entries_) {
    if (!entry.closing && entry.state != PeerState::kBusy && (!only || entry.peer == *only)) {
      const auto held = per_address_.find(entry.peer);
      const std::size_t count = held == per_address_.end() ? 0 : held->second;
      // Negated through the unsigned wrap: more connections sort first.
      candidates.emplace_back(entry.state, ~count, entry.last_activity, id);
    }
  }
  const std::size_t n = std::min(wanted, candidates.size());
  std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(n),
                    candidates.end());
  std::vector<runtime::TaskHandle<void>> victims;
  for (std::size_t i = 0; i < n; ++i) {
    Entry& entry = entries_.at(std::get<3>(candidates[i]));
    mark_closing_locked(entry);
    ++closed_for_room_;
    // A task not attached yet is cancelled by attach().
    if (entry.task) victims.push_back(*entry.task);
  }
  return victims;
}

std::size_t ConnectionRegistry::make_room(std::size_t wanted) {
  std::vector<runtime::TaskHandle<void>> victims;
  std::size_t closed = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::size_t before = closed_for_room_;
    victims = choose_victims_locked(wanted, nullptr);
    closed = closed_for_room_ - before;
  }
  for (const auto& task : victims) task.cancel();
  return closed;
}

void ConnectionRegistry::close_all() {
  std::vector<runtime::TaskHandle<void>> live;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [id, entry] : entries_) {
      mark_closing_locked(entry);
      if (entry.task) live.push_back(*entry.task);
    }
  }
  for (const auto& task : live) task.cancel();
}

std::size_t ConnectionRegistry::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size() - closing_;
}

std::size_t ConnectionRegistry::closed_for_room() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_for_room_;
}

bool ConnectionRegistry::wait_until_at_most(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return shrunk_.wait_for(lock, limit, [&] { return entries_.size() <= n; });
}

// ---- the accept loop -----------------------------------------------------------

asio::awaitable<Result<void>> accept_connections(Listener listener,
                                                 std::shared_ptr<ConnectionRegistry> registry,
                                                 ConnectionLimits limits, ConnectionHandler handler) {
  assert(registry && handler);
  runtime::Runtime* runtime = co_await runtime::this_runtime();
  assert(runtime && "a server outside the run time");
  const bool v6 = listener.address().find(':') != std::string::npos;
  const std::string shown = v6 ? fmt::format("[{}]:{}", listener.address(), listener.port())
                               : fmt::format("{}:{}", listener.address(), listener.port());

  tcp::acceptor acceptor(co_await asio::this_coro::executor);
  UniqueFd listening(listener.release());
  boost::system::error_code ec;
  acceptor.assign(v6 ? tcp::v6() : tcp::v4(), listening.get(), ec);
  if (ec) co_return make_error(fmt::format("{}: {}", shown, ec.message()));
  listening.release();

  // However serving ends (cancelled, or the listener failed), no connection
  // outlives it.
  struct EndConnections {
    ConnectionRegistry& registry;
    // NOLINTNEXTLINE(bugprone-exception-escape): only a broken mutex throws, which ends the process anyway
    ~EndConnections() { registry.close_all(); }
  } end_connections{*registry};

  for (;;) {
    co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::use_awaitable);
    for (int batch = 0; batch < kAcceptBatch; ++batch) {
      // accept4 rather than Asio's accept: the socket must be close-on-exec
      // from its first instant, before any child process can inherit it.
      const int fd = limits.accept_call ? limits.accept_call(acceptor.native_handle())
                                        : ::accept4(acceptor.native_handle(), nullptr, nullptr,
                                                    SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) break;  // the queue is empty: wait again
        if (is_transient_accept_error(err)) continue;
        if (is_resource_shortage(err)) {
          // Out of descriptors: the flood pays, not the next healthy client.
          const bool freed = registry->make_room(kVictimsPerShortage) > 0;
          co_await runtime::sleep_for(freed ? std::chrono::milliseconds(kRoomRetryDelay)
                                            : limits.accept_retry_delay);
          break;
        }
        co_return make_error(
            fmt::format("{}: falha ao aceitar conexão: {}", shown, std::generic_category().message(err)));
      }
      UniqueFd accepted(fd);
      const std::optional<tcp::endpoint> peer = peer_of(fd);
      if (!peer) continue;  // already reset by its peer
      std::optional<ConnectionSlot> slot = registry->add(peer->address());
      if (!slot) continue;  // no room among its address's or anyone's: this one is refused (closed)
      const std::uint64_t id = slot->id();
      auto task =
          runtime::spawn(*runtime, serve_accepted(registry, *slot, id, std::move(accepted), v6, handler));
      registry->attach(id, std::move(task));
    }
  }
}

// ---- descriptors -----------------------------------------------------------------

void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    base::log_warn(fmt::format("não foi possível elevar o limite de descritores abertos de {}", before));
  }
}

}  // namespace tvm::net
