#pragma once
// Bytes from the operating system's strong random source, and the
// per-thread generator for figures that only need to look alive.

#include <cstddef>
#include <cstdint>

namespace tvm::base {

// Fills `size` bytes at `data`. The kernel's source cannot fail in a way the
// program could recover from, so a failure ends the process rather than handing
// out predictable identities.
void fill_os_random(void* data, std::size_t size);

// A 64-bit number from this thread's generator, seeded once from the
// kernel. Fast and unpredictable enough for simulated figures; never for
// tokens or keys.
std::uint64_t thread_random_u64();

// Maps one 64-bit draw onto [lo, hi), uniformly: the top 53 bits become the
// fraction of the interval, and a sum rounded up to `hi` is kept below it.
double uniform_in(std::uint64_t draw, double lo, double hi);

}  // namespace tvm::base
