#include "platform/gui/dialog.h"

#include <gtk/gtk.h>

#include <future>
#include <memory>

#include "platform/gui/toolkit.h"

namespace tvm::platform::gui {
namespace {

// Response identifiers of our own buttons (the labels are Portuguese whatever
// the desktop's language).
enum Response : int { kRespOk = 1, kRespYes, kRespNo, kRespCancel };

int response_of(BoxAnswer answer) {
  switch (answer) {
    case BoxAnswer::kOk:
      return kRespOk;
    case BoxAnswer::kYes:
      return kRespYes;
    case BoxAnswer::kNo:
      return kRespNo;
    case BoxAnswer::kCancel:
      return kRespCancel;
    case BoxAnswer::kClosed:
      break;
  }
  return 0;
}

BoxAnswer answer_of(int response) {
  switch (response) {
    case kRespOk:
      return BoxAnswer::kOk;
    case kRespYes:
      return BoxAnswer::kYes;
    case kRespNo:
      return BoxAnswer::kNo;
    case kRespCancel:
      return BoxAnswer::kCancel;
    default:
      return BoxAnswer::kClosed;
  }
}

GtkMessageType message_type(BoxIcon icon) {
  switch (icon) {
    case BoxIcon::kWarning:
      return GTK_MESSAGE_WARNING;
    case BoxIcon::kQuestion:
      return GTK_MESSAGE_QUESTION;
    case BoxIcon::kInformation:
      break;
  }
  return GTK_MESSAGE_INFO;
}

BoxAnswer run_dialog(const MessageBoxRequest& request) {
  // The program is ending: nobody is asked any more.
  if (loop_ending()) return BoxAnswer::kClosed;
  // "%s" keeps the text from being read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, message_type(request.icon),
                                             GTK_BUTTONS_NONE, "%s", request.text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
  switch (request.buttons) {
    case BoxButtons::kOk:
      gtk_dialog_add_button(GTK_DIALOG(dialog), "OK", kRespOk);
      break;
    case BoxButtons::kYesNoCancel:
      gtk_dialog_add_button(GTK_DIALOG(dialog), "Cancelar", kRespCancel);
      [[fallthrough]];
    case BoxButtons::kYesNo:
      gtk_dialog_add_button(GTK_DIALOG(dialog), "Não", kRespNo);
      gtk_dialog_add_button(GTK_DIALOG(dialog), "Sim", kRespYes);
      break;
  }
  const int preselected = response_of(request.preselected);
  if (preselected != 0) {
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), preselected);
    if (GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), preselected)) {
      gtk_widget_grab_focus(button);
    }
  }
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_present(GTK_WINDOW(dialog));
  // Ending the loop answers the box as closed, as the window's close button
  // would.
  int response = 0;
  {
    const ModalWait wait([dialog] { gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT); });
    response = gtk_dialog_run(GTK_DIALOG(dialog));
  }
  gtk_widget_destroy(dialog);
  return answer_of(response);
}

}  // namespace

std::optional<BoxAnswer> show_dialog(const MessageBoxRequest& request) {
  if (on_toolkit_thread()) return run_dialog(request);
  auto answer = std::make_shared<std::promise<BoxAnswer>>();
  std::future<BoxAnswer> result = answer->get_future();
  const bool queued = loop_poster()->post([answer, request] { answer->set_value(run_dialog(request)); });
  if (!queued) return std::nullopt;
  // A loop that ends before showing the box drops the work and with it the
  // promise: the wait then ends with a broken promise, counted as closed.
  try {
    return result.get();
  } catch (const std::future_error&) {
    return BoxAnswer::kClosed;
  }
}

}  // namespace tvm::platform::gui
