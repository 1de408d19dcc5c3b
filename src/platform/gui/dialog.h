#pragma once
// The operator's questions and notices as desktop dialogs.

#include "platform/message_box.h"

namespace tvm::platform::gui {

// Shows the box as a modal dialog on top of every window and waits for the
// answer. On the toolkit's thread it runs at once; from another thread it is
// handed to the running loop and the caller waits; when neither can show it
// the console backend answers. Ending the loop answers it as closed (and
// while the loop ends, no box is shown).
BoxAnswer show_dialog(const MessageBoxRequest& request);

// Makes show_dialog the process's message box backend (the toolkit must have
// started).
void use_dialogs_for_message_boxes();

}  // namespace tvm::platform::gui
