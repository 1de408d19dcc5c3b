#include "hub/lock_rank.h"

#include <cstdio>
#include <cstdlib>

namespace tvm::hub::lock_rank {

#if TVM_LOCK_RANK_CHECKING
namespace {

// Ranks strictly grow along the stack, so it never holds more than one lock
// per rank; the room is spare.
constexpr std::size_t kMaxHeld = 8;

struct HeldLocks {
  const LockSite* sites[kMaxHeld] = {};
  std::size_t count = 0;
};

thread_local HeldLocks held;

[[noreturn]] void violation(const LockSite& wanted, const LockSite& holding) {
  std::fprintf(stderr,
               "lock order violated: taking %s (rank %d) while holding %s (rank %d); see \"Lock order\" in "
               "docs/ARCHITECTURE.md\n",
               wanted.name, static_cast<int>(wanted.rank), holding.name, static_cast<int>(holding.rank));
  std::fflush(stderr);
  std::abort();
}

}  // namespace

void before_lock(const LockSite& site) {
  // The top of the stack has the highest rank held.
  if (held.count > 0) {
    const LockSite& top = *held.sites[held.count - 1];
    if (site.rank == LockRank::kAlone || top.rank >= site.rank) violation(site, top);
  }
  if (held.count == kMaxHeld) violation(site, *held.sites[held.count - 1]);
  held.sites[held.count++] = &site;
}

void after_unlock(const LockSite& site) {
  // Usually the top; a guard released early may sit lower.
  for (std::size_t i = held.count; i-- > 0;) {
    if (held.sites[i] != &site) continue;
    for (std::size_t j = i + 1; j < held.count; ++j) held.sites[j - 1] = held.sites[j];
    --held.count;
    return;
  }
}

std::size_t held_count() {
  return held.count;
}

#else

void before_lock(const LockSite&) {}
void after_unlock(const LockSite&) {}
std::size_t held_count() {
  return 0;
}

#endif

}  // namespace tvm::hub::lock_rank
