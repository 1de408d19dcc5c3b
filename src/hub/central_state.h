#pragma once
// The central's shared state. Built once by the central's start-up and shared
// (std::shared_ptr) by the web handlers, the engine tasks, the agent sessions,
// the discovery responder, the window and the shutdown hook until the process
// ends.
//
// The state is a few services, each owning its data and its locks; callers
// copy values in and out through small methods, or hand a short function
// that runs under the lock. No lock is reachable from outside a service.
// Each lock has its place in the one lock order of hub/lock_rank.h, which
// debug and test builds check on every acquisition; no lock is held across
// a network request, a timer or a wait on another task.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hub/config_store.h"
#include "hub/guarded.h"
#include "hub/logins.h"
#include "records/live.h"
#include "records/room_runtime.h"
#include "runtime/broadcast.h"
#include "runtime/unbounded_queue.h"

namespace tvm::net {
class HttpClient;
}  // namespace tvm::net

namespace tvm::records {
// Defined with the network scan and the demonstration rooms; the hub only
// holds them.
struct DiscoveredSource;
struct DemoRoomState;
}  // namespace tvm::records

namespace tvm::hub {

class HistoryDb;

// A room's accumulated times in one mode, in seconds; one row of room_stats.
struct RoomStats {
  std::string roomName;
  double monitoredS = 0;
  double onlineS = 0;
  double recS = 0;
  double multiS = 0;
  double failS = 0;
};

// The room statistics of one mode. The map and the mode it was loaded for are
// swapped together, so a save racing a mode switch writes each mode's
// counters under that mode.
struct RoomStatsTable {
  std::string mode;
  std::map<std::uint32_t, RoomStats> rooms;
};

// Room counters in ascending room id.
using SortedRoomStats = std::vector<std::pair<std::uint32_t, RoomStats>>;

// The state and results of the one network scan that may run at a time.
struct DiscoveryJob {
  std::string spec;
  std::vector<std::shared_ptr<const records::DiscoveredSource>> results;
  std::vector<std::string> warnings;
  std::optional<std::string> startedAt;
  std::optional<std::string> finishedAt;
  std::uint64_t scanned = 0;
  bool running = false;
};

using AgentOutbox = runtime::UnboundedQueue<std::string>::Sender;

// One agent known to the central, keyed by its agentId.
struct AgentInfo {
  std::string agentId;
  std::string hostname;
  std::string roomName;
  std::string ip;
  std::string version;
  std::string software;
  bool connected = false;
  bool approved = false;
  std::optional<std::uint32_t> roomId;
  std::string connectedAt;
  std::string lastSeen;
  std::chrono::steady_clock::time_point lastSeenInstant{};
  std::shared_ptr<AgentOutbox> outbox;
  std::uint64_t sessionTag = 0;
};

// Condition key to its tracker.
using RoomTracks = std::map<std::string, records::ConditionTrack>;
// The evaluation's private state per room: the counters rates and time
// statistics are worked out from, and the condition trackers.
using ConditionTrackMap = std::map<std::uint32_t, records::RoomTracker>;
// Destination id to the latest result of its check, per room.
using DestinationChecks = std::map<std::string, records::DestinationState>;
// A room's latest JPEG preview; shared, so a reader copies a pointer, not the
// image, under the lock.
using PreviewImage = std::shared_ptr<const std::vector<std::uint8_t>>;
using DemoRoomMap = std::map<std::uint32_t, std::shared_ptr<records::DemoRoomState>>;

// The rooms' live state: runtimes, condition trackers, destination checks,
// previews and demonstration rooms, each under its own lock.
class LiveRooms {
 public:
  // Runtimes (rank 1).
  records::RoomRuntimeMap copy_runtimes() const { return runtimes_.copy(); }
  std::optional<records::RoomRuntime> runtime(std::uint32_t room_id) const;
  void put_runtime(std::uint32_t room_id, records::RoomRuntime runtime);
  // Runs f(RoomRuntime&) on the room's entry; false when it has none.
  template <class F>
  bool update_runtime(std::uint32_t room_id, F&& f) {
    return runtimes_.with([&](records::RoomRuntimeMap& map) {
      const auto it = map.find(room_id);
      if (it == map.end()) return false;
      std::forward<F>(f)(it->second);
      return true;
    });
  }
  // f(RoomRuntimeMap&): the reconciler's and the snapshot's view of all rooms.
  template <class F>
  decltype(auto) with_runtimes(F&& f) {
    return runtimes_.with(std::forward<F>(f));
  }

