// The desktop's light or dark preference, followed while the program runs: the settings
// portal's "color-scheme" (org.freedesktop.portal.Settings on the session bus) when it states a
// preference, else GTK's prefer-dark setting or a dark variant of its theme ($GTK_THEME first).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GCancellable GCancellable;
typedef struct _GVariant GVariant;

namespace platform {

class DesktopAppearance {
 public:
  // `changed` runs on the main thread with the new answer whenever it changes; the first answer
  // (from GTK alone) is given before the constructor returns, the portal's when it arrives.
  explicit DesktopAppearance(std::function<void(bool dark)> changed);
  ~DesktopAppearance();
  DesktopAppearance(const DesktopAppearance&) = delete;
  DesktopAppearance& operator=(const DesktopAppearance&) = delete;

  bool isDark() const { return dark_; }

  // The portal's color-scheme (0 no preference, 1 dark, 2 light) decides when it says 1 or 2;
  // otherwise GTK's setting, or a theme named "<name>-dark" or "<name>:dark".
  static bool prefersDark(std::optional<std::uint32_t> colorScheme, const std::string& gtkThemeName,
                          bool gtkPrefersDark);
  // The color-scheme in a value from the portal, in variants as deep as they come (Read wraps
  // it once more than SettingChanged); nothing when it is no unsigned number.
  static std::optional<std::uint32_t> colorSchemeOf(GVariant* value);

 private:
  void readPortal();
  void update();
  static void portalAppeared(GDBusConnection*, const char*, const char*, void*);
  static void portalVanished(GDBusConnection*, const char*, void*);

  std::function<void(bool)> changed_;
  GDBusConnection* bus_ = nullptr;
  unsigned watch_ = 0;
  unsigned subscription_ = 0;
  GCancellable* cancellable_ = nullptr;
  std::optional<std::uint32_t> colorScheme_;
  bool dark_ = false;
  bool answered_ = false;
};

}  // namespace platform
