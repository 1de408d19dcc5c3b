#pragma once
// The cap on a server's concurrent connections, and the accept loop every
// server of the process runs (HTTP, WebSocket, the simulators' TCP API).
//
// Each server owns one ConnectionRegistry. Every accepted connection is
// registered with its peer's address, its state (peer not yet identified /
// idle / busy) and the instant of its last activity. When the cap is reached,
// or accept(2) fails for lack of descriptors, the registry makes room the way
// a web server drains idle keep-alive connections: it closes the peers not
// yet identified first (a flood of silent sockets), then the idle ones; within
// each, those of the address holding the most connections first, then those
// idle longest; a busy connection is never chosen. One peer address (for IPv6, one /64)
// holds at most half the cap: past its share, a newcomer from that address
// makes room among that address's own connections, or is refused when all of
// them are busy. A flood from one machine therefore pays for itself: it can
// neither close the other machines' connections nor fill the cap with
// connections that stay busy (requests whose answers are never read), and a
// healthy client elsewhere still gets in. Two or more flooding addresses that
// together fill the cap close their own connections first, since they hold
// the most. A route that makes its client wait on purpose (a refused login)
// marks the connection idle meanwhile, so such waits can be closed too.
//
// A connection is closed by cancelling its task: its socket operation ends at
// once, and whatever the task owns (a WebSocket taken over included) is
// released as it unwinds.

#include "base/result.h"
#include "net/connection_slot.h"
#include "runtime/task.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tvm::net {

class Listener;

// Settings every server shares.
struct ConnectionLimits {
  ConnectionLimits() = default;

  // Concurrent connections of one server, taken-over ones included. Well
  // below the descriptors a process may hold, so one flooded server leaves
  // room for the others and for files. One peer address holds at most half.
  std::size_t max_connections = 1024;
  // Pause after an accept failure that closing connections could not cure.
  std::chrono::milliseconds accept_retry_delay{1'000};
  // Fault injection for tests: called instead of accept4(2) on the listening
  // descriptor, with the same result and errno (a descriptor shortage).
  std::function<int(int listening)> accept_call;
};

class ConnectionRegistry : public std::enable_shared_from_this<ConnectionRegistry> {
 public:
  using Clock = std::chrono::steady_clock;

  using Address = boost::asio::ip::address;

  // One peer address holds at most half of `max_connections` (at least one).
  explicit ConnectionRegistry(std::size_t max_connections);
  // With its own share per peer address (tests that need one address to take
  // the whole cap, or a small share).
  ConnectionRegistry(std::size_t max_connections, std::size_t max_per_address);

  // Registers a new connection from `peer` as not identified, first closing
  // victims when the peer's address is at its share (among that address's
  // connections) or the cap is reached. Nothing when no room can be made
  // (every candidate is busy): the caller closes the new one.
  std::optional<ConnectionSlot> add(const Address& peer);
  // The connection's task, which closing it cancels.
  void attach(std::uint64_t id, runtime::TaskHandle<void> task);
  void forget(std::uint64_t id);

  // Closes up to `wanted` victims (not identified first, then idle; the
  // most crowded address first, then the longest idle); how many were
  // closed.
  std::size_t make_room(std::size_t wanted);
  // Cancels every connection (the server is stopping).
  void close_all();

  // Connections registered and not yet being closed.
  std::size_t size() const;
  // Connections closed to make room, since the start.
  std::size_t closed_for_room() const;
  // Blocks the calling thread (a test's, never a task's) until at most `n`
  // connections are registered, closing ones included, or `limit` passed;
  // whether that happened.
  bool wait_until_at_most(std::size_t n, std::chrono::milliseconds limit) const;

 private:
  friend class ConnectionSlot;

  // Peers are counted by address; IPv6 ones by their /64, which one machine
  // may fill with as many addresses as it likes.
  using AddressKey = std::array<unsigned char, 16>;
  static AddressKey key_of(const Address& peer);

  struct Entry {
    AddressKey peer{};
    PeerState state = PeerState::kUnidentified;
    Clock::time_point last_activity;
    bool closing = false;
    std::optional<runtime::TaskHandle<void>> task;  // empty until attached
  };

  void update(std::uint64_t id, std::optional<PeerState> state);
  // With the lock held: marks up to `wanted` victims closing (among the
  // connections of `only`, when given) and gives their tasks, to be
  // cancelled once the lock is released.
  std::vector<runtime::TaskHandle<void>> choose_victims_locked(std::size_t wanted, const AddressKey* only);
  // With the lock held: the entry stops counting as live.
  void mark_closing_locked(Entry& entry);

  const std::size_t max_;
  const std::size_t max_per_address_;
  mutable std::mutex mutex_;
  mutable std::condition_variable shrunk_;
  std::map<std::uint64_t, Entry> entries_;
  // Live (not closing) connections per peer address.
  std::map<AddressKey, std::size_t> per_address_;
  std::uint64_t next_id_ = 1;
  std::size_t closing_ = 0;
  std::size_t closed_for_room_ = 0;
};

// Serves one accepted connection; runs in its own task of the run time, its
// socket already on that task's executor.
using ConnectionHandler =
    std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket, ConnectionSlot)>;

// The accept loop of every server: accepts close-on-exec sockets (a batch at
// a time while a flood queues them), registers each in `registry` with its
// peer's address (making room when needed) and serves it in its own task
// until cancelled, or until the listener fails for good (then the error).
// Transient accept errors are retried; lack of descriptors or memory first
// closes victims, then pauses and retries. Either way it ends with every
// connection cancelled.
boost::asio::awaitable<Result<void>> accept_connections(Listener listener,
                                                        std::shared_ptr<ConnectionRegistry> registry,
                                                        ConnectionLimits limits, ConnectionHandler handler);

// Raises the process's soft limit on open descriptors to its hard limit, so
// the connection caps, not the kernel's default of 1,024, decide who is
// refused. Call once at start; a failure leaves the limit as it was.
void raise_descriptor_limit();

}  // namespace tvm::net