  // Condition trackers (rank 2): f(ConditionTrackMap&).
  template <class F>
  decltype(auto) with_tracks(F&& f) {
    return tracks_.with(std::forward<F>(f));
  }
  // f(RoomRuntimeMap&, ConditionTrackMap&) with both held, in order: an
  // evaluation or a reset sees a room's status and trackers change together.
  template <class F>
  decltype(auto) with_runtimes_and_tracks(F&& f) {
    return runtimes_.with([&](records::RoomRuntimeMap& runtimes) {
      return tracks_.with(
          [&](ConditionTrackMap& tracks) -> decltype(auto) { return std::forward<F>(f)(runtimes, tracks); });
    });
  }

  // Previews (rank 4).
  void put_preview(std::uint32_t room_id, std::vector<std::uint8_t> jpeg);
  PreviewImage preview(std::uint32_t room_id) const;
  void erase_preview(std::uint32_t room_id);

  // Destination checks (rank 4): the room's latest results replace the old.
  void put_destination_checks(std::uint32_t room_id, DestinationChecks checks);
  DestinationChecks destination_checks(std::uint32_t room_id) const;

  // Demonstration rooms (alone): f(DemoRoomMap&).
  template <class F>
  decltype(auto) with_demo_rooms(F&& f) {
    return demo_rooms_.with(std::forward<F>(f));
  }

 private:
  Guarded<records::RoomRuntimeMap> runtimes_{kRoomRuntimesLock};
  Guarded<ConditionTrackMap> tracks_{kConditionTracksLock};
  Guarded<std::map<std::uint32_t, DestinationChecks>> destination_checks_{kDestinationChecksLock};
  Guarded<std::map<std::uint32_t, PreviewImage>> previews_{kPreviewsLock};
  Guarded<DemoRoomMap> demo_rooms_{kDemoRoomsLock};
};

// The history: the one SQLite connection and the room statistics of the
// current mode (rank 4 both, one at a time).
class History {
 public:
  History();
  ~History();
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  // The connection, given once before the state is shared.
  void attach(std::unique_ptr<HistoryDb> db);
  bool attached() const;
  // Runs f(HistoryDb&) under the db lock: the statements of incidents.h,
  // audit.h and room_stats.h. The connection must be attached.
  template <class F>
  decltype(auto) with_db(F&& f) {
    return db_.with([&](std::unique_ptr<HistoryDb>& db) -> decltype(auto) {
      check_attached(db.get());
      return std::forward<F>(f)(*db);
    });
  }

  RoomStatsTable stats() const { return stats_.copy(); }
  // The mode the statistics in place were loaded for.
  std::string stats_mode() const;
  SortedRoomStats sorted_stats() const;
  // f(RoomStatsTable&): the evaluation adds time, the statistics reset clears.
  template <class F>
  decltype(auto) update_stats(F&& f) {
    return stats_.with(std::forward<F>(f));
  }
  // Puts `table` in place in one step and returns the table it replaced.
  RoomStatsTable replace_stats(RoomStatsTable table);

 private:
  static void check_attached(const HistoryDb* db);

  Guarded<std::unique_ptr<HistoryDb>> db_;  // built in the .cpp, where HistoryDb is complete
  Guarded<RoomStatsTable> stats_{kRoomStatsLock};
};

// The known agents (alone), keyed by agentId.
class Agents {
 public:
  using Clock = std::chrono::steady_clock;
  // Hellos without a key that are left waiting get one audit row per peer
  // address per this interval: anyone on the network can send them, as
  // fast as it likes. At most kMaxWaitingRowAddresses addresses are kept.
  static constexpr Clock::duration kWaitingRowInterval = std::chrono::minutes(1);
  static constexpr std::size_t kMaxWaitingRowAddresses = 4096;

  std::optional<AgentInfo> find(const std::string& agent_id) const;
  std::vector<AgentInfo> list() const;  // by agentId
  // Replaces any entry with the same agentId (and so releases its outbox).
  void put(AgentInfo info);
  // f(map&): the session's tag-checked updates and removals.
  template <class F>
  decltype(auto) with(F&& f) {
    return agents_.with(std::forward<F>(f));
  }

