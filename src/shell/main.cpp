// Entry point of TarvoVondraMonitor. For now it answers --version and --help;
// the modes (central, agent, simulators) are wired here as they are built.
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

constexpr const char* kUsage =
    "TARVO Vondra Monitor " TVM_VERSION
    "\n"
    "\n"
    "Uso: TarvoVondraMonitor [opções]\n"
    "  -v, --version          mostra a versão e sai\n"
    "  -h, --help             mostra esta ajuda e sai\n";

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "-v" || a == "--version") {
      std::printf("%s\n", TVM_VERSION);
      return 0;
    }
    if (a == "-h" || a == "--help" || a == "/?") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  std::fputs(kUsage, stdout);
  return 0;
}
