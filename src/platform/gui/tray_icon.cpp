#include "platform/gui/tray_icon.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdlib>
#include <set>
#include <string>
#include <system_error>
#include <utility>

namespace tvm::platform::gui {

struct TrayIcon::Parts {
  TrayIconOptions options;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::set<std::string, std::less<>> written;
};

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// The session bus only when one is already there: asking GLib with no
// address would have it start one for us.
GDBusConnection* existing_session_bus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || *address == '\0') {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') return nullptr;
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec)) return nullptr;
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (error != nullptr) g_error_free(error);
  return bus;
}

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

std::string picture_name(const TrayIcon::Parts& parts, std::string_view colour) {
  std::string name = parts.options.id;
  name += '-';
  // Only the known colours reach here, but a name never carries a path.
  for (char c : colour) name += (c >= 'a' && c <= 'z') ? c : '_';
  return name;
}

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

void on_item(GtkMenuItem*, gpointer data) {
  const auto& activate = *static_cast<std::function<void()>*>(data);
  if (activate) activate();
}

}  // namespace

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
  if (ec || !write_picture(*parts, first, picture)) return nullptr;

  const std::string dir = parts->options.picture_dir.string();
  parts->indicator = app_indicator_new_with_path(parts->options.id.c_str(), first.c_str(),
                                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str());
  parts->menu = gtk_menu_new();
  g_object_ref_sink(parts->menu);
  int index = 0;
  for (TrayMenuItem& item : parts->options.menu) {
    GtkWidget* widget =
        item.label.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.label.c_str());
    if (!item.label.empty()) g_signal_connect(widget, "activate", G_CALLBACK(on_item), &item.activate);
    gtk_menu_shell_append(GTK_MENU_SHELL(parts->menu), widget);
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
  app_indicator_set_status(parts_->indicator, APP_INDICATOR_STATUS_PASSIVE);
  g_object_unref(parts_->indicator);
  gtk_widget_destroy(parts_->menu);
  g_object_unref(parts_->menu);
}

void TrayIcon::set_picture(std::string_view colour, const Picture& picture) {
  const std::string name = picture_name(*parts_, colour);
  if (!write_picture(*parts_, name, picture)) return;
  app_indicator_set_icon_full(parts_->indicator, name.c_str(), name.c_str());
}

void TrayIcon::set_tooltip(std::string_view text) {
  const std::string title(text);
  app_indicator_set_title(parts_->indicator, title.c_str());
}

}  // namespace tvm::platform::gui
