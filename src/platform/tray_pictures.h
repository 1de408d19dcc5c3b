#pragma once
// The emblem's pictures: 32 x 32 pixels, 8-bit RGBA, row by row from the top.
// The tray ones carry a status disc in the bottom-right corner in the colour
// of the picture; the application's has none (the window's icon).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tvm::platform {

inline constexpr int kPictureSide = 32;
using Picture = std::array<std::uint8_t, static_cast<std::size_t>(kPictureSide) * kPictureSide * 4>;

// "green", "amber" and "red" (compared exactly); any other name is gray.
const Picture& tray_picture(std::string_view colour);

// The emblem without a disc.
const Picture& application_picture();

}  // namespace tvm::platform
