/*
 * Tests the agent's configuration file through the same read-then-save sequence a start uses. Each
 * case puts some content at agent.json in a fresh temporary folder, then runs load_agent_config
 * followed at once by AgentConfigFile::save. It checks both the values loaded and what ends up on
 * disk. Secrets are sealed with the folder's own SecretStore. The last case takes generations from
 * next_generation directly to show that a save carrying an earlier generation cannot overwrite a
 * later one.
 */
#include "agent/agent_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "agent/agent_test_util.h"
#include "platform/stored_secret.h"

namespace tvm::agent {
namespace {

namespace fs = std::filesystem;

// Reads the whole file in binary mode, so the bytes come back with no newline translation.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// The start's read and its immediate write, as run_agent does them.
LoadedAgentConfig start_with(const testing::TempFolder& dir, const fs::path& path) {
  // loaded.writable decides whether this file object may write; when the file cannot be read it is
  // false, and the save below then leaves the file as it was.
  LoadedAgentConfig loaded = load_agent_config(path, *dir.secrets());
  AgentConfigFile file(path, loaded.writable, dir.secrets());
  // A fresh generation makes this the newest save so far.
  file.save(loaded.config, file.next_generation());
  return loaded;
}

TEST(AgentConfigFile, MissingFileGivesDefaultsAndIsWritten) {
  testing::TempFolder dir;
  const fs::path path = dir.path() / "agent.json";
  const LoadedAgentConfig loaded = start_with(dir, path);
  EXPECT_TRUE(loaded.writable);
  // With no file, the agent gets a fresh id of kAgentIdLength characters and software "auto".
  EXPECT_EQ(loaded.config.agentId.size(), records::kAgentIdLength);
  EXPECT_EQ(loaded.config.software.word(), "auto");
  const auto reread = records::read_agent_config_json(read_file(path));
  ASSERT_TRUE(reread.ok());
  EXPECT_EQ(reread->agentId, loaded.config.agentId);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // Only the owner may read or write the saved file (mode 0600).
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The save leaves no agent.json.tmp beside the file.
  EXPECT_FALSE(fs::exists(dir.path() / "agent.json.tmp"));
}

TEST(AgentConfigFile, ReadsFileForms) {
  struct Case {
    const char* name;
    std::string text;
    std::string agent_id;  // empty: a fresh 20-character one
    std::string room;
  };
  // A 7-character id is replaced while an 8-character one is kept, so 8 is the shortest accepted
  // here; two UTF-8 byte-order marks before the object are both skipped.
  const Case cases[] = {
      {"short id replaced", R"({"agentId":"abcdefg","roomName":"Sala 1"})", "", "Sala 1"},
      {"id of 8 kept", R"({"agentId":"abcdefgh","roomName":"Sala 1"})", "abcdefgh", "Sala 1"},
      {"two byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF{\"agentId\":\"abcdefghij\",\"roomName\":\"B\"}",
       "abcdefghij", "B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempFolder dir;
    const fs::path path = dir.path() / "agent.json";
    write_file(path, c.text);
    const LoadedAgentConfig loaded = start_with(dir, path);
    // An empty expected id means a fresh one was made, so only its length can be checked.
    if (c.agent_id.empty()) {
      EXPECT_EQ(loaded.config.agentId.size(), records::kAgentIdLength);
    } else {
      EXPECT_EQ(loaded.config.agentId, c.agent_id);
    }
    EXPECT_EQ(loaded.config.roomName, c.room);
    // The rewritten file carries the same id as the loaded config, so a replaced id holds on the
    // next start.
    const auto reread = records::read_agent_config_json(read_file(path));
    ASSERT_TRUE(reread.ok());
    EXPECT_EQ(reread->agentId, loaded.config.agentId);
  }
}

TEST(AgentConfigFile, ArrayFormIsRewrittenAsObject) {
  testing::TempFolder dir;
  const fs::path path = dir.path() / "agent.json";
  records::AgentConfig config;
  config.agentId = "arrayformid1";
  config.roomName = "Sala A";
  // The array form: the members' values in declaration order.
  const std::string object = records::write_agent_config_json(config);
  const auto doc = records::json::parse_document(object);
  ASSERT_TRUE(doc.ok());
  std::string array = "[";
  bool first = true;
  // This list must follow AgentConfig's declaration order; out of order, values would land in the
  // wrong members.
  for (const char* name :
       {"agentId", "central", "key", "roomName", "software", "vmixTcpPort", "vmixHttpPort", "vmixUser",
        "vmixPass", "obsPort", "obsPassword", "pollMs", "preview", "srtCapture", "srtPorts", "watch"}) {
    if (!first) array += ",";
    first = false;
    array += records::json::write_document((*doc)[name]);
  }
  array += "]";
  write_file(path, array);
  const LoadedAgentConfig loaded = start_with(dir, path);
  EXPECT_EQ(loaded.config.agentId, "arrayformid1");
  EXPECT_EQ(loaded.config.roomName, "Sala A");
  const std::string written = read_file(path);
  ASSERT_FALSE(written.empty());
  // The immediate save rewrites the array as an object.
  EXPECT_EQ(written.front(), '{');
}

TEST(AgentConfigFile, PlainSecretIsStoredProtected) {
  testing::TempFolder dir;
  const fs::path path = dir.path() / "agent.json";
  // Key and OBS password as plain text, as if typed by hand.
  write_file(path, R"({"agentId":"abcdefghij","key":"segredo-claro","obsPassword":"obs123"})");
  const LoadedAgentConfig loaded = start_with(dir, path);
  EXPECT_EQ(loaded.config.key, "segredo-claro");
  EXPECT_EQ(loaded.config.obsPassword, "obs123");
  const std::string written = read_file(path);
  // Neither plain value remains in the file; the stored key carries kProtectedPrefix instead.
  EXPECT_EQ(written.find("segredo-claro"), std::string::npos);
  EXPECT_EQ(written.find("obs123"), std::string::npos);
  const auto reread = records::read_agent_config_json(written);
  ASSERT_TRUE(reread.ok());
  EXPECT_TRUE(reread->key.starts_with(platform::kProtectedPrefix));
  // The next start reads its own sealed form back.
  EXPECT_EQ(load_agent_config(path, *dir.secrets()).config.key, "segredo-claro");
}

TEST(AgentConfigFile, InvalidFileIsCopiedAsideBeforeDefaults) {
  testing::TempFolder dir;
  const fs::path path = dir.path() / "agent.json";
  write_file(path, "{ not json");
  const LoadedAgentConfig loaded = start_with(dir, path);
  EXPECT_TRUE(loaded.writable);
  bool copied = false;
  // The copy's name only has a known prefix, so the folder is scanned for it; the copy keeps the
  // bad bytes while agent.json becomes valid defaults.
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    if (entry.path().filename().string().starts_with("agent.json.invalido-")) {
      copied = true;
      EXPECT_EQ(read_file(entry.path()), "{ not json");
    }
  }
  EXPECT_TRUE(copied);
  EXPECT_TRUE(records::read_agent_config_json(read_file(path)).ok());
}

TEST(AgentConfigFile, UnreadableFileIsKept) {
  // The superuser ignores permission bits, so the load would succeed and the case would prove
  // nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "the superuser reads every file";
  testing::TempFolder dir;
  const fs::path path = dir.path() / "agent.json";
  write_file(path, R"({"agentId":"unreadable1"})");
  // With no permission bits the load cannot read the file, so it reports it as not writable.
  fs::permissions(path, fs::perms::none);
  const LoadedAgentConfig loaded = start_with(dir, path);
  EXPECT_FALSE(loaded.writable);
  // Read access is restored only so the test can check that the content is unchanged.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_file(path), R"({"agentId":"unreadable1"})");
}

TEST(AgentConfigFile, OlderCopyNeverReplacesANewerOne) {
  testing::TempFolder dir;
  const fs::path path = dir.path() / "agent.json";
  AgentConfigFile file(path, true, dir.secrets());
  records::AgentConfig older;
  older.roomName = "antiga";
  records::AgentConfig newer;
  newer.roomName = "nova";
  // first is taken before second, but its save runs last; the file must still hold "nova".
  const std::uint64_t first = file.next_generation();
  const std::uint64_t second = file.next_generation();
  file.save(newer, second);
  file.save(older, first);
  const auto reread = records::read_agent_config_json(read_file(path));
  ASSERT_TRUE(reread.ok());
  EXPECT_EQ(reread->roomName, "nova");
}

}  // namespace
}  // namespace tvm::agent
