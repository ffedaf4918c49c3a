/*
 * Builds the settings window in code and shows the connections pane in it. makeWindow is
 * registered as the factory for the window's resource name; it creates the toolbar and the box,
 * ties their callbacks to the controller and stores both in it. windowDidLoad then records the
 * window's height and shows the pane for the first time, and each later showConnections returns
 * the window to that height. The pane's view is created on first use and kept, so showing it again
 * only reloads its list.
 */
#include "Tamberlyn/App/PreferencesWindowController.hpp"

#include "Tamberlyn/App/PreferencesConnectionsView.hpp"
#include "platform/foundation/LocalizedString.hpp"
#include "platform/ui/Application.hpp"
#include "platform/ui/Box.hpp"
#include "platform/ui/Image.hpp"
#include "platform/ui/Toolbar.hpp"
#include "platform/ui/View.hpp"
#include "platform/ui/Window.hpp"

#include <cmath>

namespace tamberlyn {

using platform::localizedString;

namespace {

constexpr double kWidth = 720;
constexpr double kContentHeight = 430;

} // namespace

// The owner must be a PreferencesWindowController, since the cast is unchecked, and must already
// be held by a shared_ptr, because shared_from_this throws otherwise. For that reason the
// constructor only registers this function and does not call it.
std::shared_ptr<platform::Window> PreferencesWindowController::makeWindow(platform::WindowController& owner)
{
    auto& self = static_cast<PreferencesWindowController&>(owner);
    const unsigned mask = platform::WindowStyleMask::titled | platform::WindowStyleMask::closable
                          | platform::WindowStyleMask::miniaturizable | platform::WindowStyleMask::resizable;
    auto window = std::make_shared<platform::Window>(platform::Rect{{200, 200}, {kWidth, kContentHeight}}, mask);
    // Closing must leave the window object alive, as showWindow brings the same one back.
    window->setReleasedWhenClosed(false);
    window->setContentMinSize({kWidth, 300});

    auto bar = std::make_shared<platform::Toolbar>("PreferencesToolbar");
    auto connections = std::make_shared<platform::ToolbarItem>(connectionsItemIdentifier);
    connections->setLabel(localizedString("Connections"));
    connections->setImage(platform::Image::systemImageNamed("NSNetwork"));
    // The callbacks hold the controller weakly. It owns the toolbar, the toolbar owns the item and
    // the item owns its action, so a strong pointer here would be a cycle that keeps them all
    // alive.
    std::weak_ptr<platform::WindowController> weak = owner.shared_from_this();
    connections->setAction([weak](platform::ToolbarItem&) {
        if (auto held = std::static_pointer_cast<PreferencesWindowController>(weak.lock()))
            held->showConnectionsWithSender();
    });
    bar->addItem(connections);
    bar->delegate().selectableItemIdentifiers = [weak](platform::Toolbar& toolbar) {
        auto held = std::static_pointer_cast<PreferencesWindowController>(weak.lock());
        return held ? held->toolbarSelectableItemIdentifiers(toolbar) : std::vector<std::string>{};
    };
    window->setToolbar(bar);

    // The toolbar takes the top of the content view.
    auto box = std::make_shared<platform::Box>(platform::Rect{{0, 0}, {kWidth, kContentHeight - platform::Toolbar::height}});
    box->setBoxType(platform::BoxType::custom);
    box->setBorderWidth(0);
    box->setTransparent(true);
    box->setContentViewMargins({0, 0});
    box->setAutoresizingMask(platform::Autoresizing::widthSizable | platform::Autoresizing::heightSizable);
    window->contentView()->addSubview(box);

    auto& delegate = window->delegate();
    // Once the controller is gone, a resize is let through as proposed, while the zoom callback
    // below answers false.
    delegate.windowWillResize = [weak](platform::Window& w, platform::Size proposed) {
        auto held = std::static_pointer_cast<PreferencesWindowController>(weak.lock());
        return held ? held->windowWillResize(w, proposed) : proposed;
    };
    delegate.windowShouldZoom = [weak](platform::Window& w, const platform::Rect& frame) {
        auto held = std::static_pointer_cast<PreferencesWindowController>(weak.lock());
        return held && held->windowShouldZoom(w, frame);
    };
    delegate.windowWillClose = [weak](platform::Window&) {
        if (auto held = std::static_pointer_cast<PreferencesWindowController>(weak.lock())) held->windowWillClose();
    };

    self.toolbar = bar;
    self.prefsView = box;
    return window;
}

PreferencesWindowController::PreferencesWindowController() : platform::WindowController(windowResourceName)
{
    // The registration goes by name and outlives a controller, so a second controller finds it
    // already made. The factory receives its owner as an argument and therefore serves either one.
    if (!hasWindowResource(windowResourceName)) registerWindowResource(windowResourceName, makeWindow);
}

PreferencesWindowController::~PreferencesWindowController() = default;

void PreferencesWindowController::windowDidLoad()
{
    const auto& w = window();
    if (w) w->setTitle(localizedString("Settings"));
    // This must be read before showConnections, which sets the window to this height; with the
    // initial 0 the window would collapse.
    if (w) defaultHeight = static_cast<int>(w->frame().height());
    showConnections(true);
    if (w) w->setToolbarStyle(platform::WindowToolbarStyle::preference);
    if (toolbar) {
        // Counts down because a removal shifts the items behind it. With spaces at 1 and 2,
        // counting up would remove 1, move the other space into its place and step past it.
        for (int i = static_cast<int>(toolbar->items().size()) - 1; i >= 0; --i)
            if (toolbar->items()[static_cast<std::size_t>(i)]->isSpace()) toolbar->removeItemAtIndex(i);
    }
}

void PreferencesWindowController::showWindow()
{
    platform::WindowController::showWindow();
    platform::Application::shared().activateIgnoringOtherApps(true);
    if (const auto& w = window()) w->makeKeyAndOrderFront();
}

void PreferencesWindowController::showConnections(bool animate)
{
    const auto& w = window();
    // The pane needs the window, so it is created only once there is one; without it the box is
    // given an empty content view.
    if (!connectionsView && w) connectionsView = std::make_shared<PreferencesConnectionsView>(w);
    if (prefsView) prefsView->setContentView(connectionsView ? connectionsView->view : nullptr);
    if (toolbar) {
        const auto& items = toolbar->items();
        // Selects the first item, which is the connections one, since makeWindow adds no other. An
        // empty toolbar gets an empty identifier.
        toolbar->setSelectedItemIdentifier(items.empty() ? std::string() : items.front()->identifier());
    }
    if (connectionsView) connectionsView->reloadConnectionList();
    if (w) w->setShowsResizeIndicator(true);
    allowResize = true;
    if (w) {
        const platform::Rect f = w->frame();
        const double height = defaultHeight;
        // The origin moves by the height difference, so y plus height stays the same. A frame at y
        // 200 and 500 high, going back to 430, moves to y 270, and both end at 700. The width the
        // user chose is kept.
        w->setFrame({{f.x(), f.y() - (height - f.height())}, {f.width(), height}}, true, animate);
    }
}

std::vector<std::string> PreferencesWindowController::toolbarSelectableItemIdentifiers(platform::Toolbar& bar) const
{
    std::vector<std::string> out;
    for (const auto& item : bar.items()) out.push_back(item->identifier());
    return out;
}

platform::Size PreferencesWindowController::windowWillResize(platform::Window& w, platform::Size proposed)
{
    // Until showConnections has run once, answering with the current size holds the window as it
    // is.
    return allowResize ? proposed : w.frame().size;
}

bool PreferencesWindowController::windowShouldZoom(platform::Window& w, const platform::Rect&)
{
    return w.showsResizeIndicator();
}

void PreferencesWindowController::updateConnectionsList()
{
    // Reloads only while the pane is the one in the box. Otherwise nothing is lost, because
    // showConnections reloads the list whenever it shows the pane.
    if (connectionsView && prefsView && connectionsView->view && prefsView->contentView() == connectionsView->view)
        connectionsView->reloadConnectionList();
}

} // namespace tamberlyn
