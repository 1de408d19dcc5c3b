#pragma once
// Capabilities belong to a thread: a test thread can give one up while the
// rest of the process keeps it, and the threads it starts afterwards inherit
// the smaller set.

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>

namespace tvm::platform::testing {

// Drops CAP_NET_RAW from the calling thread's effective set; false when the
// system refused.
inline bool drop_net_raw() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
  if (::syscall(SYS_capget, &header, data.data()) != 0) return false;
  data[CAP_TO_INDEX(CAP_NET_RAW)].effective &= ~CAP_TO_MASK(CAP_NET_RAW);
  return ::syscall(SYS_capset, &header, data.data()) == 0;
}

}  // namespace tvm::platform::testing
