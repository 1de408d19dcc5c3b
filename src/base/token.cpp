#include "base/token.h"

#include <array>

#include "base/random.h"

namespace tvm::base {
namespace {

constexpr std::uint32_t kAlphabetSize = static_cast<std::uint32_t>(kTokenAlphabet.size());
static_assert(kAlphabetSize == 57);

// Each thread draws from its own block of OS randomness, so token generation
// takes no shared lock. Every block comes straight from the kernel's
// cryptographic source, which also covers re-keying: no output is ever derived
// from an older key.
class ThreadWords {
 public:
  std::uint32_t next() {
    if (pos_ == words_.size()) {
      base::fill_os_random(words_.data(), sizeof(words_));
      pos_ = 0;
    }
    return words_[pos_++];
  }

 private:
  std::array<std::uint32_t, 64> words_{};
  std::size_t pos_ = words_.size();
};

}  // namespace

std::string random_token_from(std::size_t n, const std::function<std::uint32_t()>& next_word) {
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Multiply-and-take-high-word, widened by one more word when the low word
    // is close enough to wrap that the extra word could carry into the index.
    // The bias left is below 2^-32 per character, with no division and no
    // retry loop.
    const std::uint64_t m = std::uint64_t{next_word()} * kAlphabetSize;
    auto index = static_cast<std::uint32_t>(m >> 32);
    const auto low = static_cast<std::uint32_t>(m);
    if (low > 0u - kAlphabetSize) {
      const std::uint64_t m2 = std::uint64_t{next_word()} * kAlphabetSize;
      const auto high2 = static_cast<std::uint32_t>(m2 >> 32);
      if (static_cast<std::uint32_t>(low + high2) < low) ++index;
    }
    out.push_back(kTokenAlphabet[index]);
  }
  return out;
}

std::string random_token(std::size_t n) {
  thread_local ThreadWords words;
  return random_token_from(n, [] { return words.next(); });
}

}  // namespace tvm::base
