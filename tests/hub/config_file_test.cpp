// config.json: the written layout, loading with recovery of bad files, the
// protected secrets, the public view, failed and concurrent saves, and a
// process killed in the middle of saving.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hub/config_file.h"
#include "hub/config_store.h"
#include "platform/secret_store.h"
#include "platform/settings_file.h"
#include "platform/stored_secret.h"
#include "records/agent.h"
#include "records/json/json.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
using namespace tvm::hub;
using tvm::Result;
using tvm::platform::config_invalid_copy_path;
using tvm::platform::config_temp_path;
using tvm::platform::load_settings_file;
using tvm::platform::SecretStore;
using tvm::platform::SettingsTextReader;
using tvm::records::Config;
using tvm::records::Room;

// Reads the file in binary mode, so the bytes compare exactly with no newline translation. A file
// that cannot be opened yields an empty string, because the stream just fails.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Truncates the file and writes the given bytes unchanged. The tests use it to plant config files,
// including ones that must fail to load.
void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

fs::path test_data(const std::string& name) {
  const char* env = std::getenv("TVM_TEST_DATA");
  // The TVM_TEST_DATA environment variable, when set, overrides the compiled-in folder, so the
  // fixtures can be found from another working directory.
  fs::path dir = env ? fs::path(env) : fs::path(TVM_TEST_DATA_DIR);
  return dir / "hub" / name;
}

