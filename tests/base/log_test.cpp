#include "base/log.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tvm::base {
namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kFiveMiB = std::uintmax_t{5} * 1024 * 1024;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, std::uintmax_t size, char fill) {
  std::ofstream out(p, std::ios::binary);
  out << std::string(size, fill);
}

// Whether text equals expected, where each '@' in expected stands for one log
// time ("2025-05-10 14:03:07.042") and '*' (only at the end) for any rest.
bool matches(std::string_view text, std::string_view expected) {
  constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd.ddd";
  std::size_t t = 0;
  for (std::size_t e = 0; e < expected.size(); ++e) {
    if (expected[e] == '*' && e + 1 == expected.size()) return true;
    if (expected[e] != '@') {
      if (t >= text.size() || text[t++] != expected[e]) return false;
      continue;
    }
    for (const char k : kShape) {
      if (t >= text.size()) return false;
      const char c = text[t++];
      if (k == 'd' ? (c < '0' || c > '9') : c != k) return false;
    }
  }
  return t == text.size();
}

// The log file slot is filled once per process, so every case runs its calls
// in a forked child and the parent inspects the files it left behind.
class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::path(::testing::TempDir()) / "tvm-log-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Runs body in a child whose standard error goes to stderr_path().
  void in_child(const std::function<void()>& body) {
    const std::string err = stderr_path().string();
    EXPECT_EXIT(
        {
          const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
          ::dup2(fd, STDERR_FILENO);
          ::close(fd);
          body();
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }

  fs::path stderr_path() const { return dir_ / "stderr.txt"; }

  fs::path dir_;
};

TEST_F(LogFileTest, LineFormatAndBothDestinations) {
  const fs::path logs = dir_ / "dados" / "sub" / "logs";  // missing, with a missing parent
  in_child([&] {
    write_log("INFO", "antes de abrir");
    open_log_file(logs, "monitor.log");
    write_log("INFO", "central iniciada");
    log_warn("falha ao salvar config: disco cheio");
    write_log("WARN", "linha 1\nlinha 2\r\n");
  });
  const std::string file = read_file(logs / "monitor.log");
  EXPECT_TRUE(matches(file,
                      "@ [INFO] central iniciada\n"
                      "@ [WARN] falha ao salvar config: disco cheio\n"
                      "@ [WARN] linha 1\nlinha 2\r\n\n"))
      << file;
  // Standard error got the earlier line as well; the file did not.
  const std::string err = read_file(stderr_path());
  EXPECT_TRUE(matches(err, "@ [INFO] antes de abrir\n*")) << err;
  EXPECT_EQ(err.substr(err.find('\n') + 1), file);
}

TEST_F(LogFileTest, RotatesOnlyAboveFiveMiB) {
  struct Case {
    std::uintmax_t size;
    bool rotated;
  };
  for (const Case c : {Case{kFiveMiB, false}, Case{kFiveMiB + 1, true}}) {
    SCOPED_TRACE(c.size);
    const fs::path log = dir_ / "agent.log";
    const fs::path old = dir_ / "agent.log.old";
    fs::remove(log);
    write_file(log, c.size, 'x');
    write_file(old, 10, 'o');  // an older generation, replaced on rotation
    in_child([&] {
      open_log_file(dir_, "agent.log");
      write_log("INFO", "agente iniciado");
    });
    const std::string current = read_file(log);
    if (c.rotated) {
      EXPECT_EQ(fs::file_size(old), c.size);
      EXPECT_TRUE(matches(current, "@ [INFO] agente iniciado\n")) << current.size();
    } else {
      EXPECT_EQ(fs::file_size(old), 10u);
      EXPECT_EQ(current.substr(0, c.size), std::string(c.size, 'x'));
      EXPECT_TRUE(matches(current.substr(c.size), "@ [INFO] agente iniciado\n"));
    }
  }
}

TEST_F(LogFileTest, SecondOpenChangesNothing) {
  const fs::path other = dir_ / "outra";
  in_child([&] {
    open_log_file(dir_, "monitor.log");
    write_log("INFO", "um");
    // The live file has grown past the limit: a second open must neither
    // rotate it nor redirect the lines.
    ::truncate((dir_ / "monitor.log").c_str(), kFiveMiB + 10);
    open_log_file(dir_, "monitor.log");
    open_log_file(other, "agent.log");
    write_log("INFO", "dois");
  });
  EXPECT_FALSE(fs::exists(dir_ / "monitor.log.old"));
  EXPECT_FALSE(fs::exists(other / "agent.log"));
  const std::string file = read_file(dir_ / "monitor.log");
  ASSERT_GT(file.size(), kFiveMiB + 10);
  EXPECT_TRUE(matches(file.substr(kFiveMiB + 10), "@ [INFO] dois\n"));
}

TEST_F(LogFileTest, UnopenableFileLeavesStandardError) {
  fs::create_directories(dir_ / "monitor.log");  // a folder where the file should be
  in_child([&] {
    open_log_file(dir_, "monitor.log");
    write_log("WARN", "sem arquivo");
  });
  EXPECT_TRUE(fs::is_directory(dir_ / "monitor.log"));
  EXPECT_TRUE(matches(read_file(stderr_path()), "@ [WARN] sem arquivo\n"));
}

TEST_F(LogFileTest, WithoutStandardErrorEachLineIsWrittenOnce) {
  // Started detached, descriptor 2 is closed and the log file would take
  // its number; the line must still reach the file exactly once.
  in_child([&] {
    ::close(STDERR_FILENO);
    open_log_file(dir_, "monitor.log");
    write_log("INFO", "sem console");
  });
  EXPECT_TRUE(matches(read_file(dir_ / "monitor.log"), "@ [INFO] sem console\n"));
}

TEST_F(LogFileTest, ConcurrentLinesStayWhole) {
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  in_child([&] {
    open_log_file(dir_, "monitor.log");
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        const std::string msg = "tarefa " + std::to_string(t) + " " + std::string(300, char('a' + t));
        for (int i = 0; i < kLines; ++i) write_log("INFO", msg);
      });
    }
    for (auto& th : threads) th.join();
  });
  std::istringstream in(read_file(dir_ / "monitor.log"));
  std::vector<int> per_thread(kThreads);
  for (std::string line; std::getline(in, line);) {
    bool known = false;
    for (int t = 0; t < kThreads && !known; ++t) {
      if (matches(line, "@ [INFO] tarefa " + std::to_string(t) + " " + std::string(300, char('a' + t)))) {
        ++per_thread[t];
        known = true;
      }
    }
    ASSERT_TRUE(known) << line;
  }
  EXPECT_EQ(per_thread, std::vector<int>(kThreads, kLines));
}

}  // namespace
}  // namespace tvm::base
