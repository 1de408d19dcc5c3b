#pragma once
// Random tokens: pairing keys, agent ids, session and simulator identities.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tvm::base {

// The 57 characters of tokens: no I, O, l, 0 or 1, so a pairing key read aloud
// or copied by hand cannot be mistaken.
inline constexpr std::string_view kTokenAlphabet =
    "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";

// n characters of kTokenAlphabet from the calling thread's strong generator.
std::string random_token(std::size_t n);

// The same drawing from any source of 32-bit words; random_token feeds it the
// thread's generator, tests feed it fixed words.
std::string random_token_from(std::size_t n, const std::function<std::uint32_t()>& next_word);

}  // namespace tvm::base
