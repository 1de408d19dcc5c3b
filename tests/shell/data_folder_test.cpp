// The data folder: the first rule that applies, from --data-dir to the folder
// beside the executable.
#include "shell/data_folder.h"
#include "hub/history_test_util.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace tvm::shell {
namespace {

namespace fs = std::filesystem;

// Each folder stands for one way of asking for a data folder beside the executable: plain has no
// marker, with-file holds an empty file named portable, with-folder a directory of that name, and
// with-txt a portable.txt with content.
TEST(DataFolder, FirstRuleThatApplies) {
  hub::testing::TempDir dir;
  const fs::path plain = dir.path() / "plain";
  const fs::path with_file = dir.path() / "with-file";
  const fs::path with_folder = dir.path() / "with-folder";
  const fs::path with_txt = dir.path() / "with-txt";
  fs::create_directories(plain);
  fs::create_directories(with_file);
  fs::create_directories(with_folder / "portable");
  fs::create_directories(with_txt);
  // Left empty so that only the presence of the marker, not its content, can count.
  std::ofstream(with_file / "portable");  // empty
  std::ofstream(with_txt / "portable.txt") << "x";

  using Env = std::map<std::string, std::string>;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::optional<fs::path> executable;
    Env env;
    fs::path expected;
  };
  const Env home{{"HOME", "/home/op"}};
  // The cases run in priority order: --data-dir as given, even relative; a portable flag or marker
  // gives "data" beside the executable; then APPDATA, an absolute XDG_DATA_HOME and HOME's
  // .local/share, each with the product folder. With none of these, the fallback is beside the
  // executable, and "./data" when the executable is unknown.
  const std::vector<Case> cases = {
      {"data-dir wins over portable",
       {"--portable", "--data-dir", "rel/dados"},
       plain / "exe",
       home,
       "rel/dados"},
      {"portable flag", {"--portable"}, plain / "exe", home, plain / "data"},
      {"portable file", {}, with_file / "exe", home, with_file / "data"},
      {"portable folder", {}, with_folder / "exe", home, with_folder / "data"},
      {"portable.txt file", {}, with_txt / "exe", home, with_txt / "data"},
      {"APPDATA",
       {},
       plain / "exe",
       {{"APPDATA", "/srv/app"}, {"HOME", "/home/op"}},
       "/srv/app/TARVO Vondra Monitor"},
      {"XDG data home",
       {},
       plain / "exe",
       {{"XDG_DATA_HOME", "/x"}, {"HOME", "/home/op"}},
       "/x/TARVO Vondra Monitor"},
      {"relative XDG is ignored",
       {},
       plain / "exe",
       {{"XDG_DATA_HOME", "x"}, {"HOME", "/home/op"}},
       "/home/op/.local/share/TARVO Vondra Monitor"},
      {"HOME", {}, plain / "exe", home, "/home/op/.local/share/TARVO Vondra Monitor"},
      {"not UTF-8", {}, plain / "exe", {{"APPDATA", "/srv/\xff"}}, plain / "data"},
      {"no environment", {}, plain / "exe", {}, plain / "data"},
      {"executable unknown", {}, std::nullopt, {}, fs::path(".") / "data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string_view> views(c.args.begin(), c.args.end());
    const CommandLine line = parse_command_line(std::span<const std::string_view>(views));
    DataFolderFacts facts;
    facts.executable = c.executable;
    // The lookup answers only from the case's map and gives nullopt for absent names, so no real
    // variable of the test process reaches the rule.
    facts.environment = [&c](const char* name) -> std::optional<std::string> {
      const auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(choose_data_folder(line, facts), c.expected);
  }
}

}  // namespace
}  // namespace tvm::shell
