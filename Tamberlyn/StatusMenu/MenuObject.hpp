// A node of the connection tree: the root, a folder, or a connection node that names its
// connection by uid and asks the connection manager for it whenever it needs it. The tree is
// stored as the "ConnectionOrder" setting, and every node but the root has a row in the status
// menu and an item in the details window's pop-up menu.
//
//   auto root = MenuObject::create("Tamberlyn", "folder", {}, true);   // becomes MenuObject::shared()
//   root->cocoaSubMenu = statusMenu;
//   root->detailsSubMenu = detailsMenu;
//   root->createObjectsFromPref(manager->connectionOrder);
//   root->savePreferences();
//
// Locking. Each node has its own lock over its children, taken parent before child, never the
// other way. No node lock is held across a wait for the main thread or for a disconnect: the
// work is collected under the lock, which is released before the waiting. Rows change only on
// the main thread: a new node's rows are posted there, every other row change waits for it.
// `activeMenuItems` (the root's active rows) is guarded by activeQueue().
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Tamberlyn/Connections/ConnectionTreeNode.hpp"
#include "Tamberlyn/StatusMenu/MenuRowConnection.hpp"
#include "platform/foundation/PropertyList.hpp"

namespace platform {
class DispatchQueue;
class Image;
class Menu;
class MenuItem;
}  // namespace platform

namespace tamberlyn {

class TamberlynConnectionMenuItem;
class TamberlynMenu;
class TamberlynMenuItem;
class TamberlynMenuItemSeparator;
class VPNConnectionManager;
class VPNGUIConnection;

// What a connection row reads of a connection, taken from the connection object. It does not
// keep the connection alive; a connection that has gone reads as disconnected and empty.
class ConnectionRowAdapter : public MenuRowConnection {
 public:
  explicit ConnectionRowAdapter(const std::shared_ptr<VPNGUIConnection>& connection) : connection_(connection) {}

  std::shared_ptr<VPNGUIConnection> connection() const { return connection_.lock(); }

  std::optional<std::string> displayName() const override;
  StateWithReason stateWithReason() const override;
  std::optional<corvantis::IPNetwork> ipv4Address() const override;
  std::optional<corvantis::IPNetwork> ipv6Address() const override;
  std::string connectedTimeShortDescription() const override;
  std::pair<std::string, std::string> trafficRateStrings() const override;
  std::pair<std::string, std::string> menuTrafficTotalStrings() const override;
  std::vector<std::uint64_t> trafficInRates() const override;
  std::vector<std::uint64_t> trafficOutRates() const override;

 private:
  std::weak_ptr<VPNGUIConnection> connection_;
};

// The keychain deletes the tree asks for when it deletes a connection. Either may be unset
// (nothing is deleted then); the application sets them to the keychain's own operations.
struct TreeKeychain {
  std::function<void(const std::string& protocolName, const std::string& uid)> deleteLogin;
  std::function<void(const std::string& protocolName, const std::string& reference, const std::string& uid)>
      deletePassword;
};

// What the tree takes from the running application, which sets it (Tamberlyn/App). Each is
// asked when it is needed, so what the launch makes later is seen; an unset one answers
// nothing.
struct TreeApplication {
  std::function<std::shared_ptr<VPNConnectionManager>()> manager;
  // The action of every connection row, with the row.
  std::function<void(TamberlynMenuItem& row)> connectAction;
  // The icon of folder rows.
  std::function<std::shared_ptr<platform::Image>()> folderIcon;
  // The separator after the connection rows.
  std::function<std::shared_ptr<TamberlynMenuItemSeparator>()> connectionSeparator;
};

class MenuObject : public ConnectionTreeNode, public std::enable_shared_from_this<MenuObject> {
 public:
  using Options = platform::PropertyList::Dictionary;
  using Entry = platform::PropertyList::Dictionary;

  static constexpr const char* activeQueueLabel = "com.corvantis.Tamberlyn.MenuObject.activeQueue";
  // A connection being deleted is given this many looks, this far apart, to disconnect.
  static constexpr int disconnectWaitAttempts = 60;
  static constexpr std::chrono::milliseconds disconnectWaitInterval{500};

  // A detached node; with `rootObject` it also becomes shared().
  static std::shared_ptr<MenuObject> create(std::string name, std::string type, Options options, bool rootObject);
  // The manager's node maker.
  static ConnectionTreeNodeFactory factory();
  // The root made last; null before one is made.
  static std::shared_ptr<MenuObject> shared();
  static const std::shared_ptr<platform::DispatchQueue>& activeQueue();
  static void setKeychain(TreeKeychain keychain);
  static void setApplication(TreeApplication application);
  static TreeApplication application();
  // The node an item of the details pop-up stands for; null for another item.
  static std::shared_ptr<MenuObject> nodeOfDetailsItem(const platform::MenuItem& item);
  // The details item of the connection node with that uid under `root`; null without one.
  static std::shared_ptr<platform::MenuItem> detailsItemOfConnection(const std::shared_ptr<ConnectionTreeNode>& root,
                                                                     const std::string& uid);
  // What choosing a connection's item in the details pop-up does (the details window's
  // choice); items do nothing until it is set.
  using DetailsItemAction = std::function<void(platform::MenuItem& item)>;
  static void setDetailsItemAction(DetailsItemAction action);
  static DetailsItemAction currentDetailsItemAction();
  // How the deletion waits between looks at a disconnecting connection (tests count the waits).
  static void setDisconnectWait(std::function<void(std::chrono::milliseconds)> wait);

