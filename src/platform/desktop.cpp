#include "platform/desktop.h"

#include <optional>

namespace tvm::platform {

MessageBoxes desktop_message_boxes(Desktop& desktop) {
  return MessageBoxes([&desktop](const MessageBoxRequest& request) {
    // The loop has ended (or cannot take the box): the console answers.
    const std::optional<BoxAnswer> answer = desktop.show_dialog(request);
    return answer ? *answer : console_message_box(request);
  });
}

}  // namespace tvm::platform
