// Stand-in for libFuzzer's main when the fuzz targets are built with g++ in the
// test build: replays every seed file of a folder, then a bounded number of
// deterministic mutations of them, through LLVMFuzzerTestOneInput.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Hands the target a copy in a heap block of exactly its size, as libFuzzer
// does: a std::string's bytes are followed by a NUL, which hides a parser
// that reads one byte too far from AddressSanitizer.
void run_one(const std::string& input) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[input.size()]);
  std::memcpy(copy.get(), input.data(), input.size());
  LLVMFuzzerTestOneInput(copy.get(), input.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> seeds;
  if (argc > 1 && std::filesystem::is_directory(argv[1])) {
    for (const auto& e : std::filesystem::directory_iterator(argv[1])) {
      std::ifstream in(e.path(), std::ios::binary);
      seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  if (seeds.empty()) seeds.emplace_back("{}");
  long rounds = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 10000;

  for (const auto& s : seeds) run_one(s);

  std::mt19937_64 rng(12345);
  const char* tokens[] = {"{",     "}",   "[",    "]",  ",", ":", "\"", "\\", "null", "-",   "0",
                          "1e999", "\\u", "\xff", "\n", "<", ">", "/",  "=",  "&",    "\x00"};
  for (long i = 0; i < rounds; ++i) {
    std::string s = seeds[rng() % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; ++e) {
      size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
      switch (rng() % 4) {
        case 0:
          if (!s.empty() && pos < s.size()) s.erase(pos, 1 + rng() % 4);
          break;
        case 1:
          s.insert(pos, tokens[rng() % std::size(tokens)]);
          break;
        case 2:
          if (pos < s.size()) s[pos] = static_cast<char>(rng());
          break;
        default:
          if (!s.empty()) {
            size_t from = rng() % s.size();
            s.insert(pos, s.substr(from, 1 + rng() % 16));
          }
      }
    }
    run_one(s);
  }
  std::printf("%zu seeds, %ld mutations: no crash\n", seeds.size(), rounds);
  return 0;
}
