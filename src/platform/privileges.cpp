#include "platform/privileges.h"

#include <unistd.h>

namespace tvm::platform {

bool has_capture_privileges() {
  return ::geteuid() == 0;
}

}  // namespace tvm::platform
