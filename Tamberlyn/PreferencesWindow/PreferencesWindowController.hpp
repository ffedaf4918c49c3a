// The settings window: a toolbar of panes above a box that holds the shown pane's view. Made
// once per run by the application delegate; closing only hides it. Main thread only.
#pragma once

#include "platform/ui/Geometry.hpp"
#include "platform/ui/WindowController.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {
class Box;
class View;
class Toolbar;
class Window;
} // namespace platform

namespace tamberlyn {

class PreferencesConnectionsView;
class PreferencesGeneralView;
class PreferencesAppearanceView;
class PreferencesAdvancedView;
class PreferencesAboutView;

class PreferencesWindowController : public platform::WindowController {
public:
    static constexpr const char* windowResourceName = "PreferencesWindow";
    static constexpr const char* connectionsItemIdentifier = "connections";
    static constexpr const char* generalItemIdentifier = "general";
    static constexpr const char* appearanceItemIdentifier = "appearance";
    static constexpr const char* advancedItemIdentifier = "advanced";
    static constexpr const char* aboutItemIdentifier = "about";
    // The heights of the panes that do not take the window's own.
    static constexpr int generalHeight = 400;
    static constexpr int appearanceHeight = 360;
    static constexpr int advancedHeight = 450;

    // The window as the resource makes it: the toolbar, the box and the controller as the
    // delegate of both. Registered under windowResourceName on first construction.
    static std::shared_ptr<platform::Window> makeWindow(platform::WindowController& owner);

    PreferencesWindowController();
    ~PreferencesWindowController() override;

    void showWindow() override;
    void showConnectionsWithSender() { showConnections(true); }
    void showConnections(bool animate);
    void showGeneralWithSender();
    void showAppearanceWithSender();
    void showAdvancedWithSender();
    void showAboutWithSender();

    std::vector<std::string> toolbarSelectableItemIdentifiers(platform::Toolbar& toolbar) const;
    platform::Size windowWillResize(platform::Window& window, platform::Size proposed);
    bool windowShouldZoom(platform::Window& window, const platform::Rect& frame);
    void updateConnectionsList();
    void windowWillClose() {}

    std::shared_ptr<PreferencesConnectionsView> connectionsView;
    std::shared_ptr<PreferencesGeneralView> generalView;
    std::shared_ptr<PreferencesAppearanceView> appearanceView;
    std::shared_ptr<PreferencesAdvancedView> advancedView;
    std::shared_ptr<PreferencesAboutView> aboutView;
    bool allowResize = false;
    int defaultHeight = 0;
    std::shared_ptr<platform::Toolbar> toolbar;
    std::shared_ptr<platform::Box> prefsView;

protected:
    void windowDidLoad() override;

private:
    enum class SelectedItem { first, last, clicked };
    // What every pane switch does once the pane exists: its view in the box, the toolbar's
    // selection, the resize rule and the frame at the pane's height, top edge kept.
    void showPane(const std::shared_ptr<platform::View>& view, SelectedItem selected, const std::function<void()>& refresh,
                  bool resizable, int height, bool animate);
};

} // namespace tamberlyn