  // Two array utilities. Identity for objects.
  template <class T>
  static std::optional<std::size_t> objectArrayFirstIndex(const std::vector<std::shared_ptr<T>>& array,
                                                          const T* object) {
    for (std::size_t i = 0; i < array.size(); ++i)
      if (array[i].get() == object) return i;
    return std::nullopt;
  }

  ~MenuObject() override;

  // --- fields ---------------------------------------------------------------------------------
  std::vector<std::shared_ptr<MenuObject>> subObjects;  // under `lock`
  Options options;  // under `lock`, as the name is
  std::mutex lock;
  std::vector<std::shared_ptr<TamberlynConnectionMenuItem>> activeMenuItems;  // on activeQueue
  const bool root;
  // Rows and menus: written on the main thread. A row's and an item's represented object is a
  // std::weak_ptr<MenuObject> to its node (the node owns its rows).
  std::shared_ptr<TamberlynMenuItem> cocoaMenuItem;
  std::shared_ptr<TamberlynMenu> cocoaSubMenu;
  std::shared_ptr<platform::MenuItem> detailsMenuItem;
  std::shared_ptr<platform::Menu> detailsSubMenu;

  std::shared_ptr<MenuObject> parent() const { return parent_.lock(); }
  bool isFolder() const { return type_ == "folder"; }
  // A folder's title, a connection's uid.
  void setName(std::string name);
  // The folder's title; for a connection node its connection's display name, or the uid when
  // no connection is loaded under it.
  std::string displayName() const;

  // --- tree -----------------------------------------------------------------------------------
  void insertObject(const std::shared_ptr<MenuObject>& child, std::int64_t position, bool needsLock);
  void insertObject(const std::shared_ptr<MenuObject>& child, std::int64_t position) {
    insertObject(child, position, true);
  }
  std::shared_ptr<MenuObject> searchById(const std::string& uuid);
  std::shared_ptr<MenuObject> searchByName(const std::string& name, bool ignoreFolders);
  std::shared_ptr<MenuObject> searchForFirstObject();
  // Sorts `nodes` (all children when none) by display name and gathers them at the place of
  // the first of them.
  void sortSubObjects(const std::optional<std::vector<std::shared_ptr<MenuObject>>>& nodes, bool recursive);

  // --- stored form ----------------------------------------------------------------------------
  std::vector<Entry> preferenceArray();
  void createObjectsFromPref(const platform::PropertyList::Array& entries);
  void createObjectsFromPref(const std::vector<Entry>& entries);
  // Deletes the node with everything below it: each connection's data folder, keychain items
  // and manager entry go too.
  void deleteSelf();

  // --- rows -----------------------------------------------------------------------------------
  void createMenuItems(const std::shared_ptr<MenuObject>& child, std::int64_t index);
  void refreshMenuItem();
  std::shared_ptr<TamberlynConnectionMenuItem> activeMenuItem(const std::shared_ptr<VPNGUIConnection>& connection);
  void refreshActiveMenuItems();
  void updateActiveMenuItems();
  static void updateConnectionSeparator();

  // --- ConnectionTreeNode ---------------------------------------------------------------------
  std::string uuid() const override { return uuid_; }
  std::string type() const override { return type_; }
  std::string name() const override;
  std::optional<std::string> option(const std::string& key) const override;
  std::optional<platform::Data> optionData(const std::string& key) const override;
  std::shared_ptr<ConnectionTreeNode> parentObject() const override { return parent(); }
  std::optional<std::size_t> indexOfSubObject(const ConnectionTreeNode& child) const override;
  std::shared_ptr<ConnectionTreeNode> searchForSubObjectById(const std::string& uuid) override {
    return searchById(uuid);
  }
  std::shared_ptr<ConnectionTreeNode> searchForSubObjectByName(const std::string& name, bool ignoreFolders) override {
    return searchByName(name, ignoreFolders);
  }
  bool isSubObject(const ConnectionTreeNode& node) override;
  void insertObject(const std::shared_ptr<ConnectionTreeNode>& child, std::int64_t position, bool needsLock) override;
  void removeWithNeedsLock(bool needsLock) override;
  void refreshHiddenStatus() override;
  void savePreferences() override;
  void showActiveConnection(const std::shared_ptr<VPNGUIConnection>& connection) override;
  void updateConnectionRow() override { refreshMenuItem(); }

 private:
  MenuObject(std::string name, std::string type, Options options, bool rootObject);
  // Child positions of this node's rows: in its status list, and in its details menu.
  std::int64_t activeRowCount();
  // On the main thread, waiting: this child's rows into (or out of) this node's lists.
  void putBackRows(const std::shared_ptr<MenuObject>& child, std::int64_t index);
  void takeOutRows(const std::shared_ptr<MenuObject>& child);
  // The connection steps of a deletion, then the node's own.
  static void deleteConnectionData(const MenuObject& node);
  void deleteChild(const std::shared_ptr<MenuObject>& child);
  void buildRows(const std::shared_ptr<MenuObject>& child, const std::shared_ptr<VPNGUIConnection>& connection,
                 std::int64_t index);
  // Under activeQueue.
  std::shared_ptr<TamberlynConnectionMenuItem> findActiveRow(const VPNGUIConnection* connection) const;

  const std::string uuid_;
  // Set on the main thread once the node's rows are built (or a posted build found them).
  std::atomic<bool> rowsBuilt_{false};
  std::string type_;
  std::string name_;
  std::weak_ptr<MenuObject> parent_;
};

// The connection with the uid from the application's connection manager, looked up on its
// connection-list queue; null without a manager or such a connection.
std::shared_ptr<VPNGUIConnection> treeConnection(const std::string& uid);

}  // namespace tamberlyn
