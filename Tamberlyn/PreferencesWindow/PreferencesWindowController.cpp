/*
 * Makes the settings window in code and switches its panes. makeWindow is registered as the
 * window's factory; once the window is loaded, windowDidLoad notes its height and shows the
 * connections. A toolbar click calls the matching show method, which creates its pane on first
 * use, keeps it and hands its view and rules to showPane. That one function swaps the view,
 * refreshes the pane and sizes the window, and it leaves allowResize and the resize indicator for
 * the window's delegate callbacks to read.
 */
#include "Tamberlyn/PreferencesWindow/PreferencesWindowController.hpp"

#include "Tamberlyn/PreferencesWindow/PreferencesAboutView.hpp"
#include "Tamberlyn/PreferencesWindow/PreferencesAdvancedView.hpp"
#include "Tamberlyn/PreferencesWindow/PreferencesAppearanceView.hpp"
#include "Tamberlyn/PreferencesWindow/PreferencesConnectionsView.hpp"
#include "Tamberlyn/PreferencesWindow/PreferencesGeneralView.hpp"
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

// The owner must be a PreferencesWindowController, as the cast is unchecked, and must already be
// held by a shared_ptr for shared_from_this, so this cannot run inside the constructor.
std::shared_ptr<platform::Window> PreferencesWindowController::makeWindow(platform::WindowController& owner)
{
    auto& self = static_cast<PreferencesWindowController&>(owner);
    const unsigned mask = platform::WindowStyleMask::titled | platform::WindowStyleMask::closable
                          | platform::WindowStyleMask::miniaturizable | platform::WindowStyleMask::resizable;
    auto window = std::make_shared<platform::Window>(platform::Rect{{200, 200}, {kWidth, kContentHeight}}, mask);
    window->setReleasedWhenClosed(false);
    window->setClosesOnEscape(true);
    window->setContentMinSize({kWidth, 300});

    auto bar = std::make_shared<platform::Toolbar>("PreferencesToolbar");
    auto connections = std::make_shared<platform::ToolbarItem>(connectionsItemIdentifier);
    connections->setLabel(localizedString("Connections"));
    connections->setImage(platform::Image::systemImageNamed("NSNetwork"));
    // Weak, because the controller keeps the toolbar and the toolbar keeps these actions: a strong
    // pointer would form a cycle and neither would be freed.
    std::weak_ptr<platform::WindowController> weak = owner.shared_from_this();
    connections->setAction([weak](platform::ToolbarItem&) {
        if (auto held = std::static_pointer_cast<PreferencesWindowController>(weak.lock()))
            held->showConnectionsWithSender();
    });
    // Must stay the first item: showPane selects the front item for SelectedItem::first, which
    // showConnections passes.
    bar->addItem(connections);
    using Show = void (PreferencesWindowController::*)();
    struct Pane {
        const char* identifier;
        const char* label;
        const char* image;
        Show show;
    };
    // About must stay last in this list, since showAboutWithSender selects the toolbar's last
    // item.
    for (const Pane& pane : {Pane{generalItemIdentifier, "General", "NSPreferencesGeneral", &PreferencesWindowController::showGeneralWithSender},
                             Pane{appearanceItemIdentifier, "Appearance", "NSColorPanel", &PreferencesWindowController::showAppearanceWithSender},
                             Pane{advancedItemIdentifier, "Advanced", "NSAdvanced", &PreferencesWindowController::showAdvancedWithSender},
                             Pane{aboutItemIdentifier, "About", "NSInfo", &PreferencesWindowController::showAboutWithSender}}) {
        auto item = std::make_shared<platform::ToolbarItem>(pane.identifier);
        item->setLabel(localizedString(pane.label));
        item->setImage(platform::Image::systemImageNamed(pane.image));
        // show is copied, because pane refers to an array that is gone after the loop while the
        // action lives on.
        item->setAction([weak, show = pane.show](platform::ToolbarItem&) {
            if (auto held = std::static_pointer_cast<PreferencesWindowController>(weak.lock())) ((*held).*show)();
        });
        bar->addItem(item);
    }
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
    // The registration belongs to the name and not to one controller: makeWindow takes its
    // controller as an argument, so a second controller can use the one already there.
    if (!hasWindowResource(windowResourceName)) registerWindowResource(windowResourceName, makeWindow);
}

PreferencesWindowController::~PreferencesWindowController() = default;

