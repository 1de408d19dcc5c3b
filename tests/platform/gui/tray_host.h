/*
 * Stands up a private session bus and a watcher on it that tells the code under test a
 * notification area is present and records each item that registers. The constructor starts the
 * daemon, then a serving thread that owns its own main context and bus connection, and waits for
 * that thread to publish the watcher object and request the watcher's well-known name. Only when
 * both succeed does it point the process's session bus address at the new daemon and mark itself
 * usable. Tests read item properties through separate connections while they keep turning the
 * toolkit's loop.
 */
#pragma once
// A notification-area host for the tray tests: a private session bus
// (dbus-daemon) and a StatusNotifierWatcher on it that says a host is there
// and records the items that register. The watcher runs on a thread and a
// bus connection of its own, so the code under test may call it
// synchronously from the toolkit's thread.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "platform/gui/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tvm::testing {

class FakeTrayHost {
 public:
  FakeTrayHost() {
    address_ = spawn_announcing({"dbus-daemon", "--session", "--nofork", "--print-address=3"}, daemon_);
    // An empty address means no daemon is running: ok_ stays false and the tray tests skip.
    if (address_.empty()) return;

    std::promise<bool> owned;
    std::future<bool> ready = owned.get_future();
    thread_ = std::thread([this, &owned] { serve(owned); });
    // The environment is switched only after the watcher answers, so code under test never finds a
    // bus without a watcher on it.
    if (ready.wait_for(std::chrono::seconds(20)) != std::future_status::ready || !ready.get()) return;
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    ok_ = true;
  }

  ~FakeTrayHost() {
    // The loop runs only when registration succeeded, which is also when ok_ is set; otherwise
    // serve has already returned by itself. Quitting before the join lets the serving thread
    // unwind.
    if (ok_) g_main_loop_quit(loop_);
    if (thread_.joinable()) thread_.join();
    // The code under test keeps the process's session connection, which
    // would end the process when the bus goes away.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_set_exit_on_close(bus, FALSE);
      g_object_unref(bus);
    }
    // daemon_ starts at -1, so a daemon that never started is neither signalled nor waited for.
    if (daemon_ > 0) {
      kill(daemon_, SIGTERM);
      waitpid(daemon_, nullptr, 0);
    }
  }

  FakeTrayHost(const FakeTrayHost&) = delete;
  FakeTrayHost& operator=(const FakeTrayHost&) = delete;

  bool ok() const { return ok_; }

  // The items registered so far: "{sender}{path or service}" as sent.
  std::vector<std::string> items() {
    std::lock_guard lock(mutex_);
    return items_;
  }

  // Reads a property of a registered item (its bus name and object path) on
  // a thread and a connection of its own: the item answers from the
  // toolkit's loop, which the caller keeps turning until the future is ready.
  std::future<std::string> item_property(const std::string& name, const std::string& path,
                                         const std::string& property) {
    // The address is captured by value, so the task does not touch this object. The result is an
    // empty string when the connection fails, when the call gets no reply within five seconds, or
    // when the value is not a string.
    return std::async(std::launch::async, [address = address_, name, path, property] {
      GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      if (bus == nullptr) return std::string();
      GVariant* reply = g_dbus_connection_call_sync(
          bus, name.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
          g_variant_new("(ss)", "org.kde.StatusNotifierItem", property.c_str()), G_VARIANT_TYPE("(v)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      std::string text;
      if (reply != nullptr) {
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) text = g_variant_get_string(value, nullptr);
        g_variant_unref(value);
        g_variant_unref(reply);
      }
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
      return text;
    });
  }

 private:
  static constexpr const char* kXml =
      "<node><interface name='org.kde.StatusNotifierWatcher'>"
      "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
      "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
      "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
      "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
      "<property name='ProtocolVersion' type='i' access='read'/>"
      "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
      "<signal name='StatusNotifierHostRegistered'/>"
      "</interface></node>";

  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto& self = *static_cast<FakeTrayHost*>(data);
    // Registrations are recorded as sender, a space, then the argument sent, which is what the
    // tests split on. Every method, including host registration, is answered with an empty reply.
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* item = nullptr;
      g_variant_get(parameters, "(&s)", &item);
      std::lock_guard lock(self.mutex_);
      self.items_.push_back(std::string(sender) + " " + item);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  // Properties other than the two named ones, including the registered item list, read as an empty
  // string array.
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                          GError**, gpointer) {
    if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
  }

  void serve(std::promise<bool>& owned) {
    GMainContext* context = g_main_context_new();
    // Made the thread default before the connection is created, so the connection's calls are
    // dispatched on this thread's loop and not on the toolkit's.
    g_main_context_push_thread_default(context);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    bool registered = false;
    if (bus != nullptr) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
      // No set handler: every property is read-only.
      static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};
      registered = g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0],
                                                     &vtable, this, nullptr, nullptr) != 0;
      g_dbus_node_info_unref(node);
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 0u), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      // Any reply to the name request counts as success; its result code is not checked.
      registered = registered && reply != nullptr;
      if (reply != nullptr) g_variant_unref(reply);
    }
    // The loop is created before the promise is fulfilled, so by the time the constructor sets
    // ok_, loop_ already exists for the destructor to quit.
    loop_ = g_main_loop_new(context, FALSE);
    owned.set_value(registered);
    if (registered) g_main_loop_run(loop_);
    if (bus != nullptr) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  pid_t daemon_ = -1;
  std::string address_;
  bool ok_ = false;
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;
  std::vector<std::string> items_;
};

}  // namespace tvm::testing

// Skips the current test when the host could not be set up, for example when dbus-daemon cannot be
// started.
#define TVM_REQUIRE_TRAY_HOST(host)                                                                 \
  do {                                                                                              \
    if (!(host).ok()) GTEST_SKIP() << "dbus-daemon indisponível: sem área de notificação de teste"; \
  } while (0)
