#pragma once
// Whether this process runs with the rights a passive packet capture needs.

namespace tvm::platform {

// True for the superuser (effective user id 0).
bool has_capture_privileges();

}  // namespace tvm::platform
