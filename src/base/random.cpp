/*
 * Fills buffers from the kernel's getrandom with OpenSSL as fallback, seeds one generator per
 * thread from it, and maps draws onto ranges.
 */
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>

#include <openssl/rand.h>

namespace tvm::base {

void fill_os_random(void* data, std::size_t size) {
  auto* out = static_cast<unsigned char*>(data);
  std::size_t done = 0;
  while (done < size) {
    // getrandom may return fewer bytes than asked; the loop resumes at done until the buffer is
    // full.
    const ssize_t got = ::getrandom(out + done, size - done, 0);
    if (got > 0) {
      done += static_cast<std::size_t>(got);
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    // Kernels without getrandom (ENOSYS) or with a seccomp filter blocking it:
    // OpenSSL reads the same source through its own fallbacks.
    if (RAND_bytes(out + done, static_cast<int>(size - done)) == 1) return;
    std::fputs("fonte de números aleatórios do sistema indisponível\n", stderr);
    std::abort();
  }
}

std::uint64_t thread_random_u64() {
  // Seeded on each thread's first call, so every thread has its own generator state.
  thread_local std::mt19937_64 generator = [] {
    std::uint64_t seed = 0;
    fill_os_random(&seed, sizeof(seed));
    return std::mt19937_64(seed);
  }();
  return generator();
}

double uniform_in(std::uint64_t draw, double lo, double hi) {
  // Keeps the top 53 bits, a double's full precision, scaled by 2^-53.
  const double unit = static_cast<double>(draw >> 11) * 0x1.0p-53;  // [0, 1)
  const double value = lo + (hi - lo) * unit;
  return value < hi ? value : std::nextafter(hi, lo);
}

}  // namespace tvm::base
