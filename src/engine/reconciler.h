#pragma once
// The room reconciler: one long-running task of the central that keeps one
// polling task per configured room in line with the configuration. It makes a
// pass at start and one more after every announced configuration change
// (several changes during a pass lead to one more pass).
//
// The pass itself is an ordinary function (RoomReconciler::pass) and the
// pollers are started through an injected spawner, so tests drive passes by
// hand and see what starts and stops without a run time.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/poll_context.h"
#include "records/room.h"
#include "runtime/watch.h"

namespace tvm::hub {
struct CentralState;
}  // namespace tvm::hub

namespace tvm::runtime {
class Runtime;
}  // namespace tvm::runtime

namespace tvm::engine {

// What a room's poller was started with; a change of any member restarts it.
// The room's name, expectations, windows, notes and audio address, the event's
// rules and the settings (pollMs included) are not here: the running poller
// and the evaluation read them from the live configuration on every cycle.
// Holds the room's password and agent token, so it is only ever compared in
// memory, never turned into text.
struct PollerKey {
  std::string mode;
  records::KeptWord<records::SourceKind> kind;
  std::string host;
  std::uint16_t port = 0;
  bool https = false;
  std::string username;
  std::string password;
  std::uint16_t agentPort = 0;
  std::string agentToken;
  records::Preview preview;
  std::vector<std::string> srtInputs;
  std::vector<records::Destination> destinations;
  bool enabled = false;
  records::KeptWord<records::Via> via;
  std::string agentId;

  bool operator==(const PollerKey&) const = default;
};

PollerKey poller_key(std::string_view mode, const records::Room& room);

// Stops one started poller: a cancellation request, any thread.
using PollerStop = std::function<void()>;
// Starts a poller for the room (a copy as read in the pass); `demo` is true
// when the pass's mode is exactly "demo".
using PollerSpawner = std::function<PollerStop(records::Room room, bool demo)>;

// The central's spawner: poll_room_loop as a task of `runtime`.
PollerSpawner runtime_poller_spawner(runtime::Runtime& runtime, PollContext context);

class RoomReconciler {
 public:
  // Subscribes to the configuration's changes (only later announcements are
  // seen) and remembers the configuration's mode.
  RoomReconciler(std::shared_ptr<hub::CentralState> state, PollerSpawner spawner);
  RoomReconciler(const RoomReconciler&) = delete;
  RoomReconciler& operator=(const RoomReconciler&) = delete;

  // One pass: the mode switch, removed rooms, started and restarted pollers,
  // the dirty flag and "config" to every connected, approved agent with a
  // room. Takes each lock alone (config reader, then the services' own).
  void pass();

  // Waits for a change announced after the last wait; false once no change
  // can come any more.
  boost::asio::awaitable<bool> wait_for_change();

  // Room ids with a running poller, ascending.
  std::vector<std::uint32_t> polled_rooms() const;

 private:
  struct Poller {
    PollerKey key;
    PollerStop stop;
  };

  void switch_mode(const std::string& mode);
  void drop_removed_rooms(const std::vector<records::Room>& rooms);
  void start_or_restart(const std::string& mode, const std::vector<records::Room>& rooms);
  void send_config_to_agents();

  std::shared_ptr<hub::CentralState> state_;
  PollerSpawner spawner_;
  runtime::ChangeNotice::Receiver changes_;
  std::string last_mode_;
  std::map<std::uint32_t, Poller> pollers_;
};

// The task body: a pass at once, then one after every change, until the
// change notice is gone. Pollers it started keep running after it ends.
boost::asio::awaitable<void> reconcile_rooms(std::shared_ptr<hub::CentralState> state, PollerSpawner spawner);

// The central's form: pollers are poll_room_loop tasks of the run time this
// task runs on, fed with `context`.
boost::asio::awaitable<void> reconcile_rooms(PollContext context);

}  // namespace tvm::engine
