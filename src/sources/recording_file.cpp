/*
 * Chooses the file to check while a room records: the reading's own recFile when it is set, else
 * the most recently changed agent-watched file among those changed within kRecentFileSeconds.
 */
#include "sources/recording_file.h"

namespace tvm::sources {

std::optional<records::AgentFile> recent_agent_file(const std::vector<records::AgentFile>& files) {
  const records::AgentFile* newest = nullptr;
  for (const records::AgentFile& file : files) {
    // A file changed exactly kRecentFileSeconds ago still counts; only strictly older ones are
    // skipped.
    if (file.modifiedAgoS > kRecentFileSeconds) continue;
    if (newest == nullptr || file.modifiedAgoS < newest->modifiedAgoS) newest = &file;
  }
  if (newest == nullptr) return std::nullopt;
  return *newest;
}

std::optional<std::string> recording_file_to_check(const records::Sample& reading,
                                                   const std::vector<records::AgentFile>& files) {
  if (reading.recFile) return reading.recFile;
  std::optional<records::AgentFile> recent = recent_agent_file(files);
  if (!recent) return std::nullopt;
  return std::move(recent->path);
}

}  // namespace tvm::sources
