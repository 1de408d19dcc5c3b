#pragma once
// Error and confirmation boxes. The program has no desktop toolkit wired in
// yet, so the default backend writes the box to standard error and answers at
// once: a headless process must never block waiting for a click nobody can
// give. A windowed backend (or a test fake) is plugged in with
// set_message_box_backend.

#include <functional>
#include <string>
#include <string_view>

namespace tvm::platform {

struct MessageBoxRequest {
  std::string title;
  std::string text;
  bool ask_yes_no = false;  // Yes/No with No preselected; otherwise a single OK
  bool warning = false;     // warning icon; otherwise information
};

// Returns true when the operator pressed OK or Yes.
using MessageBoxBackend = std::function<bool(const MessageBoxRequest&)>;

// Replaces the backend for the whole process; an empty function restores the
// console backend. Returns the backend that was in place.
MessageBoxBackend set_message_box_backend(MessageBoxBackend backend);

// Shows the box through the current backend and blocks until it is closed.
bool show_message_box(const MessageBoxRequest& request);

// An OK box (ask_yes_no false) or a Yes/No box with No preselected; true for
// OK or Yes. Blocks until the box is closed.
bool show_message_box(std::string_view title, std::string_view text, bool ask_yes_no, bool warning);

// The default backend: title and text on standard error; OK counts as pressed,
// a yes/no question as answered with the preselected No.
bool console_message_box(const MessageBoxRequest& request);

}  // namespace tvm::platform
