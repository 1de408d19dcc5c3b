#pragma once
// The central's lock order, written once, and the check that keeps it.
//
// Every lock of the shared state has a rank. A thread may take a lock only
// when its rank is greater than the rank of every lock it already holds, so
// two tasks can never wait on each other in a cycle. Rank 4 holds several
// independent locks: being equal, they are taken one at a time. Locks of the
// last rank are taken only with no other lock held.
//
// In debug and test builds each thread keeps a short stack of the locks it
// holds and a violation aborts at once, naming both locks: a wrong nesting
// then fails a test instead of deadlocking a show. Release builds keep only
// the plain mutexes.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

#if !defined(NDEBUG) || defined(TVM_LOCK_RANK_CHECK)
#define TVM_LOCK_RANK_CHECKING 1
#else
#define TVM_LOCK_RANK_CHECKING 0
#endif

namespace tvm::hub {

enum class LockRank : std::uint8_t {
  // Held across copy, write, fsync and rename of config.json.
  kConfigSave = 0,
  kRoomRuntimes = 1,
  kConditionTracks = 2,
  // The configuration's reader side.
  kConfigRead = 3,
  // db, destination checks, previews, room statistics: one at a time.
  kInner = 4,
  // Taken with no other lock held; nothing is taken under it.
  kAlone = 5,
};

// One lock of the shared state: its rank and the name a violation reports.
struct LockSite {
  LockRank rank;
  const char* name;
};

// Every lock of the shared state, in the order above.
inline constexpr LockSite kConfigSaveLock{LockRank::kConfigSave, "config save"};
inline constexpr LockSite kRoomRuntimesLock{LockRank::kRoomRuntimes, "roomRuntimes"};
inline constexpr LockSite kConditionTracksLock{LockRank::kConditionTracks, "conditionTracks"};
inline constexpr LockSite kConfigReadLock{LockRank::kConfigRead, "config (read)"};
inline constexpr LockSite kDbLock{LockRank::kInner, "db"};
inline constexpr LockSite kDestinationChecksLock{LockRank::kInner, "destinationChecks"};
inline constexpr LockSite kPreviewsLock{LockRank::kInner, "previews"};
inline constexpr LockSite kRoomStatsLock{LockRank::kInner, "roomStats"};
// The outcome of the latest save, set inside the save turn.
inline constexpr LockSite kConfigSaveStatusLock{LockRank::kInner, "config save status"};
inline constexpr LockSite kConfigWriteLock{LockRank::kAlone, "config (write)"};
inline constexpr LockSite kAgentsLock{LockRank::kAlone, "agents"};
inline constexpr LockSite kWaitingRowsLock{LockRank::kAlone, "waiting agents' audit rows"};
inline constexpr LockSite kDemoRoomsLock{LockRank::kAlone, "demoRooms"};
inline constexpr LockSite kDiscoveryLock{LockRank::kAlone, "discovery"};
inline constexpr LockSite kSessionsLock{LockRank::kAlone, "sessions"};
inline constexpr LockSite kSnapshotLock{LockRank::kAlone, "snapshot"};

namespace lock_rank {
// Called before blocking on `site` (so a violation aborts rather than
// deadlocks) and after releasing it. No-ops when the check is off.
void before_lock(const LockSite& site);
void after_unlock(const LockSite& site);
// How many ranked locks the calling thread holds (0 when the check is off).
std::size_t held_count();
}  // namespace lock_rank

namespace lock_wait {
// How long an acquisition of a ranked lock waited, for the engine's load
// benchmark. No observer is set in the central, where an acquisition pays one
// relaxed load for it. The observer runs on the acquiring thread with the
// lock just taken: it must be short and take no ranked lock.
using Observer = void (*)(const LockSite& site, std::chrono::nanoseconds waited);

inline std::atomic<Observer> observer{nullptr};

// nullptr turns the measurement off.
inline void set_observer(Observer o) {
  observer.store(o);
}

// Runs `take` (the blocking acquisition), timed when an observer is set.
template <class Take>
void acquire(const LockSite& site, Take take) {
  const Observer seen = observer.load(std::memory_order_relaxed);
  if (seen == nullptr) {
    take();
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  take();
  seen(site, std::chrono::steady_clock::now() - start);
}
}  // namespace lock_wait

// A mutex with a place in the lock order; meets the standard Lockable
// requirements, so std::lock_guard and std::unique_lock work on it.
class RankedMutex {
 public:
  explicit RankedMutex(const LockSite& site) : site_(site) {}
  RankedMutex(const RankedMutex&) = delete;
  RankedMutex& operator=(const RankedMutex&) = delete;

  void lock() {
    lock_rank::before_lock(site_);
    lock_wait::acquire(site_, [this] { mutex_.lock(); });
  }
  void unlock() {
    mutex_.unlock();
    lock_rank::after_unlock(site_);
  }

 private:
  const LockSite& site_;
  std::mutex mutex_;
};

// A reader-writer lock whose two sides have places of their own in the order
// (the configuration: readers nest inside the room locks, the writer is taken
// alone). Meets SharedLockable, for std::shared_lock and std::unique_lock.
class RankedSharedMutex {
 public:
  RankedSharedMutex(const LockSite& read_site, const LockSite& write_site)
      : read_site_(read_site), write_site_(write_site) {}
  RankedSharedMutex(const RankedSharedMutex&) = delete;
  RankedSharedMutex& operator=(const RankedSharedMutex&) = delete;

  void lock() {
    lock_rank::before_lock(write_site_);
    lock_wait::acquire(write_site_, [this] { mutex_.lock(); });
  }
  void unlock() {
    mutex_.unlock();
    lock_rank::after_unlock(write_site_);
  }
  void lock_shared() {
    lock_rank::before_lock(read_site_);
    lock_wait::acquire(read_site_, [this] { mutex_.lock_shared(); });
  }
  void unlock_shared() {
    mutex_.unlock_shared();
    lock_rank::after_unlock(read_site_);
  }

 private:
  const LockSite& read_site_;
  const LockSite& write_site_;
  std::shared_mutex mutex_;
};

}  // namespace tvm::hub
