#pragma once
// Error notices and questions to the operator. Without a desktop the default
// backend writes the box to standard error and answers at once: a headless
// process must never block waiting for a click nobody can give. The desktop
// backend (platform/gui) or a test fake is plugged in with
// set_message_box_backend.

#include <functional>
#include <string>
#include <string_view>

namespace tvm::platform {

enum class BoxButtons { kOk, kYesNo, kYesNoCancel };
enum class BoxIcon { kInformation, kWarning, kQuestion };
// kClosed: the box was closed without a button (or could not be shown).
enum class BoxAnswer { kOk, kYes, kNo, kCancel, kClosed };

struct MessageBoxRequest {
  std::string title;
  std::string text;
  BoxButtons buttons = BoxButtons::kOk;
  BoxIcon icon = BoxIcon::kInformation;
  BoxAnswer preselected = BoxAnswer::kOk;  // the button Enter presses
};

using MessageBoxBackend = std::function<BoxAnswer(const MessageBoxRequest&)>;

// Replaces the backend for the whole process; an empty function restores the
// console backend. Returns the backend that was in place.
MessageBoxBackend set_message_box_backend(MessageBoxBackend backend);

// Shows the box through the current backend and blocks until it is closed.
BoxAnswer ask(const MessageBoxRequest& request);

// An OK box (ask_yes_no false) or a Yes/No box with No preselected, with the
// warning or the information icon; true for OK or Yes. Blocks until the box
// is closed.
bool show_message_box(std::string_view title, std::string_view text, bool ask_yes_no, bool warning);

// The default backend: title and text on standard error; an OK box counts as
// confirmed, a question as answered with its preselected button (a failed
// write as closed).
BoxAnswer console_message_box(const MessageBoxRequest& request);

}  // namespace tvm::platform
