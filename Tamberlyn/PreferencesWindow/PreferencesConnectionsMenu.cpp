// The Connections pane's context menu, rebuilt for the clicked row each time it opens, and the
// configuration data sheet it offers with Option held.
#include "Tamberlyn/PreferencesWindow/PreferencesConnectionsView.hpp"

#include "CorvantisCore/Configuration/VPNConfiguration.hpp"
#include "Tamberlyn/Connections/VPNConnectionManager.hpp"
#include "Tamberlyn/Connections/VPNGUIConnection.hpp"
#include "Tamberlyn/PreferencesWindow/PreferencesApplication.hpp"
#include "Tamberlyn/Windows/DetailsWindowController.hpp"
#include "Tamberlyn/Windows/TamberlynUI.hpp"
#include "CorvantisCore/Core/DispatchHelpers.hpp"
#include "platform/foundation/LocalizedString.hpp"
#include "platform/ui/Application.hpp"
#include "platform/ui/Button.hpp"
#include "platform/ui/Font.hpp"
#include "platform/ui/Menu.hpp"
#include "platform/ui/ScrollView.hpp"
#include "platform/ui/TextView.hpp"
#include "platform/ui/View.hpp"
#include "platform/ui/Window.hpp"

namespace tamberlyn {

using platform::localizedString;
using platform::MenuItem;
using platform::Rect;

namespace {

// Builds the pane's context menu from the node under the click and carries out some of its items.
// buildContextMenu looks at the node, the connection's state and the Option key, then hands over
// to addSortMenu, which refills the pane's sort submenu and hangs it at the end. The actions keep
// no row of their own: they ask clickedConnection again when chosen, so they depend on the list's
// clicked row staying as it was. buildConfigurationDataSheet has to run before the configuration
// item has a sheet to show.
constexpr double kDataWidth = 600;
constexpr double kDataHeight = 420;

// Reads the event being handled at the moment of the call, so the answer is fixed when the menu is
// built and doesn't follow the key afterwards. No current event counts as not pressed.
bool optionKeyDown()
{
    const platform::Event* event = platform::Application::shared().currentEvent();
    return event && (event->modifierFlags & platform::ModifierFlags::option);
}

} // namespace

void PreferencesConnectionsView::buildConfigurationDataSheet()
{
    // self_ is a handle around the raw pane pointer. Closures hold it weakly, so once the pane
    // lets go of it lock() fails and the action does nothing.
    std::weak_ptr<PreferencesConnectionsView*> weak = self_;
    configurationDataWin = std::make_shared<platform::Window>(Rect{{0, 0}, {kDataWidth, kDataHeight}},
                                                              platform::WindowStyleMask::titled |
                                                                  platform::WindowStyleMask::resizable);
    // The pane keeps this window and shows it again for later requests, so closing must not give
    // it up.
    configurationDataWin->setReleasedWhenClosed(false);
    configurationDataWin->setTitle(localizedString("Configuration Data"));
    auto content = configurationDataWin->contentView();
    // With 600 by 420 this is 560 by 346 at (20, 54). It ends at 580 and 400, 20 short of both far
    // edges, and leaves the strip up to 54 for the Close button, which reaches from 14 to 42.
    auto scroll = std::make_shared<platform::ScrollView>(Rect{{20, 54}, {kDataWidth - 40, kDataHeight - 74}});
    scroll->setHasVerticalScroller(true);
    scroll->setAutoresizingMask(platform::Autoresizing::widthSizable | platform::Autoresizing::heightSizable);
    configurationDataTextView = std::make_shared<platform::TextView>(Rect{{0, 0}, {kDataWidth - 40, kDataHeight - 74}});
    configurationDataTextView->setEditable(false);
    configurationDataTextView->setSelectable(true);
    configurationDataTextView->setFont(platform::Font::monospacedSystemFont(11));
    configurationDataTextView->setVerticallyResizable(true);
    scroll->setDocumentView(configurationDataTextView);
    content->addSubview(scroll);
    configurationDataCloseButton = platform::Button::buttonWithTitle(localizedString("Close"));
    configurationDataCloseButton->setFrame({{kDataWidth - 110, 14}, {90, 28}});
    // With the left and the far vertical margin flexible, the button keeps its size and corner
    // while the scroll view takes up the resizing.
    configurationDataCloseButton->setAutoresizingMask(platform::Autoresizing::maxYMargin |
                                                      platform::Autoresizing::minXMargin);
    configurationDataCloseButton->setAction([weak](platform::Control&) {
        if (auto self = weak.lock()) (**self).closeConfigurationDataWithSender();
    });
    content->addSubview(configurationDataCloseButton);
}

// Null stands for no list, no node under the click, a folder, or a name the tree has no connection
// for; the actions below treat all of these as nothing to do.
std::shared_ptr<VPNGUIConnection> PreferencesConnectionsView::clickedConnection() const
{
    if (!accountList) return nullptr;
    auto node = accountList->itemAtRow(accountList->clickedRow()).get<MenuObject>();
    if (!node || node->isFolder()) return nullptr;
    return treeConnection(node->name());
}

void PreferencesConnectionsView::buildContextMenu(platform::Menu& menu)
{
    // Clearing also takes out the previous Sort item, so sortMenu isn't left under two items when
    // addSortMenu attaches it again.
    menu.removeAllItems();
    auto node = accountList ? accountList->itemAtRow(accountList->clickedRow()).get<MenuObject>() : nullptr;
    // A click on empty space still offers sorting, since Sort All needs no clicked node.
    if (!node) {
        addSortMenu(menu);
        return;
    }
    const bool option = optionKeyDown();
    std::weak_ptr<PreferencesConnectionsView*> weak = self_;
    auto item = [&](const char* title, void (PreferencesConnectionsView::*action)()) {
        auto added = menu.addItemWithTitle(localizedString(title), [weak, action](MenuItem&) {
            if (auto self = weak.lock()) ((**self).*action)();
        });
        added->setKeyEquivalent({});
        return added;
    };
    if (node->isFolder()) {
        item("Edit", &PreferencesConnectionsView::popupMenu_edit);
        item("Delete", &PreferencesConnectionsView::popupMenu_delete);
    } else {
        // A node whose connection can't be found gets no Connect or Disconnect, but the items
        // below still appear.
        if (auto connection = treeConnection(node->name())) {
            switch (connection->stateWithReason().state) {
            case VPNGUIConnection::State::disconnected:
                item("Connect", &PreferencesConnectionsView::popupMenu_connect);
                break;
            // Connect is shown greyed while the tunnel goes down, so no toggle can be started from
            // this menu in between.
            case VPNGUIConnection::State::disconnecting:
                item("Connect", &PreferencesConnectionsView::popupMenu_connect)->setEnabled(false);
                break;
            // Any state but the two above offers Disconnect, which runs the same toggle action as
            // Connect.
            default:
                item("Disconnect", &PreferencesConnectionsView::popupMenu_connect);
                break;
            }
        }
        menu.addItem(MenuItem::separatorItem());
        item("Edit", &PreferencesConnectionsView::popupMenu_edit);
        item("Duplicate", &PreferencesConnectionsView::popupMenu_duplicate);
        item("Delete", &PreferencesConnectionsView::popupMenu_delete);
        if (option) item("View Configuration Data", &PreferencesConnectionsView::popupMenu_viewConfiguration);
        menu.addItem(MenuItem::separatorItem());
        item("Details...", &PreferencesConnectionsView::popupMenu_details);
        item("Connection Log...", &PreferencesConnectionsView::popupMenu_log);
    }
    addSortMenu(menu);
    // Comes last because it has to reach the Sort item that addSortMenu has just added.
    for (const auto& each : menu.items()) each->setTarget(self_);
}

// Sort All is listed even when it can't be used and is then greyed, while the folder and selection
// sorts are left out. sortAvailability never offers those two together, so the submenu has one or
// two items.
void PreferencesConnectionsView::addSortMenu(platform::Menu& menu)
{
    if (!sortMenu) return;
    sortMenu->removeAllItems();
    const SortAvailability available = sortAvailability();
    std::weak_ptr<PreferencesConnectionsView*> weak = self_;
    auto item = [&](const std::string& title, void (PreferencesConnectionsView::*action)()) {
        auto added = sortMenu->addItemWithTitle(title, [weak, action](MenuItem&) {
            if (auto self = weak.lock()) ((**self).*action)();
        });
        added->setKeyEquivalent({});
        return added;
    };
    item(localizedString("Sort All..."), &PreferencesConnectionsView::popupMenu_sort_all)
        ->setEnabled(available.allOffered);
    if (available.folderOffered) item(localizedString("Sort Folder..."), &PreferencesConnectionsView::popupMenu_sort_folder);
    if (available.selectedOffered)
        item(platform::format(localizedString("Sort %d Items..."), available.selectedCount),
             &PreferencesConnectionsView::popupMenu_sort_selected);
    for (const auto& each : sortMenu->items()) each->setTarget(self_);

    menu.addItem(MenuItem::separatorItem());
    auto sort = menu.addItemWithTitle(localizedString("Sort"));
    sort->setKeyEquivalent({});
    sort->setSubmenu(sortMenu);
}

// Serves both Connect and Disconnect: the direction is left to toggleConnection, and the title
// chosen when the menu was built plays no part.
void PreferencesConnectionsView::popupMenu_connect()
{
    auto held = manager();
    if (auto connection = clickedConnection(); held && connection) held->toggleConnection(connection);
}

void PreferencesConnectionsView::showClickedDetails(bool log)
{
    auto connection = clickedConnection();
    auto app = preferencesApplication();
    if (!connection || !app.showDetails) return;
    app.showDetails();
    // Asked for after showDetails has run, so that a window it brings up can be found here.
    const auto windows = detailsApplication();
    if (auto details = windows.detailsWindow ? windows.detailsWindow() : nullptr)
        corvantis::syncOnMain([&] { details->show(connection, log); });
}

void PreferencesConnectionsView::popupMenu_viewConfiguration()
{
    auto connection = clickedConnection();
    auto configuration = connection ? connection->vpnConfiguration() : nullptr;
    if (!configuration) return;
    const std::string text = configuration->generateRawConfigurationData();
    if (configurationDataTextView) {
        // Substitutions are turned off before the text goes in, because quotes and dashes have to
        // appear just as the configuration has them.
        configurationDataTextView->setAutomaticQuoteSubstitutionEnabled(false);
        configurationDataTextView->setAutomaticDashSubstitutionEnabled(false);
        configurationDataTextView->setAutomaticTextReplacementEnabled(false);
        configurationDataTextView->setString(text);
    }
    if (auto parent = parentWindow.lock(); parent && configurationDataWin) parent->beginSheet(*configurationDataWin);
}

void PreferencesConnectionsView::closeConfigurationDataWithSender()
{
    if (!configurationDataWin) return;
    configurationDataWin->close();
    if (auto parent = parentWindow.lock()) parent->endSheet(*configurationDataWin);
}

} // namespace tamberlyn
