/*
 * Tests launch_detached, which starts a program found in PATH in its own session and reports its
 * wait status through a callback once the reaper collects it. It also tests Launcher, the opener
 * built on a starter function. LaunchDetachedTest turns the callback into a bounded wait.
 * OpenerTest gives Launcher a recording function instead, so it checks only which argument vectors
 * would run.
 */
#include "platform/launcher.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>

namespace tvm::platform {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  // Reads the file as bytes, so the line ends reach the comparison unchanged.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class LaunchDetachedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::path(::testing::TempDir()) / "tvm-launch-XXXXXX").string();
    // mkdtemp fills the six X in place, which is why the template is a writable string.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    fs::remove_all(dir_, ec);
  }

  // Starts argv and waits (bounded) until the reaper has collected the
  // child; returns its wait status.
  int launch_and_wait(const std::vector<std::string>& argv) {
    // The promise is shared with the callback rather than captured by reference, because after a
    // 20 s timeout this frame returns while the reaper may still call the callback later.
    auto done = std::make_shared<std::promise<int>>();
    auto status = done->get_future();
    EXPECT_TRUE(launch_detached(argv, [done](int s) { done->set_value(s); }));
    if (status.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the launched program was not reaped";
      return -1;
    }
    return status.get();
  }

  fs::path dir_;
};

TEST_F(LaunchDetachedTest, PassesArgumentsVerbatimWithoutOurDescriptors) {
  // A stand-in for the desktop opener: records its arguments and what it
  // inherited, then ends.
  const fs::path opener = dir_ / "fake-opener";
  const fs::path out = dir_ / "seen.txt";
  {
    // The script writes each argument in brackets, so an empty argument shows as "[]". It then
    // notes whether descriptor 77 is open and where standard input points. It also checks whether
    // its session id equals its pid, which holds only for a session leader.
    std::ofstream s(opener);
    s << "#!/bin/sh\n"
         "out='"
      << out.string()
      << "'\n"
         "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"$out\"\n"
         "if [ -e /proc/$$/fd/77 ]; then echo inherited-77 >> \"$out\"; fi\n"
         "readlink /proc/$$/fd/0 >> \"$out\"\n"
         "read -r pid comm state ppid pgrp session rest < /proc/$$/stat\n"
         "if [ \"$session\" = \"$$\" ]; then echo own-session >> \"$out\"; fi\n";
  }
  fs::permissions(opener, fs::perms::owner_all);

  // A descriptor without close-on-exec, as a library might leave behind.
  const int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  // Descriptor 77 lacks close-on-exec, so the expected output leaving out "inherited-77" means the
  // launcher closes it itself.
  ASSERT_EQ(::dup2(fd, 77), 77);
  ::close(fd);

  // The shell characters must arrive literally, one argument each, as the expected file shows.
  const int status =
      launch_and_wait({opener.string(), "https://sala.local/?a=1&b=$(id)", "duas palavras; rm -rf x", ""});
  ::close(77);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(out),
            "[https://sala.local/?a=1&b=$(id)]\n"
            "[duas palavras; rm -rf x]\n"
            "[]\n"
            "/dev/null\n"
            "own-session\n");
}

TEST_F(LaunchDetachedTest, SearchesPathAndReportsAMissingProgram) {
  // "true" is given without a folder, so it is found only through the PATH search.
  const int status = launch_and_wait({"true"});
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // The return value alone reports that nothing started: an unknown name, a missing absolute path,
  // an empty vector.
  EXPECT_FALSE(launch_detached({"tvm-no-such-program-here"}));
  EXPECT_FALSE(launch_detached({(dir_ / "missing").string()}));
  EXPECT_FALSE(launch_detached({}));
}

class OpenerTest : public ::testing::Test {
 protected:
  std::vector<std::vector<std::string>> launched_;
  // The function records each vector and reports success; launched_ is declared first, so it
  // exists before launcher_.
  const Launcher launcher_{[this](const std::vector<std::string>& argv) {
    launched_.push_back(argv);
    return true;
  }};
};

TEST_F(OpenerTest, OpensOnlyLowerCaseWebAddresses) {
  struct Case {
    std::string_view address;
    bool opened;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8765/", true},
      {"https://painel.local/login", true},
      {"HTTP://127.0.0.1:8765/", false},
      {"Https://painel.local", false},
      {"file:///etc/passwd", false},
      {" http://127.0.0.1:8765/", false},
      {"http:/x", false},
      {"javascript:alert(1)", false},
      {"", false},
  };
  for (const auto& c : cases) {
    launched_.clear();
    launcher_.open_url_in_browser(c.address);
    if (c.opened) {
      ASSERT_EQ(launched_.size(), 1u) << c.address;
      EXPECT_EQ(launched_[0], (std::vector<std::string>{"xdg-open", std::string(c.address)}));
    } else {
      EXPECT_TRUE(launched_.empty()) << c.address;
    }
  }
}

TEST_F(OpenerTest, OpensAFolderAsOneArgument) {
  // The spaces stay inside one argument.
  launcher_.open_in_explorer("/home/operador/TARVO Vondra Monitor/logs");
  ASSERT_EQ(launched_.size(), 1u);
  EXPECT_EQ(launched_[0], (std::vector<std::string>{"xdg-open", "/home/operador/TARVO Vondra Monitor/logs"}));
}

TEST_F(OpenerTest, FailureToStartIsSilent) {
  // A failing starter must neither throw nor report; returning normally is the pass.
  const Launcher failing([](const std::vector<std::string>&) { return false; });
  failing.open_url_in_browser("https://x");
  failing.open_in_explorer("/tmp");
  SUCCEED();
}

}  // namespace
}  // namespace tvm::platform
