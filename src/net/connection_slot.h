#pragma once
// A connection's place in its server's registry (connection_limit.h), as
// the code above the server sees it: a route or a WebSocket session says
// through it that its peer proved who it is. Kept apart from the registry so
// the request type carries it without the run time's headers.

#include <cstdint>
#include <memory>
#include <utility>

namespace tvm::net {

class ConnectionRegistry;

enum class PeerState {
  kUnidentified,  // has sent nothing complete yet, or has not proved who it is
  kIdle,          // identified, waiting for its peer
  kBusy,          // a request or message is being read, handled or answered
};

// A connection's place in its server's registry, for the connection's own
// code and for what runs above it (a route, a WebSocket session). Copyable;
// a default one, or one whose server is gone, does nothing.
class ConnectionSlot {
 public:
  ConnectionSlot() = default;
  ConnectionSlot(std::weak_ptr<ConnectionRegistry> registry, std::uint64_t id)
      : registry_(std::move(registry)), id_(id) {}

  // Records the state, and activity now.
  void set_state(PeerState state) const;
  // The peer proved who it is (a WebSocket session admitted its agent):
  // from now on it is closed for room only after the unidentified ones.
  void mark_identified() const { set_state(PeerState::kIdle); }
  // Activity now, state unchanged.
  void touch() const;

  std::uint64_t id() const { return id_; }

 private:
  std::weak_ptr<ConnectionRegistry> registry_;
  std::uint64_t id_ = 0;
};

}  // namespace tvm::net
