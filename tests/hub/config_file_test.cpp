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
#include "records/json/json.h"

namespace {

namespace fs = std::filesystem;
using namespace tvm::hub;
using tvm::Result;
using tvm::records::Config;
using tvm::records::Room;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

fs::path test_data(const std::string& name) {
  const char* env = std::getenv("TVM_TEST_DATA");
  fs::path dir = env ? fs::path(env) : fs::path(__FILE__).parent_path().parent_path() / "data";
  return dir / "hub" / name;
}

// "config.json.invalido-" then %Y%m%d-%H%M%S.
bool is_copy_name(const std::string& name) {
  const std::string prefix = "config.json.invalido-";
  if (!name.starts_with(prefix) || name.size() != prefix.size() + 15) return false;
  for (std::size_t i = prefix.size(); i < name.size(); ++i) {
    const bool dash = i == prefix.size() + 8;
    if (dash ? name[i] != '-' : !std::isdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

// The text of the first member `name` in a written file.
std::string stored_text(const std::string& file, const std::string& name) {
  const std::string key = "\"" + name + "\": \"";
  const std::size_t at = file.find(key);
  if (at == std::string::npos) return {};
  const std::size_t begin = at + key.size();
  return file.substr(begin, file.find('"', begin) - begin);
}

// "dpapi:" and padded standard Base64.
bool is_sealed_text(const std::string& text) {
  if (!text.starts_with("dpapi:")) return false;
  const std::string b64 = text.substr(6);
  if (b64.empty() || b64.size() % 4 != 0) return false;
  const std::size_t pad = b64.find('=');
  if (pad != std::string::npos &&
      (pad + 2 < b64.size() || b64.find_first_not_of('=', pad) != std::string::npos)) {
    return false;
  }
  return b64.substr(0, pad).find_first_not_of(
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/") == std::string::npos;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A temporary data folder and a secret store of its own: no test touches the
// user's real key folder.
class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tvm-config-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    previous_store_ = set_secret_store(std::make_shared<tvm::platform::SecretStore>(root_ / "keys"));
    data_dir_ = root_ / "data";
    fs::create_directories(data_dir_);
    config_path_ = data_dir_ / "config.json";
    store_ = std::make_unique<ConfigStore>(config_path_);
  }
  void TearDown() override {
    set_secret_store(previous_store_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void set_config(const Config& config) {
    store_->update([&](Config& c) { c = config; });
  }
  // Files beside config.json whose name starts with `prefix`.
  std::vector<fs::path> files_starting(const std::string& prefix) const {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(data_dir_)) {
      if (e.path().filename().string().starts_with(prefix)) found.push_back(e.path());
    }
    return found;
  }
  // load_config with everything it logged.
  Config load_logged(std::string& log) {
    ::testing::internal::CaptureStderr();
    Config c = load_config(config_path_);
    log = ::testing::internal::GetCapturedStderr();
    return c;
  }

  fs::path root_;
  fs::path data_dir_;
  fs::path config_path_;
  std::shared_ptr<tvm::platform::SecretStore> previous_store_;
  std::unique_ptr<ConfigStore> store_;
};

Config golden_config() {
  Config c;
  c.mode = "demo";
  c.event.name = "Evento \"A\" \\ b\x01\x1f\t\n\r\b\f \xC3\xA9 \xE2\x80\xA2";
  c.event.cols = 0;
  c.event.silenceDb = -55.0;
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
  Room b = tvm::records::new_numbered_room(12);
  b.kind = "obs";
  b.port = 4455;
  b.via = "agent";
  b.agentId = "agent-0001";
  c.rooms = {a, b};
  c.settings.agentKey = "K3Y9ab";
  c.settings.remotePasswordHash = "9f86d081884c7d65";
  c.settings.operator_ = "Ana";
  return c;
}

TEST_F(ConfigFileTest, SavesTheGoldenLayoutPrivatelyAndLeavesNoTemporaryFile) {
  set_config(golden_config());
  ASSERT_TRUE(store_->save().ok());
  Result<void> again = store_->save();
  ASSERT_TRUE(again.ok()) << again.error();

  EXPECT_EQ(read_file(config_path_), read_file(test_data("config_saved.json")));
  EXPECT_EQ(mode_of(config_path_), 0600u);
  EXPECT_FALSE(fs::exists(config_temp_path(config_path_)));
  EXPECT_EQ(load_config(config_path_), golden_config());
}

TEST_F(ConfigFileTest, HelperPathsSitBesideTheFile) {
  EXPECT_EQ(config_temp_path("/d/config.json"), "/d/config.json.tmp");
  std::tm t{};
  t.tm_year = 2025 - 1900;
  t.tm_mon = 4;
  t.tm_mday = 10;
  t.tm_hour = 4;
  t.tm_min = 3;
  t.tm_sec = 7;
  EXPECT_EQ(config_invalid_copy_path("/d/config.json", t), "/d/config.json.invalido-20250510-040307");
}

TEST_F(ConfigFileTest, LoadsReadableFilesAndCopiesAsideEveryOtherExistingOne) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::string demo = R"({"mode":"demo","rooms":[{"id":4,"name":"Audit\u00f3rio"}]})";
  using Check = std::function<void(const Config&)>;
  const Check defaults = [](const Config& c) { EXPECT_EQ(c, tvm::records::config_defaults()); };
  const Check demo_room = [](const Config& c) {
    EXPECT_EQ(c.mode, "demo");
    ASSERT_EQ(c.rooms.size(), 1u);
    EXPECT_EQ(c.rooms[0].id, 4u);
    EXPECT_EQ(c.rooms[0].name, "Audit\xC3\xB3rio");
  };
  const auto mode_is = [](const char* mode) {
    return Check([mode](const Config& c) { EXPECT_EQ(c.mode, mode); });
  };
  struct Case {
    const char* what;
    std::optional<std::string> file;  // none: no file at all
    bool recovered;                   // WARN and copy aside, defaults loaded
    Check check;
  };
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
    for (const fs::path& p : files_starting("config.json")) fs::remove(p);
    if (c.file) write_file(config_path_, *c.file);

    std::string log;
    Config loaded = load_logged(log);
    c.check(loaded);

    const std::vector<fs::path> copies = files_starting("config.json.invalido-");
    if (!c.recovered) {
      EXPECT_EQ(log, "");
      EXPECT_TRUE(copies.empty());
      continue;
    }
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_TRUE(is_copy_name(copies[0].filename().string())) << copies[0];
    EXPECT_EQ(read_file(copies[0]), *c.file);
    EXPECT_EQ(read_file(config_path_), *c.file) << "loading never rewrites the file";
    EXPECT_NE(log.find("[WARN] config.json inv\xC3\xA1lido ("), std::string::npos) << log;
    EXPECT_NE(log.find("); c\xC3\xB3pia salva em " + copies[0].string() +
                       " e padr\xC3\xB5"
                       "es carregados\n"),
              std::string::npos)
        << log;
  }
}

TEST_F(ConfigFileTest, AnUnreadableFileIsReportedLikeAnInvalidOne) {
  // A folder in the file's place cannot be read (nor copied) even by root.
  fs::create_directories(config_path_ / "x");
  std::string log;
  Config loaded = load_logged(log);
  EXPECT_EQ(loaded, tvm::records::config_defaults());
  EXPECT_NE(log.find("[WARN] config.json inv\xC3\xA1lido (n\xC3\xA3o foi poss\xC3\xADvel ler o arquivo: "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("c\xC3\xB3pia salva em " + config_path_.string() + ".invalido-"), std::string::npos)
      << log;
  EXPECT_TRUE(fs::is_directory(config_path_ / "x"));
}

TEST_F(ConfigFileTest, PlainSecretsAreSavedProtectedAndReadBack) {
  write_file(config_path_, R"({"rooms":[{"id":1,"password":"s3nh@-sala","agentToken":"tok-123456"}],)"
                           R"("settings":{"telegramToken":"123:ABCdef"}})");
  Config loaded = load_config(config_path_);
  ASSERT_EQ(loaded.rooms.size(), 1u);
  EXPECT_EQ(loaded.rooms[0].password, "s3nh@-sala") << "a plain stored secret is used unchanged";

  set_config(loaded);
  ASSERT_TRUE(store_->save().ok());
  const std::string text = read_file(config_path_);
  for (const char* plain : {"s3nh@-sala", "tok-123456", "123:ABCdef"}) {
    EXPECT_EQ(text.find(plain), std::string::npos) << plain;
  }
  for (const char* member : {"password", "agentToken", "telegramToken"}) {
    EXPECT_TRUE(is_sealed_text(stored_text(text, member))) << member << " in " << text;
  }

  std::string log;
  Config back = load_logged(log);
  EXPECT_EQ(log, "");
  EXPECT_EQ(back, loaded);
}

TEST_F(ConfigFileTest, UnreadableProtectedSecretsBecomeEmptyWithAWarningNamingTheirPlace) {
  const std::string junk[] = {
      "dpapi:",      // nothing after the prefix
      "dpapi:!!!!",  // not Base64
      "dpapi:QUJD",  // Base64, but not a sealed secret
      "dpapi:QQ",    // missing padding
      "dpapi:QR==",  // non-canonical padding bits
  };
  for (const std::string& value : junk) {
    SCOPED_TRACE(value);
    write_file(config_path_,
               R"({"rooms":[{"id":7,"name":"Plen\u00e1ria","agentToken":")" + value + R"("}]})");
    std::string log;
    Config loaded = load_logged(log);
    ASSERT_EQ(loaded.rooms.size(), 1u);
    EXPECT_EQ(loaded.rooms[0].agentToken, "");
    EXPECT_NE(log.find("[WARN] segredo agentToken da sala 7 (Plen\xC3\xA1ria) n\xC3\xA3o p\xC3\xB4"
                       "de ser lido"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find(value), std::string::npos) << "the stored value stays out of the log";
    EXPECT_EQ(unprotect_secret(value), "");
  }
}

TEST_F(ConfigFileTest, ASecretSealedForAnotherUserIsNotRevealed) {
  // Saved under one user's key, then read with another key.
  Config c = tvm::records::config_defaults();
  c.rooms.resize(2);
  c.rooms[1].password = "senha-de-outro";
  c.settings.telegramToken = "999:outro";
  set_config(c);
  ASSERT_TRUE(store_->save().ok());
  const std::string text = read_file(config_path_);

  set_secret_store(std::make_shared<tvm::platform::SecretStore>(root_ / "another-user"));
  ASSERT_FALSE(protect_secret("forces a key of its own").empty());
  std::string log;
  Config loaded = load_logged(log);
  EXPECT_EQ(loaded.rooms[1].password, "");
  EXPECT_EQ(loaded.settings.telegramToken, "");
  EXPECT_NE(log.find("segredo password da sala 2 (Sala 02)"), std::string::npos) << log;
  EXPECT_NE(log.find("segredo telegramToken das configura\xC3\xA7\xC3\xB5"
                     "es"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("outro"), std::string::npos) << log;
}

TEST(SecretText, PrefixRules) {
  // No store is needed for any of these: nothing is sealed.
  EXPECT_EQ(protect_secret(""), "");
  EXPECT_EQ(unprotect_secret(""), "");
  EXPECT_EQ(unprotect_secret("dpap"), "dpap");
  EXPECT_EQ(unprotect_secret("DPAPI:QUJD"), "DPAPI:QUJD");
  EXPECT_EQ(unprotect_secret("senha comum"), "senha comum");
}

TEST_F(ConfigFileTest, PublicViewBlanksSecretsBesideFlagsAndKeepsThePairingKey) {
  Config c = tvm::records::config_defaults();
  c.rooms.resize(2);
  c.rooms[0].password = "p";
  c.rooms[1].agentToken = "t";
  c.settings.remotePasswordHash = "abcd";
  c.settings.agentKey = "K3Y9ab";
  const tvm::records::json::Document view = public_config_json(c);

  struct Flag {
    const tvm::records::json::Document& object;
    const char* secret;
    const char* flag;
    bool expected;
  };
  const auto& rooms = view.at("rooms");
  const auto& settings = view.at("settings");
  for (const Flag& f :
       {Flag{rooms[0], "password", "hasPassword", true}, Flag{rooms[0], "agentToken", "hasAgentToken", false},
        Flag{rooms[1], "password", "hasPassword", false}, Flag{rooms[1], "agentToken", "hasAgentToken", true},
        Flag{settings, "remotePasswordHash", "hasRemotePassword", true},
        Flag{settings, "telegramToken", "hasTelegram", false}}) {
    SCOPED_TRACE(f.flag);
    EXPECT_EQ(f.object.at(f.secret), "");
    EXPECT_EQ(f.object.at(f.flag), f.expected);
  }
  EXPECT_EQ(settings.at("agentKey"), "K3Y9ab");

  // Nothing else changes: without the flags and with the secrets blanked it
  // is the configuration's own value.
  Config blanked = c;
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
  EXPECT_EQ(view.size(), 5u);
}

TEST_F(ConfigFileTest, AFailedSaveKeepsTheOldFile) {
  const std::string old_text = "{\"version\": 1}";
  struct Case {
    const char* what;
    std::function<void()> fault;
    bool temp_remains;
  };
  const fs::path temp = config_temp_path(config_path_);
  const Case cases[] = {
      {"the temporary file cannot be written", [&] { fs::create_directories(temp / "x"); }, false},
      {"a secret cannot be protected",
       [&] {
         write_file(root_ / "blocked", "");
         set_secret_store(std::make_shared<tvm::platform::SecretStore>(root_ / "blocked"));
         store_->update([](Config& c) { c.rooms[0].password = "senha-nova"; });
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(config_path_, old_text);
    set_config(tvm::records::config_defaults());
    c.fault();
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(store_->save_or_warn());
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[WARN] falha ao salvar config: "), std::string::npos) << log;
    EXPECT_EQ(log.find("senha-nova"), std::string::npos) << log;
    EXPECT_EQ(read_file(config_path_), old_text);
    fs::remove_all(temp);
  }
}

TEST_F(ConfigFileTest, AFailedRenameLeavesTheTemporaryFileAndTheTarget) {
  // A non-empty folder in config.json's place cannot be replaced by rename.
  fs::create_directories(config_path_ / "keep");
  Result<void> r = store_->save();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find(config_path_.string()), std::string::npos) << r.error();
  EXPECT_TRUE(fs::is_directory(config_path_ / "keep"));
  const fs::path temp = config_temp_path(config_path_);
  EXPECT_EQ(read_file(temp), tvm::records::write_config_json(store_->copy()));
  EXPECT_EQ(mode_of(temp), 0600u);

  // The next save over a free name uses (and consumes) the same temporary file.
  fs::remove_all(config_path_);
  ::chmod(temp.c_str(), 0644);
  ASSERT_TRUE(store_->save().ok());
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(mode_of(config_path_), 0600u);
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
          const int g = ++generation;
          c.event.name = "gera\xC3\xA7\xC3\xA3o " + std::to_string(g);
          c.rooms[g % c.rooms.size()].password = "senha " + std::to_string(g);
        });
        if (!store_->save().ok()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(load_config(config_path_), store_->copy());
  EXPECT_FALSE(fs::exists(config_temp_path(config_path_)));
}

// A configuration big enough that writing it takes several system calls.
Config generation_config(long generation) {
  Config c;
  c.rooms.clear();
  for (std::uint32_t id = 1; id <= 80; ++id) {
    Room r = tvm::records::new_numbered_room(id);
    r.notes = std::string(400, 'n');
    c.rooms.push_back(r);
  }
  c.event.name = "gera\xC3\xA7\xC3\xA3o " + std::to_string(generation);
  return c;
}

TEST_F(ConfigFileTest, AProcessKilledWhileSavingLeavesTheOldOrTheNewCompleteFile) {
  set_config(generation_config(0));
  ASSERT_TRUE(store_->save().ok());
  long last = 0;
  // What config.json holds at a given moment, which a crash at that moment
  // would leave behind: the old or a newer complete file, never older.
  const auto check_file = [&](const std::string& when) {
    const std::string text = read_file(config_path_);
    auto read = tvm::records::read_config_json(text);
    ASSERT_TRUE(read.ok()) << when << ": " << read.error().text();
    const std::string& name = read->event.name;
    const long g = std::stol(name.substr(name.find(' ') + 1));
    ASSERT_EQ(text, tvm::records::write_config_json(generation_config(g))) << when;
    ASSERT_GE(g, last) << when << ": an older configuration came back";
    last = g;
  };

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
    const long first = child_no * 1000000L;  // generations grow across children
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      for (long g = first;; ++g) {
        set_config(generation_config(g));
        if (!store_->save().ok()) ::_exit(3);
        if (g == first) (void)!::write(ready[1], "r", 1);
      }
    }
    ::close(ready[1]);
    char byte = 0;
    const bool started = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (started) {
      for (int freeze = 1; freeze <= kFreezesPerChild; ++freeze) {
        some_moment();
        ::kill(child, SIGSTOP);
        int status = 0;
        ::waitpid(child, &status, WUNTRACED);
        check_file("child " + std::to_string(child_no) + " frozen " + std::to_string(freeze));
        ::kill(child, SIGCONT);
        if (::testing::Test::HasFatalFailure()) break;
      }
      some_moment();
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(started) << "the saving child ended early";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    check_file("child " + std::to_string(child_no) + " killed");
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_GE(last, first) << "the child's first save was lost";
  }
}

}  // namespace
