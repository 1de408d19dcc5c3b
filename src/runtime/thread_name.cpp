#include "runtime/thread_name.h"

#include <pthread.h>

namespace tvm::runtime::detail {

namespace {
thread_local bool t_runtime_thread = false;
}

void enter_runtime_thread(const char* name) {
  t_runtime_thread = true;
  // A name that is too long is refused; the thread then keeps its inherited
  // name, which is harmless.
  pthread_setname_np(pthread_self(), name);
}

bool on_runtime_thread() {
  return t_runtime_thread;
}

}  // namespace tvm::runtime::detail
