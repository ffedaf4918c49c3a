// The tree's rows in the status menu and its items in the details pop-up menu, the active rows
// at the top of the status menu, the rule that hides top-level rows of active connections and
// the rule for the separator after the connection rows.
#include <algorithm>

#include "CorvantisCore/Core/DispatchHelpers.hpp"
#include "Tamberlyn/Connections/VPNGUIConnection.hpp"
#include "Tamberlyn/StatusMenu/MenuObject.hpp"
#include "Tamberlyn/StatusMenu/TamberlynConnectionMenuItem.hpp"
#include "Tamberlyn/StatusMenu/TamberlynMenu.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/ui/Image.hpp"
#include "platform/ui/Menu.hpp"

namespace tamberlyn {

namespace {

// A null row is accepted, since a node may have no row yet. The menu is told of the change so that
// it lays its rows out again; a row that is in no menu only keeps the flag.
void setRowVisible(const std::shared_ptr<TamberlynMenuItem>& row, bool visible) {
  if (!row) return;
  row->setVisible(visible);
  if (auto menu = row->superMenu.lock()) menu->updateLayout(*row);
}

// The application's action is looked up when the row is chosen, not when the row is made, so an
// action set later still reaches rows made before it. With no action set, the choice does nothing.
void connectAction(TamberlynMenuItem& row) {
  auto app = MenuObject::application();
  if (app.connectAction) app.connectAction(row);
}

// The connection is wrapped in a ConnectionRowAdapter, and findActiveRow() relies on that: it
// casts back to the adapter to learn which connection a row belongs to.
std::shared_ptr<TamberlynConnectionMenuItem> connectionRow(const std::shared_ptr<VPNGUIConnection>& connection,
                                                           bool active) {
  return TamberlynConnectionMenuItem::create(std::make_shared<ConnectionRowAdapter>(connection), active, connectAction);
}

// Every state but disconnected counts as active, so a connection has its active row from
// connecting until it has finished disconnecting. No connection counts as inactive.
bool isActive(const std::shared_ptr<VPNGUIConnection>& connection) {
  return connection && connection->stateWithReason().state != VPNGUIConnection::State::disconnected;
}

}  // namespace

// Only the root has active rows above its children, so any other node answers 0 without entering
// activeQueue.
std::int64_t MenuObject::activeRowCount() {
  if (!root) return 0;
  return activeQueue()->syncResult([this] { return static_cast<std::int64_t>(activeMenuItems.size()); });
}

// The connection is looked up on the calling thread and the rows are built later on the main
// queue. Capturing self keeps this node alive until then. A negative index asks buildRows() to
// find the position at that time.
void MenuObject::createMenuItems(const std::shared_ptr<MenuObject>& child, std::int64_t index) {
  if (!child) return;
  std::shared_ptr<VPNGUIConnection> connection;
  if (!child->isFolder()) connection = treeConnection(child->name_);
  auto self = shared_from_this();
  platform::DispatchQueue::main()->async([self, child, connection, index] { self->buildRows(child, connection, index); });
}

void MenuObject::buildRows(const std::shared_ptr<MenuObject>& child, const std::shared_ptr<VPNGUIConnection>& connection,
                           std::int64_t index) {
  // A node moved or inserted again before this ran has a build of its own posted: only the
  // first makes rows.
  if (child->rowsBuilt_) return;
  // The rows go where the node is now, which is this node unless it moved in the meantime.
  auto parentNode = child->parent();
  // A negative index is replaced by the child's present position among its siblings, or by their
  // count, which appends, when it is not found there. The lock is released again before
  // activeRowCount() enters activeQueue.
  std::int64_t i = index;
  if (parentNode && i < 0) {
    std::lock_guard guard(parentNode->lock);
    i = static_cast<std::int64_t>(
        objectArrayFirstIndex(parentNode->subObjects, child.get()).value_or(parentNode->subObjects.size()));
  }
  // Each active row takes two places at the top of the root's menu, the row and its separator.
  // With 2 active rows, the child at index 3 goes to 3 + 2 * 2 = 7. The details menu has no active
  // rows and uses plain i.
  const std::int64_t statusIndex = parentNode ? i + 2 * parentNode->activeRowCount() : 0;
  const std::shared_ptr<TamberlynMenu> statusList = parentNode ? parentNode->cocoaSubMenu : nullptr;
  const std::shared_ptr<platform::Menu> detailsMenu = parentNode ? parentNode->detailsSubMenu : nullptr;
  // The reference is weak because the node owns its row and item; a strong one back to the node
  // would keep all of them alive for good.
  const std::weak_ptr<MenuObject> represented = child;
  auto app = application();

  std::shared_ptr<TamberlynMenuItem> row;
  std::shared_ptr<platform::MenuItem> item;
  if (child->isFolder()) {
    if (statusList) {
      row = TamberlynMenuItem::create(child->name_, app.folderIcon ? app.folderIcon() : nullptr, nullptr);
      statusList->insertItem(row, statusIndex);
    }
    // Both submenus are made even if the folder itself gets no row or item, because the folder's
    // children take them from their parent when their own rows are built.
    child->cocoaSubMenu = TamberlynMenu::create();
    if (row) {
      row->setSubMenu(child->cocoaSubMenu);
      row->representedObject = represented;
    }
    child->detailsSubMenu = platform::Menu::create(child->name_);
    if (detailsMenu) {
      item = platform::MenuItem::create(child->name_);
      item->setImage(platform::Image::named("menu_folder"));
      item->setSubmenu(child->detailsSubMenu);
      item->setRepresentedObject(represented);
      detailsMenu->insertItem(item, static_cast<int>(i));
    }
  } else {
    // Unlike a folder's, this row is made even without a menu to hold it. It is kept in
    // cocoaMenuItem, from where putBackRows() can insert it later.
    row = connectionRow(connection, false);
    row->representedObject = represented;
    if (statusList) statusList->insertItem(row, statusIndex);
    if (detailsMenu) {
      item = platform::MenuItem::create(connection ? connection->name() : child->name_, [](platform::MenuItem& chosen) {
        if (auto action = currentDetailsItemAction()) action(chosen);
      });
      item->setRepresentedObject(represented);
      detailsMenu->insertItem(item, static_cast<int>(i));
    }
  }
  child->cocoaMenuItem = row;
  child->detailsMenuItem = item;
  child->rowsBuilt_ = true;
}

// Reuses the rows a child already has instead of building new ones, and has placed them when it
// returns. A child whose build is still waiting has none yet, so nothing happens here and
// buildRows() places them under the parent of that moment.
void MenuObject::putBackRows(const std::shared_ptr<MenuObject>& child, std::int64_t index) {
  const std::int64_t statusIndex = index + 2 * activeRowCount();
  auto self = shared_from_this();
  corvantis::syncOnMain([&] {
    const std::weak_ptr<MenuObject> represented = child;
    if (auto row = child->cocoaMenuItem; row && cocoaSubMenu) {
      // The row leaves the menu it is still in before it is inserted, so it never stands in two
      // menus, and the index counts places without it.
      if (auto old = std::dynamic_pointer_cast<TamberlynMenu>(row->superMenu.lock())) old->removeItem(row);
      cocoaSubMenu->insertItem(row, statusIndex);
      row->representedObject = represented;
    }
    if (auto item = child->detailsMenuItem; item && detailsSubMenu) {
      detailsSubMenu->insertItem(item, static_cast<int>(index));
      item->setRepresentedObject(represented);
    }
  });
}

// The rows only leave the menus: the child keeps them, so that putBackRows() can insert them again
// under this or another node.
void MenuObject::takeOutRows(const std::shared_ptr<MenuObject>& child) {
  auto self = shared_from_this();
  corvantis::syncOnMain([&] {
    if (auto row = child->cocoaMenuItem; row && cocoaSubMenu) cocoaSubMenu->removeItem(row);
    if (auto item = child->detailsMenuItem; item && detailsSubMenu && item->menu() == detailsSubMenu.get())
      detailsSubMenu->removeItem(item.get());
  });
}

// The cast fails for a folder's row, so only connection rows are refreshed. The item's title is
// likewise left alone for folders.
void MenuObject::refreshMenuItem() {
  auto self = shared_from_this();
  corvantis::syncOnMain([self] {
    if (auto row = std::dynamic_pointer_cast<TamberlynConnectionMenuItem>(self->cocoaMenuItem)) row->update(false);
    // The details pop-up's item carries the name too, which a rename changes.
    if (!self->isFolder() && self->detailsMenuItem) self->detailsMenuItem->setTitle(self->displayName());
  });
}

// Matches by the identity of the connection object, not by its name. It reads activeMenuItems
// without entering activeQueue, so the caller has to be on that queue, as activeMenuItem() is.
std::shared_ptr<TamberlynConnectionMenuItem> MenuObject::findActiveRow(const VPNGUIConnection* connection) const {
  std::shared_ptr<TamberlynConnectionMenuItem> found;
  for (const auto& row : activeMenuItems) {
    auto adapter = std::dynamic_pointer_cast<ConnectionRowAdapter>(row->connection);
    if (adapter && adapter->connection().get() == connection) found = row;
  }
  return found;
}

std::shared_ptr<TamberlynConnectionMenuItem> MenuObject::activeMenuItem(const std::shared_ptr<VPNGUIConnection>& connection) {
  return activeQueue()->syncResult([&] { return findActiveRow(connection.get()); });
}

// Brings the active row in line with the connection's state: makes it, refreshes it or takes it
// away. It can be called again for the same state, as an existing row is only refreshed and a
// missing one is not removed twice.
void MenuObject::showActiveConnection(const std::shared_ptr<VPNGUIConnection>& connection) {
  if (!connection) return;
  auto self = shared_from_this();
  corvantis::syncOnMain([&] {
    auto row = activeMenuItem(connection);
    if (isActive(connection)) {
      if (!row) {
        row = connectionRow(connection, true);
        // The newest connection goes first in the list and in the menu alike, which keeps both in
        // the same order.
        activeQueue()->sync([&] { activeMenuItems.insert(activeMenuItems.begin(), row); });
        if (cocoaSubMenu) {
          cocoaSubMenu->insertItem(row, 0);
          if (row->separator) cocoaSubMenu->insertItem(row->separator, 1);
        }
        // The active row stands for the same node as the tree row, and the node then hides its
        // tree row if it is at the top level, so that the connection is not listed twice there.
        if (auto node = searchByName(connection->uid, true)) {
          row->representedObject = std::weak_ptr<MenuObject>(node);
          node->refreshHiddenStatus();
        }
      }
      row->update(false);
      return;
    }
    bool removed = false;
    activeQueue()->sync([&] {
      if (!row) return;
      if (cocoaSubMenu) {
        cocoaSubMenu->removeItem(row);
        // The separator goes with its row; one left behind would break the two places per active
        // row that the index calculations count on.
        if (row->separator) cocoaSubMenu->removeItem(row->separator);
      }
      if (auto i = objectArrayFirstIndex(activeMenuItems, row.get()))
        activeMenuItems.erase(activeMenuItems.begin() + static_cast<std::ptrdiff_t>(*i));
      removed = true;
    });
    // The node search takes node locks; it runs after leaving activeQueue.
    if (removed)
      if (auto node = searchByName(connection->uid, true)) setRowVisible(node->cocoaMenuItem, true);
  });
}

// Acts only while the connection is active: the tree row is hidden at the top level and shown
// inside a folder, so a row moved from the top into a folder appears again. Showing it after a
// disconnect is left to showActiveConnection().
void MenuObject::refreshHiddenStatus() {
  auto connection = treeConnection(name_);
  auto parentNode = parent();
  if (!isActive(connection) || !parentNode) return;
  auto self = shared_from_this();
  const bool topLevel = parentNode->root;
  corvantis::syncOnMain([&] { setRowVisible(cocoaMenuItem, !topLevel); });
  if (topLevel) updateConnectionSeparator();
}

void MenuObject::refreshActiveMenuItems() {
  for (const auto& row : activeMenuItems) row->update(false);
}

// Titles are kept, so update() does not touch the width and it is worked out here. While the menu
// is open the width may only grow, which stops it from jumping with each new traffic text; in a
// closed menu it may shrink too.
void MenuObject::updateActiveMenuItems() {
  for (const auto& row : activeMenuItems) {
    row->update(true);
    auto menu = row->superMenu.lock();
    row->recomputeMinimumWidth(true, row->active() && menu && menu->menuVisible());
  }
}

void MenuObject::updateConnectionSeparator() {
  auto rootNode = shared();
  auto app = application();
  auto separator = app.connectionSeparator ? app.connectionSeparator() : nullptr;
  if (!rootNode || !separator) return;
  bool anyFolder = false;
  {
    std::lock_guard guard(rootNode->lock);
    anyFolder = std::any_of(rootNode->subObjects.begin(), rootNode->subObjects.end(),
                            [](const auto& child) { return child->isFolder(); });
  }
  bool show = true;
  // Without folders all connections are at the top level, where active ones are hidden. With 2
  // children and 2 active rows nothing is left below the active rows, so the separator is hidden;
  // with 3 children and 2 active rows it shows.
  if (!anyFolder)
    activeQueue()->sync([&] {
      std::size_t children = 0;
      {
        std::lock_guard guard(rootNode->lock);
        children = rootNode->subObjects.size();
      }
      show = children != rootNode->activeMenuItems.size();
    });
  corvantis::syncOnMain([&] { setRowVisible(separator, show); });
}

}  // namespace tamberlyn
