/*
 * Settles a single light-or-dark answer from GTK's settings and the value the desktop portal
 * states, and reports it through a callback when it changes. GTK property notices, the portal's
 * change signal, the reply to an asynchronous Read and the portal's name going away all end in
 * update(), which weighs the last portal value against freshly read GTK settings. The name watch
 * starts the Read, so a portal that comes back is asked again. GLib holds the object as a bare
 * pointer in these callbacks, so the destructor has to detach them before the memory goes.
 */
#include "platform/ui/gtk/DesktopAppearance.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstdlib>

namespace platform {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";

}  // namespace

// Works on a reference of its own, so the caller's stays untouched; each pass takes the inner
// value before letting go of the outer one. A Read reply's child <<uint32 1>> takes two passes to
// reach 1, a value that is already a plain uint32 takes none.
std::optional<std::uint32_t> DesktopAppearance::colorSchemeOf(GVariant* value) {
  GVariant* v = g_variant_ref(value);
  while (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(v);
    g_variant_unref(v);
    v = inner;
  }
  std::optional<std::uint32_t> scheme;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) scheme = g_variant_get_uint32(v);
  g_variant_unref(v);
  return scheme;
}

bool DesktopAppearance::prefersDark(std::optional<std::uint32_t> colorScheme, const std::string& gtkThemeName,
                                    bool gtkPrefersDark) {
  if (colorScheme == 1u) return true;
  if (colorScheme == 2u) return false;
  if (gtkPrefersDark) return true;
  // Compares the tail without regard to ASCII case. "Adwaita-dark" has 12 characters and the
  // suffix 5, so it starts at offset 7; the size check keeps a shorter name from giving an offset
  // before the string.
  auto endsWith = [&](const char* suffix) {
    std::string s = suffix;
    if (gtkThemeName.size() < s.size()) return false;
    return g_ascii_strcasecmp(gtkThemeName.c_str() + gtkThemeName.size() - s.size(), s.c_str()) == 0;
  };
  return endsWith("-dark") || endsWith(":dark");
}

DesktopAppearance::DesktopAppearance(std::function<void(bool dark)> changed) : changed_(std::move(changed)) {
  if (GtkSettings* settings = gtk_settings_get_default()) {
    auto onChange = +[](GObject*, GParamSpec*, gpointer self) { static_cast<DesktopAppearance*>(self)->update(); };
    g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(onChange), this);
    g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(onChange), this);
  }
  update();
  // Only an existing session bus, as for the tray.
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) return;
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus_) return;
  // GIO ends the process by default when a shared bus connection closes; losing the bus must not
  // take the program down.
  g_dbus_connection_set_exit_on_close(bus_, FALSE);
  // Subscribed before the name watch can start a Read, so a change made while the Read is under
  // way is still heard.
  subscription_ = g_dbus_connection_signal_subscribe(
      bus_, kPortalName, kSettings, "SettingChanged", kPortalPath, kNamespace, G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params, gpointer data) {
        auto* self = static_cast<DesktopAppearance*>(data);
        if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ssv)"))) return;
        const char* key = nullptr;
        GVariant* value = nullptr;
        g_variant_get(params, "(&s&sv)", nullptr, &key, &value);
        if (std::string(key) == kKey) {
          self->colorScheme_ = colorSchemeOf(value);
          self->update();
        }
        g_variant_unref(value);
      },
      this, nullptr);
  watch_ = g_bus_watch_name_on_connection(bus_, kPortalName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                          &DesktopAppearance::portalAppeared, &DesktopAppearance::portalVanished, this,
                                          nullptr);
}

DesktopAppearance::~DesktopAppearance() {
  if (GtkSettings* settings = gtk_settings_get_default()) g_signal_handlers_disconnect_by_data(settings, this);
  if (cancellable_) {
    // A Read still under way reports back later from the main loop; cancelling makes that callback
    // return before it uses the destroyed object.
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
  }
  if (watch_) g_bus_unwatch_name(watch_);
  if (subscription_) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
  if (bus_) g_object_unref(bus_);
}

void DesktopAppearance::portalAppeared(GDBusConnection*, const char*, const char*, void* self) {
  static_cast<DesktopAppearance*>(self)->readPortal();
}

void DesktopAppearance::portalVanished(GDBusConnection*, const char*, void* data) {
  auto* self = static_cast<DesktopAppearance*>(data);
  self->colorScheme_.reset();
  self->update();
}

void DesktopAppearance::readPortal() {
  if (cancellable_) {
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
  }
  cancellable_ = g_cancellable_new();
  g_dbus_connection_call(
      bus_, kPortalName, kPortalPath, kSettings, "Read", g_variant_new("(ss)", kNamespace, kKey),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, cancellable_,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        // Must come before `data` is used. When a newer Read has cancelled this one, returning
        // here also leaves the value to the newer reply.
        if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
          g_error_free(error);
          return;  // the reader may be gone
        }
        auto* self = static_cast<DesktopAppearance*>(data);
        // A portal without the setting (an old one, or no backend for it) states no preference.
        self->colorScheme_.reset();
        if (reply) {
          GVariant* value = g_variant_get_child_value(reply, 0);
          self->colorScheme_ = colorSchemeOf(value);
          g_variant_unref(value);
          g_variant_unref(reply);
        }
        if (error) g_error_free(error);
        self->update();
      },
      this);
}

void DesktopAppearance::update() {
  gchar* theme = nullptr;
  gboolean preferDark = FALSE;
  if (GtkSettings* settings = gtk_settings_get_default())
    g_object_get(settings, "gtk-theme-name", &theme, "gtk-application-prefer-dark-theme", &preferDark, nullptr);
  // GTK_THEME overrides the theme setting for the whole session's GTK programs.
  const char* forced = std::getenv("GTK_THEME");
  const bool dark = prefersDark(colorScheme_, forced && *forced ? forced : theme ? theme : "", preferDark);
  g_free(theme);
  // dark_ starts out false, so without answered_ a first answer of light would be swallowed.
  if (answered_ && dark == dark_) return;
  answered_ = true;
  // Stored before the callback, so isDark() already agrees inside it and a nested update() with
  // the same answer stops above.
  dark_ = dark;
  changed_(dark);
}

}  // namespace platform
