#pragma once
// The operator's questions and notices as desktop dialogs.

#include <optional>

#include "platform/message_box.h"

namespace tvm::platform::gui {

// Shows the box as a modal dialog on top of every window and waits for the
// answer. On the toolkit's thread it runs at once; from another thread it is
// handed to the running loop and the caller waits; nothing when neither can
// show it (the caller's boxes then use the console). Ending the loop answers
// it as closed (and while the loop ends, no box is shown).
std::optional<BoxAnswer> show_dialog(const MessageBoxRequest& request);

}  // namespace tvm::platform::gui
