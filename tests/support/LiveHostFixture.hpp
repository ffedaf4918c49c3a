// The live host on a private X server for a whole test suite: Xvfb started and stopped by
// its PID, GTK on its display, and input injected with xdotool.
#pragma once

#include <gtest/gtest.h>

#include <gio/gio.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/RunLoop.hpp"
#include "platform/ui/Application.hpp"
#include "platform/ui/Window.hpp"
#include "platform/ui/gtk/GtkWindowHost.hpp"
#include "tests/support/Child.hpp"
#include "tests/support/XdotoolSupport.hpp"
#include "tests/support/Xvfb.hpp"

namespace platform::testing {

using namespace std::chrono_literals;

using testsupport::Child;

// How the suite starts its programs: with our environment (the display), ended with the test
// process even when it crashes, and given a moment on SIGTERM when they go (Xvfb then removes
// its socket). `kept` stays open in the child for the address it writes.
inline Child::Options programOptions(int kept = -1, bool quiet = false) {
  return {.ourEnvironment = true, .keptDescriptor = kept, .quietErrors = quiet, .deathSignal = SIGKILL, .stopGrace = 1s};
}

// Waits for the child to end by itself, draining the main loop meanwhile: its exit status, or
// -1 when it did not start or end (it is stopped when it goes).
inline int waitDraining(Child& child, std::chrono::milliseconds timeout) {
  if (!child.started()) return -1;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto status = child.waitFor(0ms)) return *status;
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    RunLoop::main().runUntil([] { return false; }, 10ms);
  }
}

// Runs the program to its end from a thread that must not touch the main loop.
inline int runToEnd(const std::vector<std::string>& argv) {
  Child child(programOptions(), argv);
  return child.started() ? child.wait() : -1;
}

// One X server for the whole suite: GTK opens its display once per process.
class LiveHostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto xserver = testsupport::startXvfb();
    if (!xserver.process) {
      skipReason() = xserver.failure;
      return;
    }
    server() = std::move(xserver.process);
    setenv("DISPLAY", xserver.display.c_str(), 1);
    setenv("GTK_CSD", "0", 1);
    setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus to find
    setenv("GTK_IM_MODULE", "gtk-im-context-simple", 1);  // dead keys and Ctrl+Shift+U, no daemon
    // The file chooser's settings, files and volumes without a session bus (none is started).
    setenv("GSETTINGS_BACKEND", "memory", 1);
    setenv("GIO_USE_VFS", "local", 1);
    setenv("GIO_USE_VOLUME_MONITOR", "unix", 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");  // no tray here: status items take the strip
    host() = GtkWindowHost::create();
    if (!host()) skipReason() = "GTK could not open the display";
  }
  static void TearDownTestSuite() {
    Application::shared().setHost(nullptr);
    server().reset();  // stops Xvfb by its PID
  }
  void SetUp() override {
    if (!skipReason().empty()) GTEST_SKIP() << skipReason();
    Application::shared().setHost(host());
  }

  static std::string& skipReason() {
    static std::string reason;
    return reason;
  }
  static std::unique_ptr<Child>& server() {
    static std::unique_ptr<Child> child;
    return child;
  }
  static std::shared_ptr<GtkWindowHost>& host() {
    static std::shared_ptr<GtkWindowHost> h;
    return h;
  }

  bool waitShown(platform::Window& w) {
    return RunLoop::main().runUntil([&] { return host()->isMappedAndDrawn(w); }, 10s);
  }
  int xdotool(const std::vector<std::string>& args) {
    std::string program = findProgram("xdotool");
    if (program.empty()) return -1;
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    Child child(programOptions(), argv);
    return waitDraining(child, 10s);
  }
};

// A session bus of its own: dbus-daemon, stopped by its PID when the object goes; none when it
// does not start or gives no address.
inline std::unique_ptr<Child> startSessionBus(std::string& address) {
  std::string daemon = findProgram("dbus-daemon");
  if (daemon.empty()) return nullptr;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  auto bus = std::make_unique<Child>(
      programOptions(fds[1], true),
      std::vector<std::string>{daemon, "--session", "--nofork", "--nosyslog", "--print-address=" + std::to_string(fds[1])});
  close(fds[1]);
  if (!bus->started()) {
    close(fds[0]);
    return nullptr;
  }
  pollfd p{fds[0], POLLIN, 0};
  char buf[256];
  while (address.find('\n') == std::string::npos && poll(&p, 1, 10000) > 0) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    address.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (address.find('\n') == std::string::npos) return nullptr;
  address.erase(address.find('\n'));
  return bus;
}

