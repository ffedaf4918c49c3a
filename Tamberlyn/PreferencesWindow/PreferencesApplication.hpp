// What the settings window's panes take from the running application, which sets it
// (Tamberlyn/App) when its delegate is installed. Each is asked when it is needed, so what the
// launch makes later is seen; an unset one answers nothing and does nothing. Safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace platform {
class Image;
} // namespace platform

namespace tamberlyn {

class VPNConnectionManager;
class VPNGUIConnection;
class TamberlynMenuIconBundle;

struct PreferencesApplication {
    std::function<std::shared_ptr<VPNConnectionManager>()> manager;
    // The status item's icons after the menu-bar icon set changed.
    std::function<void(std::shared_ptr<TamberlynMenuIconBundle> icons)> setMenuIcons;
    std::function<std::shared_ptr<platform::Image>()> folderIcon;
    std::function<std::shared_ptr<platform::Image>(const VPNGUIConnection& connection)> menuIcon;
    // Shows the details window, as the status menu's "Details…" does.
    std::function<void()> showDetails;
    std::function<void()> refreshDetailsWindow;
    // Imports one file without alerts; false when it was not imported.
    std::function<bool(const std::string& path)> importConnectionFile;
    std::function<void()> importTunnelblickConnections;
    // Starts (on) or stops the once-a-minute idle check.
    std::function<void(bool on)> setIdleDisconnect;
};
void setPreferencesApplication(PreferencesApplication application);
PreferencesApplication preferencesApplication();

} // namespace tamberlyn
