/*
 * Answers the status menu's display settings through one replaceable shared object, whose default
 * kind looks each value up in the user defaults at the moment of the call.
 */
#include "Tamberlyn/StatusMenu/MenuDisplaySettings.hpp"

#include <mutex>

#include "platform/foundation/UserDefaults.hpp"

namespace tamberlyn {

namespace {

std::mutex sharedMutex;
std::shared_ptr<MenuDisplaySettings> sharedSettings;

std::string stored(const char* key, const char* fallback) {
  // The fallback covers an absent value only; stored text is returned as it is, even if the menu
  // has no such choice.
  return platform::UserDefaults::standard().stringForKey(key).value_or(fallback);
}

}  // namespace

std::shared_ptr<MenuDisplaySettings> MenuDisplaySettings::shared() {
  std::lock_guard lock(sharedMutex);
  // Made on first use and again after setShared(nullptr); the lock keeps two first callers from
  // making one each.
  if (!sharedSettings) sharedSettings = std::make_shared<UserDefaultsMenuDisplaySettings>();
  return sharedSettings;
}

void MenuDisplaySettings::setShared(std::shared_ptr<MenuDisplaySettings> settings) {
  std::lock_guard lock(sharedMutex);
  sharedSettings = std::move(settings);
}

std::string UserDefaultsMenuDisplaySettings::menuDisplayIPAddress() const { return stored("MenuDisplayIPAddress", "ipv4"); }
std::string UserDefaultsMenuDisplaySettings::menuDisplayTraffic() const { return stored("MenuDisplayTraffic", "totals"); }
std::string UserDefaultsMenuDisplaySettings::menuGraphStyle() const { return stored("MenuGraphStyle", "bar"); }
std::string UserDefaultsMenuDisplaySettings::menuBarIcons() const { return stored("MenuBarIcons", "Default"); }

}  // namespace tamberlyn
