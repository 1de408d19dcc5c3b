/*
 * Builds a GTK top-level window holding one WebKit web view and routes every decision to the
 * functions in WebWindowOptions. All signal handlers share the heap-held Parts through one raw
 * pointer, and the destructor disconnects them before destroying the window. Navigation is steered
 * in two steps: decide-policy notes each requested address with whether a user gesture started it,
 * then refuses the top document's response when options.stays rejects it. The resulting load
 * failure hands the address to on_outside_address only if the remembered request was the
 * operator's. Scripts are evaluated asynchronously under a cancellable that the destructor
 * cancels.
 */
#include "platform/gui/web_window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <string>
#include <utility>

#include "platform/spawn_setup.h"

namespace tvm::platform::gui {

struct WebWindow::Parts {
  WebWindowOptions options;
  // Owned; destroying it also destroys the web view, which is held only by the window as its
  // child.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Created here and also held by the view; the destructor drops this reference.
  WebKitUserContentManager* content = nullptr;
  // Cancelled by the destructor, so evaluations still running finish as cancelled and their done
  // is not called.
  GCancellable* cancel = nullptr;
  // Follows each request at once and is then corrected by the window-state events.
  bool fullscreen = false;
  // Set at the first finished load; decides whether a dead page process is reported as unusable or
  // simply reloaded.
  bool loaded_once = false;
  // Set by request_attention and cleared on the next focus-in.
  bool urgent = false;
  // The latest navigations asked for, with whether the operator's own
  // click or key started them.
  std::deque<std::pair<std::string, bool>> recent;
};

namespace {

using Parts = WebWindow::Parts;

// "" while the view has no address yet.
std::string uri_of(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri != nullptr ? uri : "";
}

// Bounds recent: the 65th request pushes out the oldest, so an address noted long ago counts as
// not the operator's.
constexpr std::size_t kRecentNavigations = 64;

void remember(Parts& parts, std::string target, bool gesture) {
  parts.recent.emplace_back(std::move(target), gesture);
  if (parts.recent.size() > kRecentNavigations) parts.recent.pop_front();
}

// Searches newest first, so the latest request for the same address decides; an address not found
// counts as not the operator's.
bool started_by_operator(const Parts& parts, std::string_view target) {
  for (auto it = parts.recent.rbegin(); it != parts.recent.rend(); ++it) {
    if (it->first == target) return it->second;
  }
  return false;
}

// Only what the operator asked for reaches the browser: a script (a frame
// of a preview page included) moving the top document away on its own is
// simply refused, so no page can open the operator's browser.
void outside(Parts& parts, std::string_view address, bool by_operator) {
  // Without a callback, or without a gesture, the address is dropped and nothing opens.
  if (by_operator && parts.options.on_outside_address) parts.options.on_outside_address(address);
}

// With no stays function set, every top document is treated as leaving the window, so all of them
// are refused at their response.
bool stays(const Parts& parts, const char* target) {
  return target != nullptr && parts.options.stays && parts.options.stays(target);
}

// WebKitGTK asks the navigation policy of every frame alike, without telling
// which frame: previews load outside pages in frames, so navigations are only
// noted here and the top document is held back where it can be told apart,
// at its response. A refused response ends the load with a failure, handled
// below.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto& parts = *static_cast<Parts*>(data);
  // A request for a new window is never followed inside; it goes outside only when a gesture
  // started it.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    webkit_policy_decision_ignore(decision);
    if (target != nullptr) outside(parts, target, webkit_navigation_action_is_user_gesture(action) != FALSE);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Only noted; returning FALSE keeps WebKit's default answer, so the load goes on to its
    // response, where the top document is checked.
    if (target != nullptr) remember(parts, target, webkit_navigation_action_is_user_gesture(action) != FALSE);
    return FALSE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    // Frames and subresources pass unchecked; only the top document's own response is judged.
    if (webkit_response_policy_decision_is_main_frame_main_resource(response) == FALSE) return FALSE;
    const char* target = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    if (stays(parts, target)) return FALSE;
    // Ignoring ends the load with a failure, which on_load_failed then hands outside.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// Failures of the top document: one that leaves the window (refused above,
// an unknown scheme, an unreachable outside host) goes to the browser and the
// page stays as it was; one of our own address shows the web view's error
// page.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError*, gpointer data) {
  auto& parts = *static_cast<Parts*>(data);
  // Our own address: FALSE lets the web view show its error page.
  if (stays(parts, failing_uri)) return FALSE;
  // Example: a clicked link to an outside address is noted with gesture true, its response is
  // refused, and here it goes to on_outside_address; a script setting location to it was noted
  // false, so nothing opens and TRUE keeps the page as it was.
  if (failing_uri != nullptr) outside(parts, failing_uri, started_by_operator(parts, failing_uri));
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto& parts = *static_cast<Parts*>(data);
  // Only finished loads count, and the address reported is what the view shows then, after any
  // redirect.
  if (event != WEBKIT_LOAD_FINISHED) return;
  parts.loaded_once = true;
  if (parts.options.on_page_loaded) parts.options.on_page_loaded(uri_of(view));
}

// A page's own window.open and target=_blank links: the browser, never a
// second window of ours.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto& parts = *static_cast<Parts*>(data);
  const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (target != nullptr) outside(parts, target, webkit_navigation_action_is_user_gesture(action) != FALSE);
  // Returning null tells WebKit no view was made, so nothing opens inside.
  return nullptr;
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto& parts = *static_cast<Parts*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // Only string messages are passed on; any other value, or a missing callback, drops the message.
  if (value == nullptr || jsc_value_is_string(value) == FALSE || !parts.options.on_page_message) return;
  gchar* text = jsc_value_to_string(value);
  // The page given is the view's address when the message arrives.
  const std::string page = uri_of(parts.view);
  parts.options.on_page_message(text != nullptr ? text : "", page);
  g_free(text);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto& parts = *static_cast<Parts*>(data);
  if (parts.options.on_close_request) parts.options.on_close_request();
  return TRUE;  // the caller hides or ends; the toolkit never destroys it
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto& parts = *static_cast<Parts*>(data);
  // Replaces the guess made by toggle_fullscreen with the window's actual state.
  parts.fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  return FALSE;
}

