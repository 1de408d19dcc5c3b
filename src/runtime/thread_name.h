#pragma once
// Marks the threads the run time starts: their system name (the one tools such
// as top and /proc/<pid>/task/*/comm show) and a flag that lets the run time
// refuse to block one of its own threads.

namespace tvm::runtime::detail {

inline constexpr const char* kRuntimeThreadName = "kpw-worker";

// Names the calling thread (at most 15 characters are kept) and marks it as a
// run time thread.
void enter_runtime_thread(const char* name);

bool on_runtime_thread();

}  // namespace tvm::runtime::detail
