// The settings window: a toolbar of panes above a box that holds the shown pane's view. Made
// once per run by the application delegate; closing only hides it. Main thread only.
#pragma once

#include "platform/ui/Geometry.hpp"
#include "platform/ui/WindowController.hpp"

#include <memory>
#include <string>
#include <vector>

namespace platform {
class Box;
class Toolbar;
class Window;
} // namespace platform

namespace tamberlyn {

class PreferencesConnectionsView;

class PreferencesWindowController : public platform::WindowController {
public:
    static constexpr const char* windowResourceName = "PreferencesWindow";
    static constexpr const char* connectionsItemIdentifier = "connections";

    // The window as the resource makes it: the toolbar, the box and the controller as the
    // delegate of both. Registered under windowResourceName on first construction.
    static std::shared_ptr<platform::Window> makeWindow(platform::WindowController& owner);

    PreferencesWindowController();
    ~PreferencesWindowController() override;

    void showWindow() override;
    void showConnectionsWithSender() { showConnections(true); }
    void showConnections(bool animate);

    std::vector<std::string> toolbarSelectableItemIdentifiers(platform::Toolbar& toolbar) const;
    platform::Size windowWillResize(platform::Window& window, platform::Size proposed);
    bool windowShouldZoom(platform::Window& window, const platform::Rect& frame);
    void updateConnectionsList();
    void windowWillClose() {}

    std::shared_ptr<PreferencesConnectionsView> connectionsView;
    bool allowResize = false;
    int defaultHeight = 0;
    std::shared_ptr<platform::Toolbar> toolbar;
    std::shared_ptr<platform::Box> prefsView;

protected:
    void windowDidLoad() override;
};

} // namespace tamberlyn
