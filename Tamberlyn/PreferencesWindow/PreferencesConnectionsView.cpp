/*
 * Builds the connection list and its buttons in code and answers the list's questions from the
 * manager's menu tree. The outline asks for child counts, children and cell values through
 * closures; a node that is no folder supplies only a name, by which its connection is looked up
 * for the cell. Selection changes lead to updateButtons, while the edit button and a double click
 * pass the selected node to editItem, which opens the folder sheet or the connection editor.
 * Closures that call the pane reach it through the holder self_, which must therefore exist before
 * the views are built.
 */
#include "Tamberlyn/PreferencesWindow/PreferencesConnectionsView.hpp"

#include "CorvantisCore/Configuration/VPNConfiguration.hpp"
#include "Tamberlyn/Connections/VPNConnectionManager.hpp"
#include "Tamberlyn/Connections/VPNGUIConnection.hpp"
#include "Tamberlyn/Editor/OpenVPNEditor.hpp"
#include "Tamberlyn/OpenVPN/OpenVPNGUIConnection.hpp"
#include "Tamberlyn/Preferences/PreferenceCells.hpp"
#include "Tamberlyn/Preferences/PreferencesAlertWindow.hpp"
#include "Tamberlyn/PreferencesWindow/PreferencesApplication.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/LocalizedString.hpp"
#include "platform/ui/Button.hpp"
#include "platform/ui/Image.hpp"
#include "platform/ui/Menu.hpp"
#include "platform/ui/Pasteboard.hpp"
#include "platform/ui/ScrollView.hpp"
#include "platform/ui/View.hpp"
#include "platform/ui/Window.hpp"

#include <algorithm>

