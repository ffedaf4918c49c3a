// The user settings the status menu reads, read afresh on every use.
#pragma once

#include <memory>
#include <string>

namespace tamberlyn {

class MenuDisplaySettings {
 public:
  virtual ~MenuDisplaySettings() = default;
  // "MenuDisplayIPAddress", default "ipv4".
  virtual std::string menuDisplayIPAddress() const = 0;
  // "MenuDisplayTraffic", default "totals".
  virtual std::string menuDisplayTraffic() const = 0;
  // "MenuGraphStyle", default "bar".
  virtual std::string menuGraphStyle() const = 0;
  // "MenuBarIcons", default "Default".
  virtual std::string menuBarIcons() const = 0;

  // The settings in use: the application's user defaults unless replaced.
  static std::shared_ptr<MenuDisplaySettings> shared();
  // nullptr goes back to the user defaults.
  static void setShared(std::shared_ptr<MenuDisplaySettings> settings);
};

// The settings as stored in the application's user defaults; a missing or non-text value gives
// the default.
class UserDefaultsMenuDisplaySettings final : public MenuDisplaySettings {
 public:
  std::string menuDisplayIPAddress() const override;
  std::string menuDisplayTraffic() const override;
  std::string menuGraphStyle() const override;
  std::string menuBarIcons() const override;
};

}  // namespace tamberlyn
