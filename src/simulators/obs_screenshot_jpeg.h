#pragma once
// The program picture the simulated OBS instance returns for every screenshot
// request: a baseline JPEG (JFIF) of 480 x 270 pixels in three components,
// 6,195 bytes, drawn for this project by scripts/make_obs_screenshot.py.

#include <string_view>

namespace tvm::simulators {

// The JPEG file's bytes; static storage, never changes.
std::string_view obs_screenshot_jpeg();

}  // namespace tvm::simulators