gboolean on_focus_in(GtkWidget* window, GdkEvent*, gpointer data) {
  auto& parts = *static_cast<Parts*>(data);
  parts.urgent = false;
  gtk_window_set_urgency_hint(GTK_WINDOW(window), FALSE);
  return FALSE;
}

void on_web_process_gone(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto& parts = *static_cast<Parts*>(data);
  // A death before any page finished loading is reported once, with the memory-limit reason told
  // apart from the others, and not reloaded, so a page that cannot start is not retried endlessly.
  if (!parts.loaded_once) {
    if (parts.options.on_unusable) {
      parts.options.on_unusable(reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                                    ? "memória esgotada"
                                    : "o processo da página terminou");
    }
    return;
  }
  // The page's process died under a page that had been shown: start it anew.
  webkit_web_view_reload(view);
}

// Null keeps the toolkit's default icon; the picture uses the same RGBA layout as the tray's, and
// the window keeps its own reference, so the local one is dropped.
void set_icon(GtkWindow* window, const Picture* picture) {
  if (picture == nullptr) return;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(picture->data(), GDK_COLORSPACE_RGB, TRUE, 8, kPictureSide,
                                               kPictureSide, kPictureSide * 4, nullptr, nullptr);
  if (pixbuf == nullptr) return;
  gtk_window_set_icon(window, pixbuf);
  g_object_unref(pixbuf);
}

// Website data and cache live under profile/data and profile/cache, so each profile folder keeps
// its own cookies and storage; the context keeps the manager alive.
WebKitWebContext* make_context(const std::filesystem::path& profile) {
  const std::string data = (profile / "data").string();
  const std::string cache = (profile / "cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  return context;
}

}  // namespace

WebWindow::WebWindow(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

std::unique_ptr<WebWindow> WebWindow::open(WebWindowOptions options) {
  // The web view's processes are started by the toolkit, not by our
  // launcher: nothing of ours (sockets, database, log) may pass to them.
  close_on_exec_from();
  auto parts = std::make_unique<Parts>();
  parts->options = std::move(options);
  // This raw pointer is what every handler receives; it stays valid after parts is moved into the
  // WebWindow because the heap object itself does not move.
  Parts* p = parts.get();
  const WebWindowOptions& o = p->options;

  p->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(p->window);
  gtk_window_set_title(window, o.title.c_str());
  gtk_window_set_default_size(window, o.width, o.height);
  // Zeroed so only the minimum size, selected by the hint mask, is used.
  GdkGeometry hints{};
  hints.min_width = o.min_width;
  hints.min_height = o.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  set_icon(window, o.icon);

  p->content = webkit_user_content_manager_new();
  if (!o.bridge_script.empty()) {
    WebKitUserScript* script =
        webkit_user_script_new(o.bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(p->content, script);
    webkit_user_script_unref(script);
  }
  if (!o.message_handler.empty()) {
    webkit_user_content_manager_register_script_message_handler(p->content, o.message_handler.c_str());
    const std::string signal = "script-message-received::" + o.message_handler;
    // The detailed signal name delivers only messages sent to this handler's name.
    g_signal_connect(p->content, signal.c_str(), G_CALLBACK(on_message), p);
  }

  WebKitWebContext* context = make_context(o.profile_dir);
  WebKitSettings* settings = webkit_settings_new();
  // The dashboard's alarms sound without a click first.
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  WebKitWebsitePolicies* policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  // The view keeps its own references to context, settings and policies, so the local ones are
  // released right after.
  p->view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                   p->content, "settings", settings, "website-policies", policies, nullptr));
  g_object_unref(policies);
  g_object_unref(settings);
  g_object_unref(context);

  // Every handler carries p; the destructor disconnects them all by this data.
  g_signal_connect(p->view, "decide-policy", G_CALLBACK(on_decide_policy), p);
  g_signal_connect(p->view, "load-failed", G_CALLBACK(on_load_failed), p);
  g_signal_connect(p->view, "load-changed", G_CALLBACK(on_load_changed), p);
  g_signal_connect(p->view, "create", G_CALLBACK(on_create), p);
  g_signal_connect(p->view, "web-process-terminated", G_CALLBACK(on_web_process_gone), p);
  g_signal_connect(p->window, "delete-event", G_CALLBACK(on_delete), p);
  g_signal_connect(p->window, "window-state-event", G_CALLBACK(on_window_state), p);
  g_signal_connect(p->window, "focus-in-event", G_CALLBACK(on_focus_in), p);

  p->cancel = g_cancellable_new();
  gtk_container_add(GTK_CONTAINER(p->window), GTK_WIDGET(p->view));
  if (o.maximized) gtk_window_maximize(window);
  gtk_widget_show_all(p->window);
  // The window is shown first; loading starts afterwards and reports through the handlers above.
  webkit_web_view_load_uri(p->view, o.url.c_str());
  return std::unique_ptr<WebWindow>(new WebWindow(std::move(parts)));
}

