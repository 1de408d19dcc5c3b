#include "platform/captured_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

namespace tvm::platform {
namespace {

using namespace std::chrono_literals;

TEST(CapturedRunTest, OutputAndExitCode) {
  const auto run = run_captured({"sh", "-c", "printf 'a b'; echo oops >&2; exit 3"}, 10s);
  EXPECT_TRUE(run.started);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_EQ(run.output, "a b");  // standard error is not captured
}

TEST(CapturedRunTest, ArgumentsStayWholeWithoutAShell) {
  const auto run = run_captured({"printf", "%s|", "one two", "$HOME;x"}, 10s);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.output, "one two|$HOME;x|");
}

TEST(CapturedRunTest, MissingProgramIsNotStarted) {
  const auto run = run_captured({"tvm-no-such-program-here"}, 10s);
  EXPECT_FALSE(run.started);
  EXPECT_FALSE(run_captured({}, 10s).started);
}

TEST(CapturedRunTest, HangIsKilledAtTheLimit) {
  // Quiet and with its output closed: only the limit ends it.
  const auto run = run_captured({"sh", "-c", "exec >&- ; exec sleep 30"}, 100ms);
  EXPECT_TRUE(run.started);
  EXPECT_TRUE(run.timed_out);
  EXPECT_EQ(run.exit_code, -1);
  const auto talking = run_captured({"sh", "-c", "echo partial; exec sleep 30"}, 100ms);
  EXPECT_TRUE(talking.timed_out);
}

TEST(CapturedRunTest, InheritsNoDescriptorOfOurs) {
  // Even a descriptor opened without close-on-exec stays behind.
  const int opened = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(opened, 0);
  const int leaked = ::fcntl(opened, F_DUPFD, 50);
  ::close(opened);
  ASSERT_GE(leaked, 50);
  const auto run = run_captured({"ls", "/proc/self/fd"}, 10s);
  ::close(leaked);
  EXPECT_EQ(run.exit_code, 0);
  // ls holds 0, 1, 2 and the folder it lists.
  EXPECT_EQ(run.output, "0\n1\n2\n3\n");
}

}  // namespace
}  // namespace tvm::platform
