#pragma once
// Error notices and questions to the operator. Without a desktop the boxes
// go to standard error and are answered at once: a headless process must
// never block waiting for a click nobody can give. A mode that started a
// desktop hands its windows the desktop's boxes (platform/desktop.h); tests
// build boxes of their own.

#include <functional>
#include <string>
#include <string_view>
#include <utility>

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

// The way boxes reach the operator. Copies share the backend; a box may be
// asked from any thread.
class MessageBoxes {
 public:
  // The console boxes.
  MessageBoxes() = default;
  // An empty backend is the console.
  explicit MessageBoxes(MessageBoxBackend backend) : backend_(std::move(backend)) {}

  // Shows the box and blocks until it is closed.
  BoxAnswer ask(const MessageBoxRequest& request) const;

  // An OK box (ask_yes_no false) or a Yes/No box with No preselected, with
  // the warning or the information icon; true for OK or Yes. Blocks until
  // the box is closed.
  bool show(std::string_view title, std::string_view text, bool ask_yes_no, bool warning) const;

 private:
  MessageBoxBackend backend_;
};

// The console backend: title and text on standard error; an OK box counts as
// confirmed, a question as answered with its preselected button (a failed
// write as closed).
BoxAnswer console_message_box(const MessageBoxRequest& request);

}  // namespace tvm::platform
