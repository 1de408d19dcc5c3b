#pragma once
// The central's one shared state record. Built once by the central's start-up
// and shared (std::shared_ptr) by the web handlers, the engine tasks, the agent
// sessions, the discovery responder, the window and the shutdown hook until
// the process ends.
//
// Lock order (a lock may be requested only while holding locks earlier in
// this list):
//   0. the configuration save lock (config_file.cpp): held across copy, write,
//      fsync and rename of config.json, taken with no other lock held
//   1. roomRuntimes
//   2. conditionTracks
//   3. config, reader side only
//   4. db, destinationChecks, previews, roomStats (innermost; one at a time)
//   5. agents, demoRooms, discovery, sessions, snapshot: with no other lock held
// The writer side of config is taken with no other lock held and released
// before config.json is written or any other lock is taken. No lock is held
// across a network request, a timer or a wait on another task.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hub/guarded.h"
#include "records/config.h"
#include "records/live.h"
#include "records/room_runtime.h"
#include "runtime/broadcast.h"
#include "runtime/unbounded_queue.h"
#include "runtime/watch.h"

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

// The one SQLite connection, reached only under its mutex.
struct DbSlot {
  std::mutex mutex;
  std::unique_ptr<HistoryDb> conn;
};

struct CentralState {
  CentralState();
  ~CentralState();
  CentralState(const CentralState&) = delete;
  CentralState& operator=(const CentralState&) = delete;

  std::filesystem::path dataDir;
  std::filesystem::path reportsDir;  // dataDir / "relatorios"
  std::filesystem::path configPath;  // dataDir / "config.json"
  std::string startedAt;

  runtime::ChangeNotice configChanged;
  runtime::Broadcast<std::string> stateFeed{16};
  std::shared_ptr<net::HttpClient> httpClient;

  SharedGuarded<records::Config> config;
  Guarded<std::map<std::uint32_t, records::RoomRuntime>> roomRuntimes;
  Guarded<std::map<std::uint32_t, std::map<std::string, records::ConditionTrack>>> conditionTracks;
  Guarded<RoomStatsTable> roomStats;
  Guarded<std::map<std::uint32_t, std::vector<std::uint8_t>>> previews;
  DbSlot db;
  Guarded<std::shared_ptr<const std::string>> snapshot{std::make_shared<const std::string>("{}")};
  Guarded<std::map<std::string, std::chrono::steady_clock::time_point>> sessions;
  Guarded<DiscoveryJob> discovery;
  Guarded<std::map<std::uint32_t, std::shared_ptr<records::DemoRoomState>>> demoRooms;
  Guarded<std::map<std::string, AgentInfo>> agents;
  Guarded<std::map<std::uint32_t, std::map<std::string, records::DestinationState>>> destinationChecks;

  std::atomic<std::uint16_t> port{0};
  std::atomic<bool> dirty{true};

  void mark_dirty() { dirty.store(true); }
  bool take_dirty() { return dirty.exchange(false); }
  // Announced after the configuration lock was released (and, for handlers,
  // after config.json was saved).
  void announce_config_change() { configChanged.notify(); }
  // The ticker's publication: the same immutable text is stored and sent.
  void publish_snapshot(std::shared_ptr<const std::string> text);
  std::shared_ptr<const std::string> current_snapshot() const { return snapshot.copy(); }
};

}  // namespace tvm::hub
