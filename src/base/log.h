#pragma once
// The one log writer of every subsystem. Each line ("2025-05-10 14:03:07.042
// [INFO] message") goes to standard error and, once open_log_file has run, to
// the log file. Logging never fails towards its caller.

#include <filesystem>
#include <string_view>

namespace tvm::base {

inline constexpr std::string_view kLogInfo = "INFO";
inline constexpr std::string_view kLogWarn = "WARN";

// level is "INFO" or "WARN"; the message is written unchanged (line breaks
// included).
void write_log(std::string_view level, std::string_view message);

inline void log_info(std::string_view message) {
  write_log(kLogInfo, message);
}
inline void log_warn(std::string_view message) {
  write_log(kLogWarn, message);
}

// Opens folder/name for appending, creating the folder, after moving a file
// larger than 5 MiB to name + ".old". Only the first call in a process takes
// effect; later calls change nothing. Failures are silent: lines then reach
// standard error only.
void open_log_file(const std::filesystem::path& folder, std::string_view name);

}  // namespace tvm::base
