// Modules that stand where the desktop module would be, each wrong in one
// way the loader must refuse: built with the entry's version given
// (TVM_STAND_IN_VERSION) or without the entry at all.
#include "platform/desktop.h"

#ifdef TVM_STAND_IN_VERSION
extern "C" __attribute__((visibility("default"))) const tvm::platform::DesktopModule* tvm_desktop_module() {
  static const tvm::platform::DesktopModule module{TVM_STAND_IN_VERSION, nullptr};
  return &module;
}
#endif
