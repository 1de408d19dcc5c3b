#pragma once
// Which addresses belong to a page's own origin, as the desktop windows (the
// central's dashboard, the agent's configuration) decide where a top-document
// navigation may go: byte for byte after a strict parse, so a look-alike
// address can never pass for the program's own.

#include <string_view>

namespace tvm::net {

// True when `address` has exactly the origin of `base_url`: scheme ("http" or
// "https", exactly), host and port equal (an absent port is the scheme's
// default). An authority with '@', '\', '%' or blanks is unreadable and
// matches nothing.
bool same_origin(std::string_view address, std::string_view base_url);

// True when a top-document navigation to `target` stays in a window showing
// `base_url`: the same origin, or an "about:", "data:" or "blob:" address.
// Anything else, unreadable addresses included, belongs to the default
// browser.
bool stays_in_window(std::string_view target, std::string_view base_url);

}  // namespace tvm::net
