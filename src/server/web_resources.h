#pragma once
// The pages and the icon built into the executable (src/server/web/, turned
// into bytes at build time by scripts/embed_resources.cmake): served exactly
// as stored, the same bytes at every request.

#include <string_view>

namespace tvm::server::web {

extern const std::string_view kIndexHtml;  // the dashboard document
extern const std::string_view kLoginHtml;  // the login page
extern const std::string_view kIconPng;    // 256 x 256 RGBA

}  // namespace tvm::server::web