// A tray of our own on a private session bus: it owns the watcher's name and writes down what
// registers with it.
struct FakeWatcher {
  GDBusConnection* bus = nullptr;
  unsigned nameId = 0, objectId = 0, newIconId = 0;
  std::vector<std::string> registered;
  std::string sender;
  bool owned = false;
  int newIcons = 0;  // the items' NewIcon signals, after which a tray reads the icon again

  explicit FakeWatcher(const std::string& address) {
    bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!bus) return;
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg name='service' type='s' direction='in'/></method>"
        "</interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const char* sender, const char*, const char*, const char*, GVariant* params,
            GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<FakeWatcher*>(data);
          const char* service = nullptr;
          g_variant_get(params, "(&s)", &service);
          self->registered.push_back(service);
          self->sender = sender;
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr, nullptr, {}};
    objectId = g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this,
                                                 nullptr, nullptr);
    nameId = g_bus_own_name_on_connection(
        bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        +[](GDBusConnection*, const char*, gpointer data) { static_cast<FakeWatcher*>(data)->owned = true; }, nullptr,
        this, nullptr);
    newIconId = g_dbus_connection_signal_subscribe(
        bus, nullptr, "org.kde.StatusNotifierItem", "NewIcon", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*, gpointer data) {
          ++static_cast<FakeWatcher*>(data)->newIcons;
        },
        this, nullptr);
  }
  ~FakeWatcher() {
    if (newIconId) g_dbus_connection_signal_unsubscribe(bus, newIconId);
    if (nameId) g_bus_unown_name(nameId);
    if (objectId) g_dbus_connection_unregister_object(bus, objectId);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
  }
  // Calls the item as a tray does; the reply's error text, empty on success.
  std::string call(const std::string& method, GVariant* args) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, sender.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                                                  method.c_str(), args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                  &error);
    std::string text = error ? error->message : "";
    if (error) g_error_free(error);
    if (reply) g_variant_unref(reply);
    return text;
  }
  GVariant* property(const std::string& name) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, sender.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }
};

// The desktop's settings portal on a private session bus, answering "color-scheme" (0 no
// preference, 1 dark, 2 light) as xdg-desktop-portal does, and announcing changes to it.
struct FakePortal {
  GDBusConnection* bus = nullptr;
  unsigned nameId = 0, objectId = 0;
  std::uint32_t colorScheme = 0;
  bool owned = false;

  FakePortal(const std::string& address, std::uint32_t scheme) : colorScheme(scheme) {
    bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!bus) return;
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.portal.Settings'>"
        "<method name='Read'><arg name='namespace' type='s' direction='in'/>"
        "<arg name='key' type='s' direction='in'/><arg name='value' type='v' direction='out'/></method>"
        "<signal name='SettingChanged'><arg name='namespace' type='s'/><arg name='key' type='s'/>"
        "<arg name='value' type='v'/></signal>"
        "</interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params,
            GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<FakePortal*>(data);
          const char *ns = nullptr, *key = nullptr;
          g_variant_get(params, "(&s&s)", &ns, &key);
          if (std::string(ns) != "org.freedesktop.appearance" || std::string(key) != "color-scheme") {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound",
                                                       "no such setting");
            return;
          }
          // Read wraps the value in a variant of its own.
          g_dbus_method_invocation_return_value(
              invocation, g_variant_new("(v)", g_variant_new_variant(g_variant_new_uint32(self->colorScheme))));
        },
        nullptr, nullptr, {}};
    objectId = g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop", info->interfaces[0], &vtable,
                                                 this, nullptr, nullptr);
    nameId = g_bus_own_name_on_connection(
        bus, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_NONE,
        +[](GDBusConnection*, const char*, gpointer data) { static_cast<FakePortal*>(data)->owned = true; }, nullptr,
        this, nullptr);
  }
  ~FakePortal() {
    if (nameId) g_bus_unown_name(nameId);
    if (objectId) g_dbus_connection_unregister_object(bus, objectId);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
  }
  void change(std::uint32_t scheme) {
    colorScheme = scheme;
    g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
                                  "SettingChanged",
                                  g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme",
                                                g_variant_new_uint32(scheme)),
                                  nullptr);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }
};

}  // namespace platform::testing