namespace tamberlyn {

using platform::Button;
using platform::localizedString;
using platform::OutlineItem;
using platform::Rect;

namespace {

constexpr double kWidth = 720;
constexpr double kHeight = 378;
// The buttons are 22 high, so their row ends at 36 and leaves 12 points below the list, which
// starts at 48.
constexpr double kButtonY = 14;

std::shared_ptr<Button> smallButton(const std::string& title, Rect frame)
{
    auto button = SmallSquareButtonCell::buttonWithTitle(title);
    button->setFrame(frame);
    // The free margins are above and to the left, so a button keeps to the bottom right corner
    // when the pane grows. The two buttons on the left side replace this mask after creation.
    button->setAutoresizingMask(platform::Autoresizing::maxYMargin | platform::Autoresizing::minXMargin);
    return button;
}

} // namespace

PreferencesConnectionsView::PreferencesConnectionsView(std::weak_ptr<platform::Window> parent)
    : parentWindow(std::move(parent)), self_(std::make_shared<PreferencesConnectionsView*>(this))
{
    // The order matters: this creates the list and buttons that the context menu below attaches to
    // and that setUpOutline measures and moves.
    buildViews();
    buildFolderEditor();
    popupMenu = platform::Menu::create("Connections");  // named for the test commands; never shown
    popupMenu->setAutoenablesItems(false);
    sortMenu = platform::Menu::create();
    sortMenu->setAutoenablesItems(false);
    if (accountList) accountList->setContextMenu(popupMenu);
    sortAlertWindow = std::make_shared<PreferencesAlertWindow>(parentWindow);
    // One editor for every new and edited connection, built with the pane.
    openvpnEditor = OpenVPNEditor::create();
    buildItemOperations();
    setUpOutline();
    setUpTransfer();
}

PreferencesConnectionsView::~PreferencesConnectionsView()
{
    // A sheet of this pane must not stay on the window it outlives.
    for (const auto& sheet : {editFolderWin, configurationDataWin, deleteConfirmWin, importFromServerWin})
        if (sheet && sheet->sheetParent()) sheet->sheetParent()->endSheet(*sheet);
}

void PreferencesConnectionsView::buildViews()
{
    // Callbacks capture this weak pointer instead of the pane itself. The holder contains a plain
    // pointer and dies with the pane, so a failed lock means the pane is gone. Locking keeps the
    // holder alive but not the pane, which is why the callbacks belong on the main thread.
    std::weak_ptr<PreferencesConnectionsView*> weak = self_;
    // Turns a member function without arguments into a control action. In the call, the first star
    // opens the holder and the second follows the plain pointer inside it.
    auto act = [weak](auto member) {
        return [weak, member](platform::Control&) {
            if (auto self = weak.lock()) ((**self).*member)();
        };
    };

    view = std::make_shared<platform::View>(Rect{{0, 0}, {kWidth, kHeight}});
    view->setAutoresizingMask(platform::Autoresizing::widthSizable | platform::Autoresizing::heightSizable);

    // With the constants above this is 680 by 310 points at height 48, which leaves 20 points free
    // above the list.
    auto scroll = std::make_shared<platform::ScrollView>(Rect{{20, 48}, {kWidth - 40, kHeight - 68}});
    scroll->setHasVerticalScroller(true);
    scroll->setAutoresizingMask(platform::Autoresizing::widthSizable | platform::Autoresizing::heightSizable);
    accountList = std::make_shared<platform::OutlineView>(Rect{{0, 0}, {kWidth - 40, kHeight - 68}});
    accountList->setAllowsMultipleSelection(true);
    accountList->setAutoresizingMask(platform::Autoresizing::widthSizable);
    auto name = std::make_shared<platform::TableColumn>(nameColumn, 300);
    name->setTitle(localizedString("Name"));
    auto status = std::make_shared<platform::TableColumn>(statusColumn, 200);
    status->setTitle(localizedString("Status"));
    // Their text sits lower, nearer the middle of the 30-point rows.
    for (const auto& text : {name, status}) text->setCellFactory([] { return AlignedTextCell::tableCell(); });
    auto image = std::make_shared<platform::TableColumn>(statusImageColumn, 30);
    image->setCellType(platform::TableCellType::image);
    image->setResizable(false);
    // The order of this loop fixes the column indexes: name 0, status 1, image 2. The width
    // calculations in setUpOutline and outlineViewColumnDidResize address the columns by these
    // numbers.
    for (const auto& column : {name, status, image}) {
        column->setEditable(false);
        accountList->addTableColumn(column);
    }
    scroll->setDocumentView(accountList);
    view->addSubview(scroll);

    auto& source = accountList->dataSource();
    // Once the pane is gone the outline is told of no children, no values and nothing to expand,
    // so a list that outlives the pane shows empty instead of reaching into freed memory.
    source.numberOfChildrenOfItem = [weak](platform::OutlineView&, const OutlineItem& item) {
        auto self = weak.lock();
        return self ? (**self).numberOfChildrenOfItem(item) : 0;
    };
    source.child = [weak](platform::OutlineView&, int index, const OutlineItem& item) {
        auto self = weak.lock();
        return self ? (**self).child(index, item) : OutlineItem();
    };
    source.isItemExpandable = [weak](platform::OutlineView&, const OutlineItem& item) {
        auto self = weak.lock();
        return self && (**self).isItemExpandable(item);
    };
    source.objectValueFor = [weak](platform::OutlineView&, platform::TableColumn* column, const OutlineItem& item) {
        auto self = weak.lock();
        return self ? (**self).objectValue(column, item) : std::any();
    };
    auto& delegate = accountList->delegate();
    delegate.shouldEditTableColumn = [weak](platform::OutlineView&, platform::TableColumn*, const OutlineItem&) {
        auto self = weak.lock();
        return self && (**self).shouldEditTableColumn();
    };
    delegate.columnDidResize = [weak](platform::OutlineView&, platform::TableColumn& column) {
        if (auto self = weak.lock()) (**self).outlineViewColumnDidResize(column);
    };
    delegate.selectionDidChange = [weak](platform::OutlineView&) {
        if (auto self = weak.lock()) (**self).outlineViewSelectionDidChange();
    };

    addConnectionMenu = platform::Menu::create(localizedString("Add"));
    addConnectionMenu->addItemWithTitle(localizedString("New Connection…"), [weak](platform::MenuItem&) {
        if (auto self = weak.lock()) (**self).newConnectionWithSender();
    });
    addConnectionMenu->addItemWithTitle(localizedString("New Folder"), [weak](platform::MenuItem&) {
        if (auto self = weak.lock()) (**self).newFolderWithSender();
    });
    auto add = smallButton("+", {{20, kButtonY}, {32, 22}});
    add->setAutoresizingMask(platform::Autoresizing::maxYMargin | platform::Autoresizing::maxXMargin);
    std::weak_ptr<platform::Menu> menu = addConnectionMenu;
    add->setAction([menu](platform::Control& sender) {
        auto held = menu.lock();
        if (!held || !sender.window()) return;
        // The button's bounds go to window coordinates first, for which the null view stands, and
        // then to the screen, where the menu is placed at the button's origin.
        const Rect f = sender.window()->convertRectToScreen(sender.convertRectTo(sender.bounds(), nullptr));
        held->popUpMenuPositioningItem(nullptr, f.origin);
    });
    view->addSubview(add);

    removeConnButton = smallButton("−", {{54, kButtonY}, {32, 22}});
    removeConnButton->setAction(act(&PreferencesConnectionsView::removeConnectionWithSender));
    removeConnButton->setAutoresizingMask(platform::Autoresizing::maxYMargin | platform::Autoresizing::maxXMargin);
    view->addSubview(removeConnButton);
    editConnButton = smallButton(localizedString("Edit"), {{kWidth - 100, kButtonY}, {70, 22}});
    editConnButton->setAction(act(&PreferencesConnectionsView::editConnectionWithSender));
    view->addSubview(editConnButton);
    otherConnButton = smallButton("…", {{kWidth - 140, kButtonY}, {40, 22}});
    view->addSubview(otherConnButton);
}

std::shared_ptr<VPNConnectionManager> PreferencesConnectionsView::manager()
{
    // Asked anew at each call and not kept, so callers always work with the manager of the moment
    // and must handle null.
    auto app = preferencesApplication();
    return app.manager ? app.manager() : nullptr;
}

std::shared_ptr<MenuObject> PreferencesConnectionsView::root() const
{
    auto held = manager();
    // Null both without a manager and when its menuStructure is no MenuObject; the data source
    // then reports an empty list.
    return held ? std::dynamic_pointer_cast<MenuObject>(held->menuStructure) : nullptr;
}

void PreferencesConnectionsView::setUpOutline()
{
    if (accountList) {
        accountList->setRowHeight(30);
        std::weak_ptr<PreferencesConnectionsView*> weak = self_;
        accountList->setDoubleAction([weak](platform::Control&) {
            if (auto self = weak.lock()) (**self).tableDoubleClickedWithSender();
        });
        accountList->registerForDraggedTypes({tableDragType, platform::PasteboardType::fileURL});
    }
    // Nothing is selected yet, and updateButtons runs only when the selection changes.
    if (removeConnButton) removeConnButton->setEnabled(false);
    if (editConnButton && view) {
        editConnButton->sizeToFit();
        // The title is translated, so its width varies: the fitted width plus 16, but at least 70.
        // At 70 the button starts at 720 - 70 - 23 = 627. sizeToFit may alter the height too, so
        // 22 is set again.
        const double width = std::max(editConnButton->frame().width() + 16, 70.0);
        const Rect f = editConnButton->frame();
        editConnButton->setFrame({{view->frame().width() - width - 23, f.y()}, {width, 22}});
    }
    if (otherConnButton && editConnButton) {
        const Rect f = otherConnButton->frame();
        // Must follow the placing of the edit button, whose left edge it uses. With that edge at
        // 627 and a width of 40 this one starts at 590, so the two overlap by 3 points.
        otherConnButton->setFrame({{editConnButton->frame().x() - f.width() + 3, f.y()}, f.size});
    }
    if (accountList && accountList->tableColumns().size() >= 3) {
        const auto& columns = accountList->tableColumns();
        // The status column takes what the others leave, less 25 points: 680 - (300 + 30) - 25 =
        // 325.
        columns[1]->setWidth(accountList->frame().width() - (columns[0]->width() + columns[2]->width()) - 25);
    }
}

void PreferencesConnectionsView::outlineViewColumnDidResize(const platform::TableColumn& column)
{
    if (!accountList || accountList->tableColumns().size() < 3) return;
    const auto& columns = accountList->tableColumns();
    // Only the name column is followed. The width set below belongs to the status column, so a
    // resize report for that one ends here and cannot start a loop. Widening the name from 300 to
    // 350 shrinks the status from 325 to 275.
    if (&column != columns[0].get()) return;
    columns[1]->setWidth(accountList->frame().width() - (columns[0]->width() + columns[2]->width()) - 25);
}

void PreferencesConnectionsView::reloadConnectionList()
{
    // The weak pointer is taken on the calling thread, so the pane must be alive during the call
    // itself. It may go away before the queued block runs, which then does nothing.
    std::weak_ptr<PreferencesConnectionsView*> weak = self_;
    platform::DispatchQueue::main()->async([weak] {
        auto self = weak.lock();
        if (self && (**self).accountList) (**self).accountList->reloadData();
    });
}

// --- data source --------------------------------------------------------------------------------

int PreferencesConnectionsView::numberOfChildrenOfItem(const OutlineItem& item) const
{
    // An empty item stands for the invisible top level, so it is answered from the root of the
    // tree.
    auto node = item ? item.get<MenuObject>() : root();
    if (!node) return 0;
    // The node's lock guards subObjects and is held just for the read.
    std::lock_guard guard(node->lock);
    return static_cast<int>(node->subObjects.size());
}

OutlineItem PreferencesConnectionsView::child(int index, const OutlineItem& item) const
{
    auto node = item ? item.get<MenuObject>() : root();
    if (!node || index < 0) return {};
    std::lock_guard guard(node->lock);
    // The count was given in an earlier call and under a separate lock, so the folder may have
    // shrunk since; an index past the end yields an empty item.
    if (static_cast<std::size_t>(index) >= node->subObjects.size()) return {};
    return OutlineItem(node->subObjects[static_cast<std::size_t>(index)]);
}

bool PreferencesConnectionsView::isItemExpandable(const OutlineItem& item) const
{
    auto node = item.get<MenuObject>();
    // Depends on the kind of node and not on its contents, so an empty folder can be expanded too.
    return node && node->isFolder();
}

std::any PreferencesConnectionsView::objectValue(const platform::TableColumn* column, const OutlineItem& item) const
{
    auto node = item.get<MenuObject>();
    if (!node || !column) return {};
    const std::string& identifier = column->identifier();
    auto app = preferencesApplication();
    if (node->isFolder()) {
        if (identifier == statusColumn) {
            // Counts direct children only: a folder holding two connections and a subfolder with
            // five shows 3. The inner block releases the lock before the text is formatted.
            std::size_t count = 0;
            {
                std::lock_guard guard(node->lock);
                count = node->subObjects.size();
            }
            return platform::format(localizedString("%d Items"), static_cast<long long>(count));
        }
        if (identifier == statusImageColumn)
        {
            auto icon = app.folderIcon ? app.folderIcon() : nullptr;
            // A missing icon becomes an empty value, not a value holding a null pointer, which
            // would look filled to whoever reads it.
            return icon ? std::any(icon) : std::any();
        }
        return node->name();
    }
    // The node carries a name and no connection, so the lookup is made for each cell. If the
    // connection has gone while its row is still listed, the cells stay blank.
    auto connection = treeConnection(node->name());
    if (!connection) return {};
    if (identifier == statusColumn) {
        switch (connection->stateWithReason().state) {
        case VPNGUIConnection::State::connected: return localizedString("Connected");
        case VPNGUIConnection::State::connecting: return localizedString("Connecting");
        case VPNGUIConnection::State::disconnected: return localizedString("Disconnected");
        case VPNGUIConnection::State::disconnecting: return localizedString("Disconnecting");
        // Every state not named above is shown as authenticating, including any added to the enum
        // later.
        default: return localizedString("Authenticating");
        }
    }
    if (identifier == statusImageColumn) {
        auto icon = app.menuIcon ? app.menuIcon(*connection) : nullptr;
        return icon ? std::any(icon) : std::any();
    }
    auto configuration = connection->vpnConfiguration();
    auto displayName = configuration ? configuration->displayName() : std::nullopt;
    return displayName ? *displayName : localizedString("Unnamed Connection");
}

// --- new, edit, duplicate -----------------------------------------------------------------------

void PreferencesConnectionsView::newConnectionWithSender()
{
    auto parent = parentWindow.lock();
    if (!parent || !openvpnEditor) return;
    openvpnEditor->connectionManager = manager();
    openvpnEditor->editNewConnection(parent);
}

void PreferencesConnectionsView::performOnSelectedItem(const std::function<void(MenuObject&)>& operation)
{
    if (!accountList) return;
    // Handles one row even when several are selected. The local pointer keeps the node alive while
    // the operation runs, even if that changes the tree. Without a node the operation is not
    // called.
    if (auto node = accountList->itemAtRow(accountList->selectedRow()).get<MenuObject>()) operation(*node);
}

void PreferencesConnectionsView::performOnClickedItem(const std::function<void(MenuObject&)>& operation)
{
    if (!accountList) return;
    // Uses the clicked row, which need not be part of the selection; the context menu's actions go
    // through here.
    if (auto node = accountList->itemAtRow(accountList->clickedRow()).get<MenuObject>()) operation(*node);
}

void PreferencesConnectionsView::editItem(MenuObject& node)
{
    if (node.isFolder()) {
        editFolder(node);
        return;
    }
    auto parent = parentWindow.lock();
    // Only nodes of type "openvpn" have an editor here; for others the call ends silently. The
    // cast below also rejects a connection of another class found under the name.
    if (!parent || node.type() != "openvpn" || !openvpnEditor) return;
    auto connection = std::dynamic_pointer_cast<OpenVPNGUIConnection>(treeConnection(node.name()));
    if (!connection) return;
    // The editor lives as long as the pane, so it gets the current manager before each opening.
    openvpnEditor->connectionManager = manager();
    openvpnEditor->editConnection(connection, parent);
}

// Makes the copy by importing the connection's own configuration file again, so a folder, or a
// connection without a file, cannot be duplicated and is left alone.
void PreferencesConnectionsView::duplicateConnection(MenuObject& node)
{
    auto held = manager();
    auto connection = node.isFolder() ? nullptr : treeConnection(node.name());
    if (!held || !connection) return;
    auto configuration = connection->vpnConfiguration();
    if (!configuration || !configuration->fileURL) return;
    auto imported = held->importConnection(*configuration->fileURL, false, std::nullopt, false, true, std::nullopt,
                                           std::nullopt, std::string("keep"));
    if (!imported || !accountList) return;
    // The copy is appended to the root: once the list shows it, it is the last row.
    accountList->reloadData();
    // Relies on the direct reload just above. reloadConnectionList would only queue one, and the
    // count here would still lack the copy. With 12 rows the copy is row 11.
    const int last = accountList->numberOfRows() - 1;
    if (last < 0) return;
    accountList->selectRowIndexes({last}, false);
    accountList->scrollRowToVisible(last);
}

void PreferencesConnectionsView::updateButtons()
{
    if (!accountList) return;
    const int selected = accountList->numberOfSelectedRows();
    // Removing works on any number of rows, editing on exactly one. The other-actions button needs
    // a single row that is not a folder: one connection enables all three, one folder the first
    // two, three rows only removal.
    bool remove = selected > 0, edit = selected == 1, other = false;
    if (selected == 1) {
        auto node = accountList->itemAtRow(accountList->selectedRow()).get<MenuObject>();
        other = !node || !node->isFolder();
    }
    if (removeConnButton) removeConnButton->setEnabled(remove);
    if (editConnButton) editConnButton->setEnabled(edit);
    if (otherConnButton) otherConnButton->setEnabled(other);
}

} // namespace tamberlyn
