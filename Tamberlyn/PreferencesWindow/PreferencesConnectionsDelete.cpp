// Deleting from the Connections pane: one confirmation sheet for the remove button and the
// context menu, then every selected node through the tree's own deletion.
#include "Tamberlyn/PreferencesWindow/PreferencesConnectionsView.hpp"

#include "CorvantisCore/Configuration/VPNConfiguration.hpp"
#include "Tamberlyn/Connections/VPNConnectionManager.hpp"
#include "Tamberlyn/Connections/VPNGUIConnection.hpp"
#include "Tamberlyn/PreferencesWindow/PreferencesApplication.hpp"
#include "Tamberlyn/Windows/TamberlynUI.hpp"
#include "platform/foundation/LocalizedString.hpp"
#include "platform/ui/Button.hpp"
#include "platform/ui/Font.hpp"
#include "platform/ui/Menu.hpp"
#include "platform/ui/TextField.hpp"
#include "platform/ui/View.hpp"
#include "platform/ui/Window.hpp"

namespace tamberlyn {

using platform::localizedString;
using platform::Rect;

namespace {

constexpr double kSheetWidth = 440;
constexpr double kSheetHeight = 150;

} // namespace

// Sets up both sheets and the context menu's update hook. The callbacks hold self_ weakly, and
// self_ holds a pointer to the pane, hence the double dereference; once self_ is gone they do
// nothing.
void PreferencesConnectionsView::buildItemOperations()
{
    buildDeleteSheet();
    buildConfigurationDataSheet();
    std::weak_ptr<PreferencesConnectionsView*> weak = self_;
    // The hook is set only when popupMenu already exists, so the menu has to be made before this
    // call.
    if (popupMenu) {
        popupMenu->delegate().menuNeedsUpdate = [weak](platform::Menu& menu) {
            if (auto self = weak.lock()) (**self).menuNeedsUpdate(menu);
        };
    }
}

// Builds the sheet once with empty texts; confirmDelete fills in the title and message before it
// shows the sheet.
void PreferencesConnectionsView::buildDeleteSheet()
{
    std::weak_ptr<PreferencesConnectionsView*> weak = self_;
    deleteConfirmWin = std::make_shared<platform::Window>(Rect{{0, 0}, {kSheetWidth, kSheetHeight}},
                                                          platform::WindowStyleMask::titled);
    // The window is closed after each question and shown again for the next, so closing must not
    // release what deleteConfirmWin still owns.
    deleteConfirmWin->setReleasedWhenClosed(false);
    deleteConfirmWin->setTitle(localizedString("Delete"));
    auto content = deleteConfirmWin->contentView();

    deleteWinTitle = platform::TextField::labelWithString("");
    // The y axis runs upwards. At a height of 150 the title takes 110 to 130, the message 56 to
    // 102 and the buttons 14 to 42, so the three bands do not overlap.
    deleteWinTitle->setFrame({{20, kSheetHeight - 40}, {kSheetWidth - 40, 20}});
    deleteWinTitle->setFont(platform::Font::boldSystemFont(13));
    content->addSubview(deleteWinTitle);
    deleteWinMessage = platform::TextField::wrappingLabelWithString("");
    deleteWinMessage->setFrame({{20, 56}, {kSheetWidth - 40, kSheetHeight - 104}});
    content->addSubview(deleteWinMessage);

    deleteWinButtonDelete = platform::Button::buttonWithTitle(localizedString("Delete"));
    deleteWinButtonDelete->setFrame({{kSheetWidth - 110, 14}, {90, 28}});
    deleteWinButtonDelete->setAction([weak](platform::Control&) {
        if (auto self = weak.lock()) (**self).removeConnectionConfirmedWithSender();
    });
    content->addSubview(deleteWinButtonDelete);
    deleteWinButtonCancel = platform::Button::buttonWithTitle(localizedString("Cancel"));
    deleteWinButtonCancel->setFrame({{kSheetWidth - 210, 14}, {90, 28}});
    deleteWinButtonCancel->setAction([weak](platform::Control&) {
        if (auto self = weak.lock()) (**self).removeCanceledWithSender();
    });
    content->addSubview(deleteWinButtonCancel);
}

// Asks about the whole selection; with nothing selected, confirmDelete gets an empty set and
// returns without a sheet.
void PreferencesConnectionsView::removeConnectionWithSender()
{
    if (!accountList) return;
    confirmDelete(accountList->selectedRowIndexes());
}

// Narrows the selection to the clicked row before asking. deleteSelectedItems later reads the
// selection and not the rows given to confirmDelete, so without this step the sheet could name one
// item and the deletion take others. With rows 1 and 2 selected, a click on row 5 asks about row 5
// and leaves only that selected.
void PreferencesConnectionsView::deleteClickedItem()
{
    if (!accountList) return;
    const int row = accountList->clickedRow();
    // A negative row means the click hit no row.
    if (row < 0) return;
    accountList->selectRowIndexes({row}, false);
    confirmDelete({row});
}

// Counts what the rows hold, picks the wording from the counts and shows the sheet. Nothing is
// deleted here; that waits for the Delete button.
void PreferencesConnectionsView::confirmDelete(const std::set<int>& rows)
{
    if (rows.empty() || !accountList) return;
    long long connections = 0, folders = 0, folderItems = 0;
    for (const int row : rows) {
        auto node = accountList->itemAtRow(row).get<MenuObject>();
        // A row without a node is counted as a connection. If it is the only row, the lookup below
        // finds no connection and no sheet appears.
        if (!node || !node->isFolder()) {
            ++connections;
            continue;
        }
        ++folders;
        // The lock covers just the size read and is released before the next row. The count does
        // not go deeper: a folder whose children are two connections and one folder of five items
        // adds 3, not 8.
        std::lock_guard guard(node->lock);
        folderItems += static_cast<long long>(node->subObjects.size());
    }

    // The set is ordered, so this is the lowest row. Only the two single-item cases use it, where
    // it is the sole row; in the folder case it cannot be null, because only a non-null node is
    // counted as a folder.
    auto first = accountList->itemAtRow(*rows.begin()).get<MenuObject>();
    std::string title, message;
    if (connections == 1 && folders == 0) {
        // A stale or empty row asks nothing.
        auto connection = first ? treeConnection(first->name()) : nullptr;
        if (!connection) return;
        auto configuration = connection->vpnConfiguration();
        // A connection without a configuration, or whose configuration has no display name, is
        // asked about as "Unnamed Connection".
        auto displayName = configuration ? configuration->displayName() : std::nullopt;
        title = localizedString("Delete Connection");
        message = platform::format(localizedString("Are you sure you want to delete the connection '%@'?"),
                                   displayName ? *displayName : localizedString("Unnamed Connection"));
    } else if (connections == 0 && folders == 1) {
        title = localizedString("Delete Folder");
        message = folderItems == 0
                      ? platform::format(localizedString("Are you sure you want to delete the folder '%@'?"),
                                         first->name())
                      : platform::format(
                            localizedString("Are you sure you want to delete the folder '%@' and its %d item/s?"),
                            first->name(), folderItems);
    } else if (folders == 0) {
        // The single connection was handled above and rows is not empty, so connections is at
        // least 2 here.
        title = localizedString("Delete Connections");
        message = platform::format(localizedString("Are you sure you want to delete the %d selected connections?"),
                                   connections);
    } else if (connections == 0) {
        // By the same reasoning, folders is at least 2 here.
        title = localizedString("Delete Folders");
        message = folderItems == 0
                      ? platform::format(localizedString("Are you sure you want to delete the %d selected folders?"),
                                         folders)
                      : platform::format(localizedString("Are you sure you want to delete the %d selected folders "
                                                         "and their %d item/s?"),
                                         folders, folderItems);
    } else {
        // Both kinds are selected. Two connections and one folder of four items give the numbers
        // 2, 1 and 4; an empty folder drops the part in brackets.
        title = localizedString("Delete Items");
        message = folderItems == 0
                      ? platform::format(localizedString("Are you sure you want to delete the %d selected "
                                                         "connection/s and the %d selected folder/s?"),
                                         connections, folders)
                      : platform::format(localizedString("Are you sure you want to delete the %d selected "
                                                         "connection/s and the %d selected folder/s (and their %d "
                                                         "item/s)?"),
                                         connections, folders, folderItems);
    }

    layoutButtonsFromRight(deleteConfirmWin.get(), {deleteWinButtonDelete, deleteWinButtonCancel});
    if (deleteWinTitle) deleteWinTitle->setStringValue(title);
    if (deleteWinMessage) deleteWinMessage->setStringValue(message);
    // Without a parent window no sheet is shown, and so nothing can be confirmed.
    if (auto parent = parentWindow.lock(); parent && deleteConfirmWin) parent->beginSheet(*deleteConfirmWin);
}

// Deletes the selected nodes one by one, then saves the tree and refreshes the views once for all
// of them. A node that no longer has a parent when its turn comes is skipped, as it has already
// left the tree.
void PreferencesConnectionsView::deleteSelectedItems()
{
    if (!accountList) return;
    // This is a copy, taken before deselectAll empties the selection.
    const std::set<int> rows = accountList->selectedRowIndexes();
    if (rows.empty()) return;
    accountList->deselectAll();

    // All rows are turned into held nodes before the first deletion. Row numbers shift as nodes
    // go: after row 2 is removed, the former row 3 answers to 2. The shared pointers also keep
    // each node alive until its turn.
    std::vector<std::shared_ptr<MenuObject>> folders, connections;
    for (const int row : rows) {
        auto node = accountList->itemAtRow(row).get<MenuObject>();
        if (!node) continue;
        (node->isFolder() ? folders : connections).push_back(std::move(node));
    }
    // The sheet stays up while a live connection is given time to disconnect (the main loop runs
    // meanwhile); its buttons take no second answer.
    for (const auto& button : {deleteWinButtonDelete, deleteWinButtonCancel})
        if (button) button->setEnabled(false);
    // Connections first: one inside a selected folder is then no longer that folder's child.
    for (const auto& list : {connections, folders})
        for (const auto& node : list)
            if (node->parent()) node->deleteSelf();
    // The same two buttons serve the next confirmation, so they must be enabled again.
    for (const auto& button : {deleteWinButtonDelete, deleteWinButtonCancel})
        if (button) button->setEnabled(true);

    if (auto tree = root()) tree->savePreferences();
    reloadConnectionList();
    if (auto app = preferencesApplication(); app.refreshDetailsWindow) app.refreshDetailsWindow();
    if (auto held = manager()) held->refreshViews(false, false, true);
    // Used here only to take the sheet down; the deletion is already done.
    removeCanceledWithSender();
}

// Closes the sheet and ends it on the parent window. It changes no node, so it serves both the
// Cancel button and the end of a deletion.
void PreferencesConnectionsView::removeCanceledWithSender()
{
    if (!deleteConfirmWin) return;
    deleteConfirmWin->close();
    if (auto parent = parentWindow.lock()) parent->endSheet(*deleteConfirmWin);
}

} // namespace tamberlyn
