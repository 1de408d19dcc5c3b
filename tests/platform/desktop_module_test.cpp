#include "platform/desktop_module.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tvm::platform {
namespace {

TEST(DesktopModuleTest, IsLookedForBesideTheExecutable) {
  EXPECT_EQ(desktop_module_path("/opt/tarvo/TarvoVondraMonitor"), "/opt/tarvo/libtvm_desktop.so");
}

// Whatever stands where the module belongs and is not this build's module is
// refused with a reason naming the file, and nothing of it is used.
TEST(DesktopModuleTest, RefusesWhatIsNotThisBuildsModule) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "tvm-desktop-module-test";
  std::filesystem::create_directories(dir);
  const std::filesystem::path text_file = dir / "libtvm_desktop.so";
  std::ofstream(text_file) << "não é uma biblioteca";
  struct Case {
    std::filesystem::path path;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {dir / "nenhum" / "libtvm_desktop.so", "No such file"},
      {text_file, ""},
      {TVM_STAND_IN_NO_ENTRY, "sem o ponto de entrada"},
      {TVM_STAND_IN_OTHER_VERSION, "versão 2 do módulo, esperada 1"},
      {TVM_STAND_IN_EMPTY, "módulo vazio"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    const Result<Desktop*> loaded = load_desktop_module_at(c.path);
    ASSERT_FALSE(loaded.ok());
    EXPECT_NE(loaded.error().find(c.path.string()), std::string::npos) << loaded.error();
    EXPECT_NE(loaded.error().find(c.reason), std::string::npos) << loaded.error();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tvm::platform
