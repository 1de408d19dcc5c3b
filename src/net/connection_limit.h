#pragma once
// The cap on a server's concurrent connections, and the accept loop every
// server of the process runs (HTTP, WebSocket, the simulators' TCP API).
//
// Each server owns one ConnectionRegistry. Every accepted connection is
// registered with its state (peer not yet identified / idle / busy) and the
// instant of its last activity. When the cap is reached, or accept(2) fails
// for lack of descriptors, the registry makes room the way a web server
// drains idle keep-alive connections: it closes the peers not yet identified
// first (a flood of silent sockets), then those idle longest; a busy
// connection is never chosen. A healthy client therefore still gets in while
// the process is being flooded, and the flood pays for it.
//
// A connection is closed by cancelling its task: its socket operation ends at
// once, and whatever the task owns (a WebSocket taken over included) is
// released as it unwinds.

#include "base/result.h"
#include "net/connection_slot.h"
#include "runtime/task.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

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
  // room for the others and for files.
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

  explicit ConnectionRegistry(std::size_t max_connections) : max_(max_connections) {}

  // Registers a new connection as not identified, first closing victims when
  // the cap is reached. Nothing when no room can be made (every connection is
  // busy): the caller closes the new one.
  std::optional<ConnectionSlot> add();
  // The connection's task, which closing it cancels.
  void attach(std::uint64_t id, runtime::TaskHandle<void> task);
  void forget(std::uint64_t id);

  // Closes up to `wanted` victims (not identified first, then longest idle);
  // how many were closed.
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

  struct Entry {
    PeerState state = PeerState::kUnidentified;
    Clock::time_point last_activity;
    bool closing = false;
    std::optional<runtime::TaskHandle<void>> task;  // empty until attached
  };

  void update(std::uint64_t id, std::optional<PeerState> state);
  // With the lock held: marks up to `wanted` victims closing and gives their
  // tasks, to be cancelled once the lock is released.
  std::vector<runtime::TaskHandle<void>> choose_victims_locked(std::size_t wanted);

  const std::size_t max_;
  mutable std::mutex mutex_;
  mutable std::condition_variable shrunk_;
  std::map<std::uint64_t, Entry> entries_;
  std::uint64_t next_id_ = 1;
  std::size_t closing_ = 0;
  std::size_t closed_for_room_ = 0;
};

// Serves one accepted connection; runs in its own task of the run time, its
// socket already on that task's executor.
using ConnectionHandler =
    std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket, ConnectionSlot)>;

// The accept loop of every server: accepts close-on-exec sockets, registers
// each in `registry` (making room when needed) and serves it in its own task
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