void PreferencesWindowController::windowDidLoad()
{
    const auto& w = window();
    if (w) w->setTitle(localizedString("Settings"));
    // Must be read before showConnections, which passes defaultHeight on as the window's new
    // height; it would still be 0 there otherwise.
    if (w) defaultHeight = static_cast<int>(w->frame().height());
    showConnections(true);
    if (w) w->setToolbarStyle(platform::WindowToolbarStyle::preference);
    if (toolbar) {
        // Goes backwards so that a removal shifts only items already looked at. The signed index
        // lets an empty toolbar start at -1 and skip the loop.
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

// The pane can be made only once there is a window. Without one the box gets a null view and the
// refresh does nothing.
void PreferencesWindowController::showConnections(bool animate)
{
    const auto& w = window();
    if (!connectionsView && w) connectionsView = std::make_shared<PreferencesConnectionsView>(w);
    auto pane = connectionsView;
    showPane(pane ? pane->view : nullptr, SelectedItem::first, [pane] { if (pane) pane->reloadConnectionList(); }, true,
             defaultHeight, animate);
}

// The pane is made once and reused, so the updateControls call at each showing is what brings it
// up to date.
void PreferencesWindowController::showGeneralWithSender()
{
    if (!generalView) generalView = std::make_shared<PreferencesGeneralView>();
    auto pane = generalView;
    showPane(pane->view, SelectedItem::clicked, [pane] { pane->updateControls(); }, false, generalHeight, true);
}

void PreferencesWindowController::showAppearanceWithSender()
{
    if (!appearanceView) appearanceView = std::make_shared<PreferencesAppearanceView>();
    auto pane = appearanceView;
    showPane(pane->view, SelectedItem::clicked, [pane] { pane->updateControls(); }, false, appearanceHeight, true);
}

void PreferencesWindowController::showAdvancedWithSender()
{
    const auto& w = window();
    if (!advancedView && w) advancedView = std::make_shared<PreferencesAdvancedView>(w);
    auto pane = advancedView;
    showPane(pane ? pane->view : nullptr, SelectedItem::clicked, [pane] { if (pane) pane->updateControls(); }, false,
             advancedHeight, true);
}

// There is nothing to refresh here. The last toolbar item is selected explicitly, so the selection
// is right even when this is called without a click.
void PreferencesWindowController::showAboutWithSender()
{
    if (!aboutView) aboutView = std::make_shared<PreferencesAboutView>(window());
    showPane(aboutView->view, SelectedItem::last, {}, false, defaultHeight, true);
}

void PreferencesWindowController::showPane(const std::shared_ptr<platform::View>& view, SelectedItem selected,
                                           const std::function<void()>& refresh, bool resizable, int height,
                                           bool animate)
{
    const auto& w = window();
    if (prefsView) prefsView->setContentView(view);
    // A click on an item selects it itself.
    if (selected != SelectedItem::clicked && toolbar) {
        const auto& items = toolbar->items();
        std::string identifier;
        if (!items.empty()) identifier = (selected == SelectedItem::first ? items.front() : items.back())->identifier();
        toolbar->setSelectedItemIdentifier(identifier);
    }
    if (refresh) refresh();
    if (w) w->setShowsResizeIndicator(resizable);
    // Kept equal to the resize indicator: windowWillResize reads this flag, while windowShouldZoom
    // reads the indicator.
    allowResize = resizable;
    if (w) {
        const platform::Rect f = w->frame();
        const double h = height;
        // The origin is the bottom left corner and y points up, so y drops by as much as the
        // height grows. Going from y 200 and height 400 to height 450, y becomes 200 - 50 = 150
        // and the top edge stays at 600.
        w->setFrame({{f.x(), f.y() - (h - f.height())}, {f.width(), h}}, true, animate);
    }
}

std::vector<std::string> PreferencesWindowController::toolbarSelectableItemIdentifiers(platform::Toolbar& bar) const
{
    std::vector<std::string> out;
    for (const auto& item : bar.items()) out.push_back(item->identifier());
    return out;
}

// Answering with the current size refuses the change, in width as well as height, while a fixed
// pane is shown.
platform::Size PreferencesWindowController::windowWillResize(platform::Window& w, platform::Size proposed)
{
    return allowResize ? proposed : w.frame().size;
}

bool PreferencesWindowController::windowShouldZoom(platform::Window& w, const platform::Rect&)
{
    return w.showsResizeIndicator();
}

// Reloads only while the connections are on show; a hidden list can wait, as showConnections
// reloads it when it returns. The test of the pane's view matters because a null view would
// otherwise compare equal to an empty box.
void PreferencesWindowController::updateConnectionsList()
{
    if (connectionsView && prefsView && connectionsView->view && prefsView->contentView() == connectionsView->view)
        connectionsView->reloadConnectionList();
}

} // namespace tamberlyn
