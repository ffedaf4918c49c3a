// Status items in the desktop's tray through the StatusNotifierItem D-Bus protocol: each item is
// an object on the session bus that the tray's watcher is told about; the icon is the item's
// button drawn by us in the system appearance, with the item's icon name beside it for trays
// that draw theme icons in their own colours, and Activate, SecondaryActivate and ContextMenu
// become clicks on it.
// Without a session bus or a watcher nothing is registered and isRegistered() is false.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/ui/Geometry.hpp"

typedef struct _GDBusConnection GDBusConnection;

namespace platform {

class StatusItem;

class StatusNotifierItem {
 public:
  // `availabilityChanged` runs when the watcher comes or goes or a registration completes.
  explicit StatusNotifierItem(std::function<void()> availabilityChanged);
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  void addItem(StatusItem& item);
  void itemChanged(StatusItem& item);
  void removeItem(StatusItem& item);
  // Sends a new icon for items whose button changed since the last one.
  void refreshIcons();

  bool isRegistered() const;

  // An item's icon as the protocol carries it: width, height and ARGB32 pixels in network
  // byte order, not premultiplied.
  struct Pixmap {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> argb;
  };
  static std::vector<Pixmap> iconPixmaps(StatusItem& item);
  // What a click reported at a root-window point (y down) does: the item's window moves under
  // the point and gets a press and a release in its middle.
  static void clickAt(StatusItem& item, Point rootPoint);

  struct Entry;

 private:
  void registerEntry(Entry& e);
  static void watcherAppeared(GDBusConnection*, const char*, const char*, void*);
  static void watcherVanished(GDBusConnection*, const char*, void*);

  std::function<void()> changed_;
  GDBusConnection* bus_ = nullptr;
  unsigned watch_ = 0;
  bool watcherPresent_ = false;
  int nextNumber_ = 1;
  std::vector<std::unique_ptr<Entry>> entries_;
};

}  // namespace platform
