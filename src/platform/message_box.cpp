#include "platform/message_box.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace tvm::platform {
namespace {

std::mutex g_backend_mutex;
MessageBoxBackend g_backend;  // empty: console backend

}  // namespace

MessageBoxBackend set_message_box_backend(MessageBoxBackend backend) {
  std::lock_guard lock(g_backend_mutex);
  std::swap(g_backend, backend);
  return backend;
}

bool show_message_box(const MessageBoxRequest& request) {
  MessageBoxBackend backend;
  {
    std::lock_guard lock(g_backend_mutex);
    backend = g_backend;
  }
  // The box blocks its caller; the backend is called without the lock so that
  // another thread may show its own box meanwhile.
  return backend ? backend(request) : console_message_box(request);
}

bool console_message_box(const MessageBoxRequest& request) {
  std::string out;
  out.reserve(request.title.size() + request.text.size() + 16);
  out += request.warning ? "[!] " : "[i] ";
  out += request.title;
  out += '\n';
  out += request.text;
  out += '\n';
  // One write keeps the box together on a shared standard error; a short or
  // failed write loses the box, which then counts like one never confirmed.
  ssize_t n;
  do {
    n = ::write(STDERR_FILENO, out.data(), out.size());
  } while (n < 0 && errno == EINTR);
  const bool shown = n == static_cast<ssize_t>(out.size());
  return shown && !request.ask_yes_no;
}

bool show_message_box(std::string_view title, std::string_view text, bool ask_yes_no, bool warning) {
  return show_message_box(MessageBoxRequest{std::string(title), std::string(text), ask_yes_no, warning});
}

}  // namespace tvm::platform
