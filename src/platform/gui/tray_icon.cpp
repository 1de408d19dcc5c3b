/*
 * Shows a notification-area icon through Ayatana AppIndicator, but only after the session bus
 * confirms that a StatusNotifierWatcher owner reports a registered host. create writes the first
 * picture as a PNG in options.picture_dir, named from the id and the colour, and points the
 * indicator at that folder by name. set_picture writes each further colour once, remembered in
 * Parts::written, and switches the icon to it. The menu is built once from options.menu, keeping
 * one widget and one handler id per entry in the same order, so every later call addresses an
 * entry by its index in options.menu.
 */
#include "platform/gui/tray_icon.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdlib>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace tvm::platform::gui {

struct TrayIcon::Parts {
  // Owned here for the icon's life: each item's activate handler receives a pointer into
  // options.menu, so that vector must not be resized after create.
  TrayIconOptions options;
  AppIndicator* indicator = nullptr;
  // Sunk at creation so this reference is ours alongside the indicator's; the destructor destroys
  // the menu and then drops this reference.
  GtkWidget* menu = nullptr;
  // One per entry of options.menu (separators too), with the handler of
  // each item that can be chosen (0 for none).
  std::vector<GtkWidget*> items;
  std::vector<gulong> handlers;
  // Picture names already saved; a name found here is not written again, even when different
  // pixels arrive under it.
  std::set<std::string, std::less<>> written;
};

namespace {

// The bus name whose owner, and whose IsStatusNotifierHostRegistered property, decide whether an
// icon can be shown.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// The session bus only when one is already there: asking GLib with no
// address would have it start one for us.
GDBusConnection* existing_session_bus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // With no bus address in the environment, a bus is assumed only when $XDG_RUNTIME_DIR/bus
  // exists; the error_code overload makes an unreadable folder count as no bus instead of
  // throwing.
  if (address == nullptr || *address == '\0') {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') return nullptr;
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec)) return nullptr;
  }
  GError* error = nullptr;
  // Returns a new reference or null; the error text is not needed because null already means no
  // bus, and the caller releases the reference.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (error != nullptr) g_error_free(error);
  return bus;
}

// Makes two blocking calls, each with a 1000 ms timeout: first whether the watcher name has an
// owner, then the watcher's host property. Any failure, timeout or non-boolean answer counts as no
// host.
bool watcher_has_host(GDBusConnection* bus) {
  GError* error = nullptr;
  GVariant* owned =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kWatcherName),
                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error);
  if (owned == nullptr) {
    g_error_free(error);
    return false;
  }
  gboolean has_owner = FALSE;
  g_variant_get(owned, "(b)", &has_owner);
  g_variant_unref(owned);
  if (has_owner == FALSE) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kWatcherName, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error);
  if (reply == nullptr) {
    g_error_free(error);
    return false;
  }
  GVariant* inner = nullptr;
  g_variant_get(reply, "(v)", &inner);
  const bool host = inner != nullptr && g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN) &&
                    g_variant_get_boolean(inner) != FALSE;
  if (inner != nullptr) g_variant_unref(inner);
  g_variant_unref(reply);
  return host;
}

// Maps every character outside a–z to '_'. Example: id "app" with colour "green" gives
// "app-green", and "Red-1" gives "app-_ed__"; two colours that map alike share the picture written
// first.
std::string picture_name(const TrayIcon::Parts& parts, std::string_view colour) {
  std::string name = parts.options.id;
  name += '-';
  // Only the known colours reach here, but a name never carries a path.
  for (char c : colour) name += (c >= 'a' && c <= 'z') ? c : '_';
  return name;
}

// Wraps the picture's bytes without copying them, as 8-bit RGBA kPictureSide pixels square with
// rows kPictureSide*4 bytes apart, and saves name.png in picture_dir. Only a successful save is
// remembered, so a failed write is tried again on the next call.
bool write_picture(TrayIcon::Parts& parts, const std::string& name, const Picture& picture) {
  if (parts.written.count(name) != 0) return true;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(picture.data(), GDK_COLORSPACE_RGB, TRUE, 8, kPictureSide,
                                               kPictureSide, kPictureSide * 4, nullptr, nullptr);
  if (pixbuf == nullptr) return false;
  const std::string file = (parts.options.picture_dir / (name + ".png")).string();
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr) != FALSE;
  if (error != nullptr) g_error_free(error);
  g_object_unref(pixbuf);
  if (saved) parts.written.insert(name);
  return saved;
}

// data is the address of a TrayMenuItem::activate inside options.menu; an empty function is
// skipped.
void on_item(GtkMenuItem*, gpointer data) {
  const auto& activate = *static_cast<std::function<void()>*>(data);
  if (activate) activate();
}

// An empty label makes a separator whatever the kind; a text item is greyed so it cannot be
// chosen; a check item starts with its given mark.
GtkWidget* make_item(const TrayMenuItem& item) {
  if (item.label.empty()) return gtk_separator_menu_item_new();
  switch (item.kind) {
    case TrayItemKind::kText: {
      GtkWidget* widget = gtk_menu_item_new_with_label(item.label.c_str());
      gtk_widget_set_sensitive(widget, FALSE);
      return widget;
    }
    case TrayItemKind::kCheck: {
      GtkWidget* widget = gtk_check_menu_item_new_with_label(item.label.c_str());
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked ? TRUE : FALSE);
      return widget;
    }
    case TrayItemKind::kAction:
      break;
  }
  return gtk_menu_item_new_with_label(item.label.c_str());
}

}  // namespace

