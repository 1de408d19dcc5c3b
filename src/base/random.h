#pragma once
// Bytes from the operating system's strong random source.

#include <cstddef>

namespace tvm::base {

// Fills `size` bytes at `data`. The kernel's source cannot fail in a way the
// program could recover from, so a failure ends the process rather than handing
// out predictable identities.
void fill_os_random(void* data, std::size_t size);

}  // namespace tvm::base