  // Whether the audit row of a keyless hello from `ip` left waiting at
  // `now` is written: the first of each address per kWaitingRowInterval
  // (and it claims the turn). When the table is full of addresses seen
  // within the interval, no row.
  bool claim_waiting_row(const std::string& ip, Clock::time_point now);

 private:
  Guarded<std::map<std::string, AgentInfo>> agents_{kAgentsLock};
  // Address to the time of its last row (own lock, taken alone).
  Guarded<std::map<std::string, Clock::time_point>> waiting_rows_{kWaitingRowsLock};
};

// Login sessions (alone): token to the monotonic instant of the login.
class Sessions {
 public:
  using Clock = std::chrono::steady_clock;

  void add(std::string token, Clock::time_point created);
  bool remove(const std::string& token);
  std::optional<Clock::time_point> created(const std::string& token) const;
  // Drops the sessions at least `max_age` old at `now` (one stamped after
  // `now` stays); how many.
  std::size_t drop_older_than(Clock::time_point now, Clock::duration max_age);
  // Ends every session (a new remote-access password); how many there were.
  // Starts a new generation.
  std::size_t clear();
  // The generation in place: a login reads it before it reads the password
  // it checks, and opens its session with add_if_generation, so a login
  // checked against a password replaced meanwhile opens nothing.
  std::uint64_t generation() const { return generation_.load(); }
  // add() unless clear() ran since `generation` was read; whether it added.
  bool add_if_generation(std::string token, Clock::time_point created, std::uint64_t generation);

 private:
  Guarded<std::map<std::string, Clock::time_point>> sessions_{kSessionsLock};
  std::atomic<std::uint64_t> generation_{0};  // changed under the sessions' lock
};

// The one network scan (alone).
class Discovery {
 public:
  DiscoveryJob copy() const { return job_.copy(); }
  // f(DiscoveryJob&): the start of a scan and its end.
  template <class F>
  decltype(auto) with(F&& f) {
    return job_.with(std::forward<F>(f));
  }

 private:
  Guarded<DiscoveryJob> job_{kDiscoveryLock};
};

// The dashboard's picture: the latest snapshot text (alone), the state feed
// every stream subscribes to, and the flag that asks the ticker for a new
// snapshot.
class SnapshotFeed {
 public:
  // Stores the text and sends the same shared text to every subscriber; with
  // no subscriber the send is skipped. A subscriber more than 16 texts behind
  // loses the oldest and goes on with the oldest still held.
  void publish(std::shared_ptr<const std::string> text);
  std::shared_ptr<const std::string> current() const { return snapshot_.copy(); }
  runtime::Broadcast<std::string>::Receiver subscribe() const { return feed_.subscribe(); }

  // Any change the dashboard must see marks the flag; the ticker takes it in
  // one atomic step, so a mark made during a rebuild survives to the next tick.
  void mark_dirty() { dirty_.store(true); }
  bool take_dirty() { return dirty_.exchange(false); }

 private:
  Guarded<std::shared_ptr<const std::string>> snapshot_{kSnapshotLock,
                                                        std::make_shared<const std::string>("{}")};
  runtime::Broadcast<std::string> feed_{16};
  std::atomic<bool> dirty_{true};
};

struct CentralState {
  // `secrets` seals the secrets of config.json (see ConfigStore).
  explicit CentralState(std::filesystem::path config_path = {},
                        std::shared_ptr<platform::SecretStore> secrets = {});
  ~CentralState();
  CentralState(const CentralState&) = delete;
  CentralState& operator=(const CentralState&) = delete;

  // Written before the state is shared, then only read.
  std::filesystem::path dataDir;
  std::filesystem::path reportsDir;  // dataDir / "relatorios"
  std::string startedAt;
  std::shared_ptr<net::HttpClient> httpClient;
  // Set once by the web server, before the discovery responder starts.
  std::atomic<std::uint16_t> port{0};

  ConfigStore config;  // config.json at dataDir / "config.json"
  LiveRooms rooms;
  History history;
  Agents agents;
  Sessions sessions;
  Logins logins;
  Discovery discovery;
  SnapshotFeed feed;
};

}  // namespace tvm::hub