WebWindow::~WebWindow() {
  // Cancel first so pending evaluations end as cancelled, then disconnect so no handler reaches
  // Parts while the window is torn down.
  g_cancellable_cancel(parts_->cancel);
  g_signal_handlers_disconnect_by_data(parts_->content, parts_.get());
  g_signal_handlers_disconnect_by_data(parts_->view, parts_.get());
  g_signal_handlers_disconnect_by_data(parts_->window, parts_.get());
  gtk_widget_destroy(parts_->window);
  g_object_unref(parts_->content);
  g_object_unref(parts_->cancel);
}

void WebWindow::hide() {
  gtk_widget_hide(parts_->window);
}

bool WebWindow::visible() const {
  return gtk_widget_get_visible(parts_->window) != FALSE;
}

// Shows a hidden window, restores a minimised one, then raises and focuses it.
void WebWindow::show_and_focus() {
  GtkWindow* window = GTK_WINDOW(parts_->window);
  gtk_widget_show(parts_->window);
  gtk_window_deiconify(window);
  gtk_window_present_with_time(window, GDK_CURRENT_TIME);
}

void WebWindow::toggle_fullscreen() {
  GtkWindow* window = GTK_WINDOW(parts_->window);
  if (parts_->fullscreen) {
    gtk_window_unfullscreen(window);
  } else {
    gtk_window_fullscreen(window);
  }
  // The state event confirms it later; until then the request stands, so a
  // second toggle before it arrives undoes the first.
  parts_->fullscreen = !parts_->fullscreen;
}

bool WebWindow::fullscreen() const {
  return parts_->fullscreen;
}

void WebWindow::reload() {
  webkit_web_view_reload(parts_->view);
}

// Returns early only when the window is active, not minimised and visible; otherwise the flag and
// the urgency hint stay until the next focus-in.
void WebWindow::request_attention() {
  GtkWindow* window = GTK_WINDOW(parts_->window);
  GdkWindow* native = gtk_widget_get_window(parts_->window);
  const bool iconified =
      native != nullptr && (gdk_window_get_state(native) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  if (gtk_window_is_active(window) != FALSE && !iconified && visible()) return;
  parts_->urgent = true;
  gtk_window_set_urgency_hint(window, TRUE);
}

bool WebWindow::wants_attention() const {
  return parts_->urgent;
}

std::string WebWindow::current_uri() const {
  return uri_of(parts_->view);
}

// The view then reports the process as ended, and on_web_process_gone either reports the window
// unusable or reloads, depending on loaded_once.
void WebWindow::end_page_process() {
  webkit_web_view_terminate_web_process(parts_->view);
}

namespace {

// Takes back ownership of the heap function, so it is freed on every path. Errors other than
// cancellation still call done, with "" for a script that threw; a value is converted with the
// script engine's string conversion.
void evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::function<void(std::string)>> done(
      static_cast<std::function<void(std::string)>*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  std::string text;
  if (value != nullptr) {
    gchar* s = jsc_value_to_string(value);
    if (s != nullptr) text = s;
    g_free(s);
    g_object_unref(value);
  }
  if (error != nullptr) {
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) != FALSE;
    g_error_free(error);
    if (cancelled) return;  // the window is gone
  }
  (*done)(std::move(text));
}

}  // namespace

void WebWindow::evaluate(const std::string& script, std::function<void(std::string)> done) {
  // The length is passed explicitly; done is moved to the heap and freed by evaluated.
  webkit_web_view_evaluate_javascript(parts_->view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, parts_->cancel, evaluated,
                                      new std::function<void(std::string)>(std::move(done)));
}

}  // namespace tvm::platform::gui
