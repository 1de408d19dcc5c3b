#pragma once
// Whether this process runs with the rights a passive packet capture needs.

namespace tvm::platform {

// True when the calling thread holds CAP_NET_RAW in its effective set: what
// opening a packet socket asks of it. Root without the capability cannot; a
// binary given only that capability (setcap cap_net_raw+ep) can.
bool has_capture_privileges();

}  // namespace tvm::platform
