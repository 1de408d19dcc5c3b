#include "platform/message_box.h"

#include <unistd.h>

#include <cerrno>

namespace tvm::platform {

BoxAnswer MessageBoxes::ask(const MessageBoxRequest& request) const {
  return backend_ ? backend_(request) : console_message_box(request);
}

BoxAnswer console_message_box(const MessageBoxRequest& request) {
  std::string out;
  out.reserve(request.title.size() + request.text.size() + 16);
  out += request.icon == BoxIcon::kWarning ? "[!] " : "[i] ";
  out += request.title;
  out += '\n';
  out += request.text;
  out += '\n';
  // One write keeps the box together on a shared standard error; a short or
  // failed write loses the box, which then counts like one never answered.
  ssize_t n;
  do {
    n = ::write(STDERR_FILENO, out.data(), out.size());
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(out.size())) return BoxAnswer::kClosed;
  return request.buttons == BoxButtons::kOk ? BoxAnswer::kOk : request.preselected;
}

bool MessageBoxes::show(std::string_view title, std::string_view text, bool ask_yes_no, bool warning) const {
  MessageBoxRequest request;
  request.title = std::string(title);
  request.text = std::string(text);
  request.buttons = ask_yes_no ? BoxButtons::kYesNo : BoxButtons::kOk;
  request.icon = warning ? BoxIcon::kWarning : BoxIcon::kInformation;
  request.preselected = ask_yes_no ? BoxAnswer::kNo : BoxAnswer::kOk;
  const BoxAnswer answer = ask(request);
  return answer == BoxAnswer::kOk || answer == BoxAnswer::kYes;
}

}  // namespace tvm::platform