// "config.json.invalido-" then %Y%m%d-%H%M%S.
bool is_copy_name(const std::string& name) {
  const std::string prefix = "config.json.invalido-";
  // The stamp after the prefix is exactly 15 characters: eight digits, a dash, then six digits.
  // Checking the length first keeps the loop inside the string.
  if (!name.starts_with(prefix) || name.size() != prefix.size() + 15) return false;
  for (std::size_t i = prefix.size(); i < name.size(); ++i) {
    // Position prefix.size() + 8 is the only one that must be a dash; every other position in the
    // stamp must be a digit.
    const bool dash = i == prefix.size() + 8;
    // The cast to unsigned char is needed because std::isdigit is undefined for negative char
    // values, which bytes above 0x7F give on platforms with signed char.
    if (dash ? name[i] != '-' : !std::isdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

// The text of the first member `name` in a written file.
std::string stored_text(const std::string& file, const std::string& name) {
  // Matches the member as the saver lays it out, with one space after the colon and a string
  // value. A compact or hand-written file would not match.
  const std::string key = "\"" + name + "\": \"";
  const std::size_t at = file.find(key);
  // An absent member gives an empty string, which is_sealed_text then rejects.
  if (at == std::string::npos) return {};
  const std::size_t begin = at + key.size();
  // The value ends at the next quote. The texts read this way, a prefix plus Base64, hold no
  // quote.
  return file.substr(begin, file.find('"', begin) - begin);
}

// "dpapi:" and padded standard Base64.
bool is_sealed_text(const std::string& text) {
  if (!text.starts_with("dpapi:")) return false;
  // The body after the six-character prefix.
  const std::string b64 = text.substr(6);
  // Padded Base64 always comes in whole groups of four characters, so an empty body or a length
  // that is not a multiple of four is refused.
  if (b64.empty() || b64.size() % 4 != 0) return false;
  // Padding may only be one or two '=' at the very end. The first '=' must sit in the last two
  // places and only '=' may follow it: "QQ==" passes, "Q=Q=" fails.
  const std::size_t pad = b64.find('=');
  if (pad != std::string::npos &&
      (pad + 2 < b64.size() || b64.find_first_not_of('=', pad) != std::string::npos)) {
    return false;
  }
  // With no padding, substr(0, npos) takes the whole body. Everything before the padding must come
  // from the standard alphabet, so URL-safe '-' and '_' fail.
  return b64.substr(0, pad).find_first_not_of(
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/") == std::string::npos;
}

// A temporary data folder and a secret store of its own: no test touches the
// user's real key folder.
class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, which is why a mutable string is passed. Each test
    // therefore gets a fresh folder holding the keys and the data side by side.
    std::string pattern = (fs::temp_directory_path() / "tvm-config-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    // Shared, because the store under test and the direct protect_secret/unprotect_secret calls in
    // the tests must use the same keys.
    secrets_ = std::make_shared<SecretStore>(root_ / "keys");
    data_dir_ = root_ / "data";
    fs::create_directories(data_dir_);
    config_path_ = data_dir_ / "config.json";
    // The store is built before any config.json exists. Each test writes, breaks or leaves out the
    // file as it needs.
    store_ = std::make_unique<ConfigStore>(config_path_, secrets_);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    fs::remove_all(root_, ec);
  }

  void set_config(const Config& config) {
    // Replaces the whole in-memory configuration through the store's update callback. Nothing is
    // written to disk until save is called.
    store_->update([&](Config& c) { c = config; });
  }
  // Files beside config.json whose name starts with `prefix`.
  std::vector<fs::path> files_starting(const std::string& prefix) const {
    std::vector<fs::path> found;
    // Only the top level of the data folder is scanned. The prefix "config.json" also matches the
    // .tmp file and every copy set aside.
    for (const auto& e : fs::directory_iterator(data_dir_)) {
      if (e.path().filename().string().starts_with(prefix)) found.push_back(e.path());
    }
    return found;
  }
  // The store's own read of a file it can read or copy aside (what start-up
  // does), or the read of another file with the same path and its own key.
  Config load(ConfigFile* file = nullptr) {
    // With no file given, the store's own ConfigFile is used. A ConfigFile passed in reads the
    // same path with whatever secret store it was built with.
    Result<Config> c = (file ? *file : store_->file()).load();
    // EXPECT rather than ASSERT, because a helper that returns a value cannot use ASSERT. A
    // failure is recorded and a default Config comes back.
    EXPECT_TRUE(c.ok()) << c.error();
    return c.ok() ? std::move(*c) : Config{};
  }
  // The same, with everything it logged.
  Config load_logged(std::string& log, ConfigFile* file = nullptr) {
    ::testing::internal::CaptureStderr();
    Config c = load(file);
    // Capture wraps only the load, so the log holds just what loading printed.
    log = ::testing::internal::GetCapturedStderr();
    return c;
  }

  fs::path root_;
  fs::path data_dir_;
  fs::path config_path_;
  // The keys under root_/keys that store_ seals and unseals with. Tests build other SecretStores
  // to read with a different or absent key.
  std::shared_ptr<SecretStore> secrets_;
  // A unique_ptr so tests can swap in a store over another key folder, which acts like a restart.
  std::unique_ptr<ConfigStore> store_;
};

Config golden_config() {
  Config c;
  c.mode = tvm::records::Mode::Demo;
  // Quotes, a backslash, control bytes and multibyte UTF-8 make the writer's escaping show in the
  // golden file.
  c.event.name = "Evento \"A\" \\ b\x01\x1f\t\n\r\b\f \xC3\xA9 \xE2\x80\xA2";
  c.event.cols = 0;
  c.event.silenceDb = -55.0;
  // Numbers of very different sizes pin how the writer formats doubles.
  c.event.diskWarnPct = 1e16;
  c.event.dropWarnPct = 1.5e-7;
  c.event.diskCritPct = 0.1;
  c.event.scheduleStart = "2025-05-10T08:00";
  Room a = tvm::records::new_numbered_room(1);
  a.host = "10.0.0.5";
  a.srtInputs = {"SRT 1", "SRT 2"};
  tvm::records::Destination d;
  d.id = "yt";
  d.name = "YouTube";
  d.kind = "youtube";
  d.channel = 2;
  a.destinations = {d};
  // Room 12 sits beside room 1, so a two-digit id is also written. This room also sets a different
  // source kind, port and route.
  Room b = tvm::records::new_numbered_room(12);
  b.kind = tvm::records::SourceKind::Obs;
  b.port = 4455;
  b.via = tvm::records::Via::Agent;
  b.agentId = "agent-0001";
  c.rooms = {a, b};
  c.settings.agentKey = "K3Y9ab";
  c.settings.remotePasswordHash = "9fbe2ffdb6bf8ba1";
  c.settings.operator_ = "Ana";
  return c;
}

TEST_F(ConfigFileTest, SavesTheGoldenLayoutPrivatelyAndLeavesNoTemporaryFile) {
  set_config(golden_config());
  // Two saves in a row: the second writes over an existing file and must produce the same bytes.
  ASSERT_TRUE(store_->save().ok());
  Result<void> again = store_->save();
  ASSERT_TRUE(again.ok()) << again.error();

  // A byte-for-byte comparison with the fixture pins the whole layout, including the member order
  // and the escapes.
  EXPECT_EQ(read_file(config_path_), read_file(test_data("config_saved.json")));
  // 0600 leaves the file readable and writable by its owner only.
  EXPECT_EQ(tvm::test_util::mode_of(config_path_), 0600u);
  EXPECT_FALSE(fs::exists(config_temp_path(config_path_)));
  // Reading the saved file back gives the same configuration, so every field and escape survives
  // the round trip.
  EXPECT_EQ(load(), golden_config());
}

TEST_F(ConfigFileTest, HelperPathsSitBesideTheFile) {
  EXPECT_EQ(config_temp_path("/d/config.json"), "/d/config.json.tmp");
  std::tm t{};
  // tm_year counts from 1900 and tm_mon from zero, so 4 is the fifth month.
  t.tm_year = 2025 - 1900;
  t.tm_mon = 4;
  t.tm_mday = 10;
  t.tm_hour = 4;
  t.tm_min = 3;
  t.tm_sec = 7;
  // Each field is zero-padded, so 4:03:07 becomes 040307 after the dash.
  EXPECT_EQ(config_invalid_copy_path("/d/config.json", t), "/d/config.json.invalido-20250510-040307");
}

TEST_F(ConfigFileTest, LoadsReadableFilesAndCopiesAsideEveryOtherExistingOne) {
  // The three-byte UTF-8 byte-order mark.
  const std::string bom = "\xEF\xBB\xBF";
  const std::string demo = R"({"mode":"demo","rooms":[{"id":4,"name":"Audit\u00f3rio"}]})";
  using Check = std::function<void(const Config&)>;
  // Recovered and missing files must both load exactly the built-in defaults.
  const Check defaults = [](const Config& c) { EXPECT_EQ(c, tvm::records::config_defaults()); };
  const Check demo_room = [](const Config& c) {
    EXPECT_EQ(c.mode.word(), "demo");
    ASSERT_EQ(c.rooms.size(), 1u);
    EXPECT_EQ(c.rooms[0].id, 4u);
    EXPECT_EQ(c.rooms[0].name, "Audit\xC3\xB3rio");
  };
  // Builds a check that only compares the mode word. The mode cases use it to show that anything
  // but the exact lowercase word reads as "real".
  const auto mode_is = [](const char* mode) {
    return Check([mode](const Config& c) { EXPECT_EQ(c.mode.word(), mode); });
  };
  struct Case {
    const char* what;
    std::optional<std::string> file;  // none: no file at all
    bool recovered;                   // WARN and copy aside, defaults loaded
    Check check;
  };
  // Leading byte-order marks, in any number, and trailing white space are tolerated. A file with
  // no value, bad UTF-8, trailing text or a member of the wrong type is set aside. A case-variant
  // or unknown mode word is not an error: it silently becomes "real".
  const Case cases[] = {
      {"missing file: silent defaults", std::nullopt, false, defaults},
      {"one byte-order mark", bom + demo, false, demo_room},
      {"three byte-order marks", bom + bom + bom + demo, false, demo_room},
      {"white space after the value", demo + " \r\n\t", false, demo_room},
      {"only a byte-order mark", bom, true, defaults},
      {"only white space", " \n\t  \r\n", true, defaults},
      {"empty file", "", true, defaults},
      {"not UTF-8", "{\"mode\":\"demo\xFF\"}", true, defaults},
      {"text after the value", demo + " x", true, defaults},
      {"wrong member type", R"({"version":"1"})", true, defaults},
      {"rooms: [] gets one room", R"({"rooms":[]})", false,
       [](const Config& c) {
         ASSERT_EQ(c.rooms.size(), 1u);
         EXPECT_EQ(c.rooms[0], tvm::records::new_numbered_room(1));
         EXPECT_EQ(c.rooms[0].name, "Sala 01");
       }},
      {"no rooms member keeps the nine", R"({"mode":"real"})", false,
       [](const Config& c) { EXPECT_EQ(c.rooms, tvm::records::default_rooms()); }},
      {"demo", R"({"mode":"demo"})", false, mode_is("demo")},
      {"Demo", R"({"mode":"Demo"})", false, mode_is("real")},
      {"DEMO", R"({"mode":"DEMO"})", false, mode_is("real")},
      {"demo with a blank", R"({"mode":"demo "})", false, mode_is("real")},
      {"another word", R"({"mode":"teste"})", false, mode_is("real")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the previous case's config.json, its temporary file and its copies, so each case
    // counts only its own copies.
    for (const fs::path& p : files_starting("config.json")) fs::remove(p);
    // A case without text leaves config.json absent.
    if (c.file) write_file(config_path_, *c.file);

    std::string log;
    Config loaded = load_logged(log);
    c.check(loaded);

    const std::vector<fs::path> copies = files_starting("config.json.invalido-");
    // A file that was read, or one that is missing, logs nothing and makes no copy.
    if (!c.recovered) {
      EXPECT_EQ(log, "");
      EXPECT_TRUE(copies.empty());
      continue;
    }
    // Exactly one copy per bad file, whose name is the prefix plus a timestamp.
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_TRUE(is_copy_name(copies[0].filename().string())) << copies[0];
    // The copy holds the original bytes, byte-order marks and bad UTF-8 included.
    EXPECT_EQ(read_file(copies[0]), *c.file);
    EXPECT_EQ(read_file(config_path_), *c.file) << "loading never rewrites the file";
    // The warning opens with a fixed prefix, then a reason in parentheses that is not checked
    // here, and ends by naming the copy's full path.
    EXPECT_NE(log.find("[WARN] config.json inv\xC3\xA1lido ("), std::string::npos) << log;
    EXPECT_NE(log.find("); c\xC3\xB3pia salva em " + copies[0].string() +
                       " e padr\xC3\xB5"
                       "es carregados\n"),
              std::string::npos)
        << log;
  }
}

TEST_F(ConfigFileTest, AFileThatCanBeNeitherReadNorCopiedAsideStopsTheLoadAndStaysAsItWas) {
  // Tests run as root, which permissions do not stop: these places exist but
  // cannot be read (nor copied) by anyone.
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::function<void(const fs::path&)> check_kept;
  };
  // Two things sit where the file should be: a non-empty folder, and a symbolic link that points
  // at its own name, so following it fails with a loop. Neither can be read or copied.
  const Case cases[] = {
      {"a folder in the file's place", [](const fs::path& p) { fs::create_directories(p / "x"); },
       [](const fs::path& p) { EXPECT_TRUE(fs::is_directory(p / "x")); }},
      {"a link that loops onto itself", [](const fs::path& p) { fs::create_symlink(p.filename(), p); },
       [](const fs::path& p) {
         ASSERT_TRUE(fs::is_symlink(p));
         EXPECT_EQ(fs::read_symlink(p), p.filename());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // remove_all clears the previous case's folder or link before the next one is made.
    fs::remove_all(config_path_);
    c.make(config_path_);
    ::testing::internal::CaptureStderr();
    // Calls load_config directly rather than through the store, so the returned error and the
    // empty log can both be checked.
    const Result<Config> loaded = load_config(config_path_, *secrets_);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(loaded.ok());
    // The error names the path and carries the read error after "ler o arquivo: ".
    EXPECT_TRUE(loaded.error().starts_with(config_path_.string() +
                                           " existe mas n\xC3\xA3o p\xC3\xB4"
                                           "de ser lido (n\xC3\xA3o foi poss\xC3\xADvel ler o arquivo: "))
        << loaded.error();
    // It also names the attempted copy, the path plus ".invalido-", so the operator sees both
    // failures.
    EXPECT_NE(loaded.error().find("nem copiado para " + config_path_.string() + ".invalido-"),
              std::string::npos)
        << loaded.error();
    EXPECT_EQ(log, "") << "the caller reports it";
    // No partial copy is left behind.
    EXPECT_TRUE(files_starting("config.json.invalido-").empty());
    // The thing in the file's place is left exactly as it was.
    c.check_kept(config_path_);
  }
}

TEST_F(ConfigFileTest, BadFilesCopiedAsideInTheSameSecondKeepDistinctCopies) {
  // Every stamp of the next seconds is taken already, by another file's copy
  // and then by a copy of `first`: whatever second the loads fall in, `first`
  // finds its copy made and `second` needs a name of its own.
  const std::string first = "{\"mode\": 1}";
  const std::string second = "{\"mode\": 2}";
  // Stamps follow local time, so the planted names are built with localtime_r, the same way a load
  // would build them.
  const std::time_t now = std::time(nullptr);
  std::vector<std::pair<fs::path, std::string>> taken;
  // Covers each second from one before now to thirty after, 32 in all. Each gets an unrelated file
  // under the bare stamp and a copy of `first` under "-2". So whichever second the loads fall in,
  // the bare name is always taken.
  for (std::time_t t = now - 1; t <= now + 30; ++t) {
    std::tm local{};
    ::localtime_r(&t, &local);
    const fs::path name = config_invalid_copy_path(config_path_, local);
    taken.emplace_back(name, "outra c\xC3\xB3pia " + std::to_string(t));
    taken.emplace_back(name.string() + "-2", first);
  }
  for (const auto& [path, text] : taken) write_file(path, text);
  // Finds copies by content rather than by name.
  const auto copies_of = [&](const std::string& text) {
    std::vector<fs::path> found;
    for (const fs::path& p : files_starting("config.json.invalido-")) {
      if (read_file(p) == text) found.push_back(p);
    }
    return found;
  };

  write_file(config_path_, first);
  std::string log;
  // `first` differs from the bare-stamp file, but its bytes are already under "-2", so that copy
  // is reused and no new file is made.
  load_logged(log);
  // taken.size() / 2 is 32, the planted copies of `first`. A new copy would make it 33.
  EXPECT_EQ(copies_of(first).size(), taken.size() / 2) << "the same bytes reuse their copy";
  // The warning names the reused "-2" copy.
  EXPECT_NE(log.find("-2 e padr"), std::string::npos) << log;

  write_file(config_path_, second);
  // `second` matches neither the bare name nor "-2", so it takes the next free suffix, "-3".
  load_logged(log);
  const std::vector<fs::path> of_second = copies_of(second);
  ASSERT_EQ(of_second.size(), 1u);
  const std::string name = of_second[0].filename().string();
  // Stripping the two-character "-3" must leave a well-formed stamp name.
  EXPECT_TRUE(name.ends_with("-3") && is_copy_name(name.substr(0, name.size() - 2))) << name;
  EXPECT_NE(log.find("c\xC3\xB3pia salva em " + of_second[0].string() + " e"), std::string::npos) << log;
  // No planted file was overwritten.
  for (const auto& [path, text] : taken) EXPECT_EQ(read_file(path), text) << path;
}

TEST_F(ConfigFileTest, TheRuleServesAgentJsonToo) {
  const fs::path path = data_dir_ / "agent.json";
  tvm::records::AgentConfig taken_config;
  // The reader returns an error text to refuse the content, or nullopt to accept it. It keeps the
  // parsed config only on success.
  const SettingsTextReader take = [&](std::string_view text) -> std::optional<std::string> {
    auto read = tvm::records::read_agent_config_json(text);
    if (!read.ok()) return read.error().text();
    taken_config = std::move(*read);
    return std::nullopt;
  };
  struct Case {
    const char* what;
    std::function<void()> make;
    // load_settings_file gives true when the file was read, and false when it was missing or set
    // aside.
    std::optional<bool> result;  // none: the load fails
    bool copied;
  };
  const Case cases[] = {
      {"missing", [] {}, false, false},
      {"valid", [&] { write_file(path, R"({"roomName":"Sala 7"})"); }, true, false},
      {"invalid", [&] { write_file(path, R"({"roomName":7})"); }, false, true},
      {"not UTF-8", [&] { write_file(path, "{\"roomName\":\"\xFF\"}"); }, false, true},
      {"unreadable and not copied", [&] { fs::create_directories(path / "x"); }, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(path);
    // Copies from the previous case are removed so the count below is per case.
    for (const fs::path& p : files_starting("agent.json.invalido-")) fs::remove(p);
    c.make();
    ::testing::internal::CaptureStderr();
    const Result<bool> got = load_settings_file(path, take);
    const std::string log = ::testing::internal::GetCapturedStderr();
    const std::vector<fs::path> copies = files_starting("agent.json.invalido-");
    EXPECT_EQ(copies.size(), c.copied ? 1u : 0u);
    if (!c.result) {
      ASSERT_FALSE(got.ok());
      // The failure case: the error names the path, and the folder stays in place.
      EXPECT_TRUE(got.error().starts_with(path.string() + " existe mas")) << got.error();
      EXPECT_TRUE(fs::is_directory(path / "x"));
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, *c.result);
    // Only a read file reaches the reader's success branch, so taken_config is set only then.
    if (*got) {
      EXPECT_EQ(taken_config.roomName, "Sala 7");
    }
    if (c.copied) {
      // The copy equals the file still in place, because loading never rewrites it.
      EXPECT_EQ(read_file(copies[0]), read_file(path));
      EXPECT_NE(log.find("[WARN] agent.json inv\xC3\xA1lido ("), std::string::npos) << log;
    } else {
      EXPECT_EQ(log, "");
    }
  }
}

TEST_F(ConfigFileTest, PlainSecretsAreSavedProtectedAndReadBack) {
  // Secrets written in plain text, as a hand-edited file would have them.
  write_file(config_path_, R"({"rooms":[{"id":1,"password":"s3nh@-sala","agentToken":"tok-123456"}],)"
                           R"("settings":{"telegramToken":"123:ABCdef"}})");
  Config loaded = load();
  ASSERT_EQ(loaded.rooms.size(), 1u);
  EXPECT_EQ(loaded.rooms[0].password, "s3nh@-sala") << "a plain stored secret is used unchanged";

  // Saving what was loaded must seal the three secrets.
  set_config(loaded);
  ASSERT_TRUE(store_->save().ok());
  const std::string text = read_file(config_path_);
  // No plain value appears anywhere in the saved text.
  for (const char* plain : {"s3nh@-sala", "tok-123456", "123:ABCdef"}) {
    EXPECT_EQ(text.find(plain), std::string::npos) << plain;
  }
  for (const char* member : {"password", "agentToken", "telegramToken"}) {
    // Each member holds the prefix followed by valid padded Base64.
    EXPECT_TRUE(is_sealed_text(stored_text(text, member))) << member << " in " << text;
  }

  std::string log;
  // Reading back with the same keys unseals silently and restores the plain values.
  Config back = load_logged(log);
  EXPECT_EQ(log, "");
  EXPECT_EQ(back, loaded);
}

TEST_F(ConfigFileTest, UnreadableProtectedSecretsBecomeEmptyWithAWarningNamingTheirPlace) {
  // Each value carries the prefix, so it is taken as sealed, yet none can be opened with this key
  // store.
  const std::string junk[] = {
      "dpapi:",      // nothing after the prefix
      "dpapi:!!!!",  // not Base64
      "dpapi:QUJD",  // Base64, but not a sealed secret
      "dpapi:QQ",    // missing padding
      "dpapi:QR==",  // non-canonical padding bits
  };
  for (const std::string& value : junk) {
    SCOPED_TRACE(value);
    // The room's id and name are set so the warning can be checked for them.
    write_file(config_path_,
               R"({"rooms":[{"id":7,"name":"Plen\u00e1ria","agentToken":")" + value + R"("}]})");
    std::string log;
    Config loaded = load_logged(log);
    ASSERT_EQ(loaded.rooms.size(), 1u);
    // A secret that cannot be opened loads as empty rather than failing the load.
    EXPECT_EQ(loaded.rooms[0].agentToken, "");
    // The warning names the member, the room's number and the room's name.
    EXPECT_NE(log.find("[WARN] segredo agentToken da sala 7 (Plen\xC3\xA1ria) n\xC3\xA3o p\xC3\xB4"
                       "de ser lido"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find(value), std::string::npos) << "the stored value stays out of the log";
    // unprotect_secret gives the same empty result for each value.
    EXPECT_EQ(tvm::platform::unprotect_secret(*secrets_, value), "");
  }
}

TEST_F(ConfigFileTest, ASecretSealedForAnotherUserIsNotRevealed) {
  // Saved under one user's key, then read with another key.
  Config c = tvm::records::config_defaults();
  // Shrinking the default list keeps its first two rooms with their names, and the warning below
  // quotes the second room's name.
  c.rooms.resize(2);
  c.rooms[1].password = "senha-de-outro";
  c.settings.telegramToken = "999:outro";
  set_config(c);
  ASSERT_TRUE(store_->save().ok());
  const std::string text = read_file(config_path_);

  const auto another_user = std::make_shared<SecretStore>(root_ / "another-user");
  // Protecting a value first makes the other store hold a key of its own. The read below then
  // really uses a different key instead of finding none.
  ASSERT_FALSE(tvm::platform::protect_secret(*another_user, "forces a key of its own").empty());
  // A second ConfigFile on the same path, reading with the other user's keys.
  ConfigFile read_by_another_user(config_path_, another_user);
  std::string log;
  Config loaded = load_logged(log, &read_by_another_user);
  EXPECT_EQ(loaded.rooms[1].password, "");
  EXPECT_EQ(loaded.settings.telegramToken, "");
  // A room secret is placed by room number and name; a settings secret is placed by the settings
  // section.
  EXPECT_NE(log.find("segredo password da sala 2 (Sala 02)"), std::string::npos) << log;
  EXPECT_NE(log.find("segredo telegramToken das configura\xC3\xA7\xC3\xB5"
                     "es"),
            std::string::npos)
      << log;
  // Both plain values contain "outro", so this checks that neither reached the log.
  EXPECT_EQ(log.find("outro"), std::string::npos) << log;
}

TEST_F(ConfigFileTest, SecretsThatCannotBeUnsealedAreWrittenBackAsStoredUntilReplaced) {
  Config c = tvm::records::config_defaults();
  c.rooms.resize(3);
  c.rooms[0].password = "senha-0";
  c.rooms[1].password = "senha-1";
  c.rooms[1].agentToken = "token-1";
  c.rooms[2].password = "senha-2";
  c.settings.telegramToken = "999:tg";
  set_config(c);
  ASSERT_TRUE(store_->save().ok());
  // Parses the saved text without unsealing, so the stored texts themselves are compared.
  const auto stored_rooms = [](const std::string& text) {
    auto read = tvm::records::read_config_json(text);
    EXPECT_TRUE(read.ok());
    return read.ok() ? read->rooms : std::vector<Room>{};
  };
  const std::string stored = read_file(config_path_);
  const std::vector<Room> before = stored_rooms(stored);
  ASSERT_EQ(before.size(), 3u);

  // The key is not there (lost, or not restored yet): the next start has a
  // store without it.
  std::unique_ptr<ConfigStore> with_key = std::move(store_);
  // A store over a key folder that holds no key, as on a start where the key was lost.
  store_ = std::make_unique<ConfigStore>(config_path_, std::make_shared<SecretStore>(root_ / "no-key"));
  std::string log;
  Config loaded = load_logged(log);
  // Secrets that cannot be unsealed come up empty in memory.
  EXPECT_EQ(loaded.rooms[1].password, "");
  EXPECT_EQ(loaded.settings.telegramToken, "");
  EXPECT_NE(log.find("segredo agentToken da sala 2 (Sala 02) n\xC3\xA3o p\xC3\xB4"
                     "de ser lido"),
            std::string::npos)
      << log;

  // The operator gives room 1 a new password and removes room 3; the next
  // start saves the same again.
  loaded.rooms[0].password = "senha-nova";
  // Room 3 is removed. Only room 1 gets a new password; room 2's secrets and the telegram token
  // stay empty in memory.
  loaded.rooms.pop_back();
  set_config(loaded);
  ASSERT_TRUE(store_->save().ok());
  // The second save shows the stored texts survive a save made from a file that already carried
  // them over.
  ASSERT_TRUE(store_->save().ok());
  const std::string after_text = read_file(config_path_);
  const std::vector<Room> after = stored_rooms(after_text);
  ASSERT_EQ(after.size(), 2u);
  // Unreplaced secrets are written back byte for byte as they were stored, not as the empty values
  // in memory.
  EXPECT_EQ(after[1].password, before[1].password);
  EXPECT_EQ(after[1].agentToken, before[1].agentToken);
  EXPECT_EQ(stored_text(after_text, "telegramToken"), stored_text(stored, "telegramToken"));
  // The replaced password is sealed anew, so its stored text differs from the old one.
  EXPECT_TRUE(is_sealed_text(after[0].password));
  EXPECT_NE(after[0].password, before[0].password);
  // The kept texts live apart from the configuration: the in-memory copy still shows the empty
  // values.
  EXPECT_EQ(store_->copy(), loaded) << "memory keeps the empty values";

  // A new room 3 does not inherit the removed one's password.
  store_->update([](Config& cfg) { cfg.rooms.push_back(tvm::records::new_numbered_room(3)); });
  // The re-added room 3 must not receive the removed room's kept password.
  ASSERT_TRUE(store_->save().ok());
  const std::vector<Room> renewed = stored_rooms(read_file(config_path_));
  ASSERT_EQ(renewed.size(), 3u);
  EXPECT_EQ(renewed[2].password, "");

  // The key comes back, and so do the secrets the operator did not replace.
  store_ = std::move(with_key);
  // Secrets that were kept verbatim unseal again with their own key.
  Config back = load_logged(log);
  EXPECT_EQ(back.rooms[1].password, "senha-1");
  EXPECT_EQ(back.rooms[1].agentToken, "token-1");
  EXPECT_EQ(back.settings.telegramToken, "999:tg");
}

TEST(SecretText, PrefixRules) {
  // No key is needed for any of these: nothing is sealed.
  SecretStore none("/nonexistent/tvm-keys");
  using tvm::platform::protect_secret;
  using tvm::platform::unprotect_secret;
  // Empty stays empty both ways. A text without the exact lowercase prefix, including a truncated
  // or uppercase one, passes through unprotect unchanged. None of these calls needs a key.
  EXPECT_EQ(protect_secret(none, ""), "");
  EXPECT_EQ(unprotect_secret(none, ""), "");
  EXPECT_EQ(unprotect_secret(none, "dpap"), "dpap");
  EXPECT_EQ(unprotect_secret(none, "DPAPI:QUJD"), "DPAPI:QUJD");
  EXPECT_EQ(unprotect_secret(none, "senha comum"), "senha comum");
}

TEST_F(ConfigFileTest, PublicViewBlanksSecretsBesideFlagsAndKeepsThePairingKey) {
  Config c = tvm::records::config_defaults();
  c.rooms.resize(2);
  c.rooms[0].password = "p";
  c.rooms[1].agentToken = "t";
  c.settings.remotePasswordHash = "abcd";
  c.settings.agentKey = "K3Y9ab";
  // Room 1 has only a password and room 2 has only a token, so each flag is checked both true and
  // false.
  const tvm::records::json::Document view = public_config_json(c);

  struct Flag {
    const tvm::records::json::Document& object;
    const char* secret;
    const char* flag;
    bool expected;
  };
  const auto& rooms = view.at("rooms");
  const auto& settings = view.at("settings");
  // Each secret is blanked, and its flag tells whether it held a value.
  for (const Flag& f :
       {Flag{rooms[0], "password", "hasPassword", true}, Flag{rooms[0], "agentToken", "hasAgentToken", false},
        Flag{rooms[1], "password", "hasPassword", false}, Flag{rooms[1], "agentToken", "hasAgentToken", true},
        Flag{settings, "remotePasswordHash", "hasRemotePassword", true},
        Flag{settings, "telegramToken", "hasTelegram", false}}) {
    SCOPED_TRACE(f.flag);
    EXPECT_EQ(f.object.at(f.secret), "");
    EXPECT_EQ(f.object.at(f.flag), f.expected);
  }
  // The agent pairing key is left visible.
  EXPECT_EQ(settings.at("agentKey"), "K3Y9ab");

  // Nothing else changes: without the flags and with the secrets blanked it
  // is the configuration's own value.
  Config blanked = c;
  // Blanking the secrets and dropping the flags must give exactly the plain document of the
  // configuration.
  for (Room& r : blanked.rooms) r.password = r.agentToken = "";
  blanked.settings.remotePasswordHash = blanked.settings.telegramToken = "";
  tvm::records::json::Document stripped = view;
  for (auto& r : stripped["rooms"]) {
    r.erase("hasPassword");
    r.erase("hasAgentToken");
  }
  stripped["settings"].erase("hasRemotePassword");
  stripped["settings"].erase("hasTelegram");
  EXPECT_EQ(stripped, tvm::records::json::to_document(blanked));
  // The view's top level has five members.
  EXPECT_EQ(view.size(), 5u);
}

TEST_F(ConfigFileTest, AFailedSaveKeepsTheOldFile) {
  const std::string old_text = "{\"version\": 1}";
  struct Case {
    const char* what;
    std::function<void()> fault;
    bool temp_remains;
  };
  // The same temporary path the save writes before renaming.
  const fs::path temp = config_temp_path(config_path_);
  // The first case puts a non-empty folder at the temporary path, so the file cannot be written.
  // The second puts a regular file where the key folder should be, so sealing a new secret cannot
  // create a key.
  const Case cases[] = {
      {"the temporary file cannot be written", [&] { fs::create_directories(temp / "x"); }, false},
      {"a secret cannot be protected",
       [&] {
         write_file(root_ / "blocked", "");
         store_ =
             std::make_unique<ConfigStore>(config_path_, std::make_shared<SecretStore>(root_ / "blocked"));
         set_config(tvm::records::config_defaults());
         // A non-empty password forces the save to seal, and sealing is what fails.
         store_->update([](Config& c) { c.rooms[0].password = "senha-nova"; });
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from the same old file and a configuration that differs from it.
    write_file(config_path_, old_text);
    set_config(tvm::records::config_defaults());
    c.fault();
    ::testing::internal::CaptureStderr();
    // save_or_warn reports failure as false and a WARN line instead of returning the error.
    EXPECT_FALSE(store_->save_or_warn());
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[WARN] falha ao salvar config: "), std::string::npos) << log;
    // The plain secret must not appear in the warning.
    EXPECT_EQ(log.find("senha-nova"), std::string::npos) << log;
    EXPECT_EQ(read_file(config_path_), old_text);
    // Removes the blocking folder or a partial temporary file before the next case.
    fs::remove_all(temp);
  }
}

TEST_F(ConfigFileTest, AFailedRenameLeavesTheTemporaryFileAndTheTarget) {
  // A non-empty folder in config.json's place cannot be replaced by rename.
  fs::create_directories(config_path_ / "keep");
  // A non-empty folder at the target cannot be replaced by rename, so the save fails after the
  // temporary file is written.
  Result<void> r = store_->save();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find(config_path_.string()), std::string::npos) << r.error();
  EXPECT_TRUE(fs::is_directory(config_path_ / "keep"));
  const fs::path temp = config_temp_path(config_path_);
  // The temporary file is left holding exactly the writer's output for the current configuration.
  EXPECT_EQ(read_file(temp), tvm::records::write_config_json(store_->copy()));
  EXPECT_EQ(tvm::test_util::mode_of(temp), 0600u);

  // The next save over a free name uses (and consumes) the same temporary file.
  fs::remove_all(config_path_);
  ::chmod(temp.c_str(), 0644);
  // The folder is gone and the temporary file was loosened to 0644. The save must succeed and
  // consume the file, and the result must be 0600 again, not the inherited mode.
  ASSERT_TRUE(store_->save().ok());
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(tvm::test_util::mode_of(config_path_), 0600u);
}

TEST_F(ConfigFileTest, ConcurrentSavesEndWithTheNewestConfiguration) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 6;
  std::atomic<int> generation{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        store_->update([&](Config& c) {
          // The generation is taken inside update, so the order of changes in memory follows the
          // generation numbers.
          const int g = ++generation;
          c.event.name = "gera\xC3\xA7\xC3\xA3o " + std::to_string(g);
          // g % rooms.size() spreads the passwords across the rooms, so saves seal different
          // secrets.
          c.rooms[g % c.rooms.size()].password = "senha " + std::to_string(g);
        });
        if (!store_->save().ok()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  // After every thread has saved, the file on disk must load to exactly the configuration in
  // memory.
  EXPECT_EQ(load(), store_->copy());
  EXPECT_FALSE(fs::exists(config_temp_path(config_path_)));
}

// A configuration big enough that writing it takes several system calls.
Config generation_config(long generation) {
  Config c;
  // Drops the default rooms so only the 80 below are written.
  c.rooms.clear();
  for (std::uint32_t id = 1; id <= 80; ++id) {
    Room r = tvm::records::new_numbered_room(id);
    // 80 rooms with 400 bytes of notes each make over 32000 bytes of text, enough that a save
    // takes several writes to finish.
    r.notes = std::string(400, 'n');
    c.rooms.push_back(r);
  }
  // The generation follows the first space of the name; check_file parses it back out.
  c.event.name = "gera\xC3\xA7\xC3\xA3o " + std::to_string(generation);
  return c;
}

TEST_F(ConfigFileTest, AProcessKilledWhileSavingLeavesTheOldOrTheNewCompleteFile) {
  set_config(generation_config(0));
  // Generation 0 is on disk before any child starts.
  ASSERT_TRUE(store_->save().ok());
  long last = 0;
  // What config.json holds at a given moment, which a crash at that moment
  // would leave behind: the old or a newer complete file, never older.
  const auto check_file = [&](const std::string& when) {
    // Reads config.json at the moment the child is stopped or dead.
    const std::string text = read_file(config_path_);
    auto read = tvm::records::read_config_json(text);
    ASSERT_TRUE(read.ok()) << when << ": " << read.error().text();
    const std::string& name = read->event.name;
    // The number after the first space of the event name.
    const long g = std::stol(name.substr(name.find(' ') + 1));
    // The text must equal the complete writer output for that generation, so a partly written file
    // fails here.
    ASSERT_EQ(text, tvm::records::write_config_json(generation_config(g))) << when;
    // Generations may only grow between checks, so a return to older content fails.
    ASSERT_GE(g, last) << when << ": an older configuration came back";
    last = g;
  };

  // A fixed seed makes the stop moments the same on every run.
  std::mt19937 random(12345);
  const auto some_moment = [&] {
    // A save takes a few milliseconds here; any point of one is a candidate.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 8000));
  };
  // Forking this process is slow, so each saving child is also frozen at
  // several moments (SIGSTOP leaves exactly what a kill at that moment would)
  // before it is killed for real.
  constexpr int kChildren = 4;
  constexpr int kFreezesPerChild = 25;
  for (int child_no = 1; child_no <= kChildren; ++child_no) {
    // Child 1 starts at 1000000 and child 2 at 2000000, so a later child's files always carry
    // higher generations than an earlier child's.
    const long first = child_no * 1000000L;  // generations grow across children
    int ready[2];
    // The pipe lets the parent wait until the child's first save is done.
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child saves forever and exits with code 3 if a save fails. _exit skips the test
    // framework's teardown in the child.
    if (child == 0) {
      ::close(ready[0]);
      for (long g = first;; ++g) {
        set_config(generation_config(g));
        if (!store_->save().ok()) ::_exit(3);
        // One byte, sent once the first generation is on disk.
        if (g == first) (void)!::write(ready[1], "r", 1);
      }
    }
    ::close(ready[1]);
    char byte = 0;
    // The parent closed its write end, so read returns 0 instead of blocking if the child dies
    // before writing.
    const bool started = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (started) {
      for (int freeze = 1; freeze <= kFreezesPerChild; ++freeze) {
        // A random moment inside the child's save loop.
        some_moment();
        ::kill(child, SIGSTOP);
        // WUNTRACED makes waitpid return once the child has stopped, so the file is checked while
        // nothing can write to it.
        int status = 0;
        ::waitpid(child, &status, WUNTRACED);
        check_file("child " + std::to_string(child_no) + " frozen " + std::to_string(freeze));
        ::kill(child, SIGCONT);
        // A failed check stops the freezing but still leaves the child running, so the SIGKILL
        // below ends it.
        if (::testing::Test::HasFatalFailure()) break;
      }
      some_moment();
    }
    ::kill(child, SIGKILL);
    // Waiting reaps the killed child, so it does not linger as a zombie.
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(started) << "the saving child ended early";
    // The child must have died from SIGKILL, not exited with code 3 after a failed save.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    check_file("child " + std::to_string(child_no) + " killed");
    if (::testing::Test::HasFatalFailure()) return;
    // The child signalled only after its first save, so the file must hold at least that
    // generation.
    ASSERT_GE(last, first) << "the child's first save was lost";
  }
}

}  // namespace
