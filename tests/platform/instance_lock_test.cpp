// The single-instance lock: one holder per file, the port it recorded seen by
// the others, released with the holder, and a folder that cannot hold it.
#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/instance_lock.h"

namespace tvm::platform {
namespace {

class InstanceLockTest : public ::testing::Test {
 protected:
  InstanceLockTest() {
    char pattern[] = "/tmp/tvm-lock-XXXXXX";
    dir_ = ::mkdtemp(pattern);
  }
  ~InstanceLockTest() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path file() const { return dir_ / "central.lock"; }

  // The outcome of a second acquire: nullopt when it took the lock.
  std::optional<LockHeldElsewhere> other() {
    auto r = InstanceLock::acquire(file());
    EXPECT_TRUE(r.ok());
    if (!r.ok() || std::holds_alternative<InstanceLock>(*r)) return std::nullopt;
    return std::get<LockHeldElsewhere>(*r);
  }

  std::filesystem::path dir_;
};

TEST_F(InstanceLockTest, OneHolderWhosePortTheOthersRead) {
  auto first = InstanceLock::acquire(file());
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(std::holds_alternative<InstanceLock>(*first));
  InstanceLock& held = std::get<InstanceLock>(*first);

  // Held but not bound yet: no port to name.
  std::optional<LockHeldElsewhere> seen = other();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->port, std::nullopt);

  held.record_port(40123);
  held.record_port(8765);  // the shorter text replaces the longer one whole
  seen = other();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->port, 8765);

  // Moved, still held; released with its last owner.
  InstanceLock moved = std::move(held);
  EXPECT_TRUE(other());
  { InstanceLock gone = std::move(moved); }
  EXPECT_FALSE(other());
}

TEST_F(InstanceLockTest, AFolderUnderARegularFileIsAnError) {
  std::ofstream(dir_ / "arquivo") << "x";
  auto r = InstanceLock::acquire(dir_ / "arquivo" / "central.lock");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("arquivo/central.lock"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace tvm::platform