// Each call opens and releases its own bus reference, so it costs up to two blocking round trips.
bool tray_host_available() {
  GDBusConnection* bus = existing_session_bus();
  if (bus == nullptr) return false;
  const bool host = watcher_has_host(bus);
  g_object_unref(bus);
  return host;
}

TrayIcon::TrayIcon(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

std::unique_ptr<TrayIcon> TrayIcon::create(TrayIconOptions options, std::string_view colour,
                                           const Picture& picture) {
  if (!tray_host_available()) return nullptr;
  auto parts = std::make_unique<Parts>();
  parts->options = std::move(options);
  std::error_code ec;
  std::filesystem::create_directories(parts->options.picture_dir, ec);
  const std::string first = picture_name(*parts, colour);
  // Also null when the folder cannot be made or the first picture cannot be saved; an already
  // existing folder is not an error.
  if (ec || !write_picture(*parts, first, picture)) return nullptr;

  const std::string dir = parts->options.picture_dir.string();
  // The indicator gets the picture's name, not a path; it resolves because the file was just
  // written as that name plus .png in dir.
  parts->indicator = app_indicator_new_with_path(parts->options.id.c_str(), first.c_str(),
                                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str());
  parts->menu = gtk_menu_new();
  g_object_ref_sink(parts->menu);
  int index = 0;
  for (TrayMenuItem& item : parts->options.menu) {
    GtkWidget* widget = make_item(item);
    gulong handler = 0;
    // Separators and text items keep handler 0, which set_checked tests before blocking.
    if (!item.label.empty() && item.kind != TrayItemKind::kText) {
      handler = g_signal_connect(widget, "activate", G_CALLBACK(on_item), &item.activate);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(parts->menu), widget);
    parts->items.push_back(widget);
    parts->handlers.push_back(handler);
    // The index counts separators too; a secondary_item that matches no entry sets no target.
    if (index == parts->options.secondary_item) {
      app_indicator_set_secondary_activate_target(parts->indicator, widget);
    }
    ++index;
  }
  gtk_widget_show_all(parts->menu);
  app_indicator_set_menu(parts->indicator, GTK_MENU(parts->menu));
  app_indicator_set_status(parts->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::unique_ptr<TrayIcon>(new TrayIcon(std::move(parts)));
}

TrayIcon::~TrayIcon() {
  // Set passive first so the host stops showing the icon before the indicator is released.
  app_indicator_set_status(parts_->indicator, APP_INDICATOR_STATUS_PASSIVE);
  g_object_unref(parts_->indicator);
  gtk_widget_destroy(parts_->menu);
  g_object_unref(parts_->menu);
}

void TrayIcon::set_picture(std::string_view colour, const Picture& picture) {
  const std::string name = picture_name(*parts_, colour);
  // A picture that cannot be saved leaves the current icon in place.
  if (!write_picture(*parts_, name, picture)) return;
  app_indicator_set_icon_full(parts_->indicator, name.c_str(), name.c_str());
}

void TrayIcon::set_tooltip(std::string_view text) {
  const std::string title(text);
  app_indicator_set_title(parts_->indicator, title.c_str());
}

namespace {

// Out-of-range indexes give null, which makes every setter below a no-op and every getter return
// its empty answer.
GtkWidget* item_at(const TrayIcon::Parts& parts, std::size_t index) {
  return index < parts.items.size() ? parts.items[index] : nullptr;
}

}  // namespace

void TrayIcon::set_label(std::size_t index, std::string_view label) {
  GtkWidget* widget = item_at(*parts_, index);
  if (widget == nullptr || GTK_IS_SEPARATOR_MENU_ITEM(widget)) return;
  const std::string text(label);
  // Only a change goes to the desktop: the menu is re-sent over the bus.
  if (this->label(index) != text) gtk_menu_item_set_label(GTK_MENU_ITEM(widget), text.c_str());
}

std::string TrayIcon::label(std::size_t index) const {
  GtkWidget* widget = item_at(*parts_, index);
  // Separators and missing entries read as "", the same as an empty label.
  if (widget == nullptr || GTK_IS_SEPARATOR_MENU_ITEM(widget)) return "";
  const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
  return text != nullptr ? text : "";
}

void TrayIcon::set_checked(std::size_t index, bool checked) {
  GtkWidget* widget = item_at(*parts_, index);
  if (widget == nullptr || !GTK_IS_CHECK_MENU_ITEM(widget)) return;
  // Setting the mark activates the item inside the toolkit: the handler is
  // held back, so only the operator's choice runs it.
  const gulong handler = parts_->handlers[index];
  if (handler != 0) g_signal_handler_block(widget, handler);
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), checked ? TRUE : FALSE);
  if (handler != 0) g_signal_handler_unblock(widget, handler);
}

bool TrayIcon::checked(std::size_t index) const {
  GtkWidget* widget = item_at(*parts_, index);
  return widget != nullptr && GTK_IS_CHECK_MENU_ITEM(widget) &&
         gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget)) != FALSE;
}

// Text items are insensitive and skipped; otherwise the item's handler runs as on a click, and a
// check item's mark flips as it would then.
void TrayIcon::activate(std::size_t index) {
  GtkWidget* widget = item_at(*parts_, index);
  if (widget != nullptr && gtk_widget_is_sensitive(widget) != FALSE)
    gtk_menu_item_activate(GTK_MENU_ITEM(widget));
}

}  // namespace tvm::platform::gui
