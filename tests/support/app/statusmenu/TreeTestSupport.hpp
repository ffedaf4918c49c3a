// The connection tree over a real connection manager: a private support folder and user
// settings, an application context, what the tree takes from the application (the manager,
// the row action, the folder icon and the connection separator), the status menu and the details
// pop-up menu, and connections that the test makes and moves between states.
#pragma once

#include <string>
#include <vector>

#include "CorvantisCore/Configuration/OpenVPNConfiguration.hpp"
#include "Tamberlyn/Connections/VPNConnectionManager.hpp"
#include "Tamberlyn/Shell/ApplicationContext.hpp"
#include "tests/support/app/ShellTestSupport.hpp"
#include "Tamberlyn/StatusMenu/MenuObject.hpp"
#include "Tamberlyn/StatusMenu/TamberlynConnectionMenuItem.hpp"
#include "tests/support/app/statusmenu/MenuTestSupport.hpp"
#include "tests/support/app/connections/ConnectionTestSupport.hpp"
#include "tests/support/app/UserSettingsTestSupport.hpp"
#include "platform/dispatch/RunLoop.hpp"
#include "platform/ui/Menu.hpp"

namespace tamberlyn::testing {

using State = VPNGUIConnection::State;

// A connection whose disconnect ends at once, or never when told so.
class TreeConnection : public VPNGUIConnection {
 public:
  using VPNGUIConnection::VPNGUIConnection;
  bool disconnectsAtOnce = true;
  std::vector<std::string> disconnectReasons;

  void disconnect(bool manual, std::optional<std::string> reason) override {
    disconnectReasons.push_back((manual ? "manual " : "") + reason.value_or(""));
    VPNGUIConnection::disconnect(manual, reason);
    if (disconnectsAtOnce) setStateWithReason({State::disconnected, reason});
  }
  void set(State state) { setStateWithReason({state, std::nullopt}); }
};

class TreeTest : public MenuTest {
 protected:
  // What the tree is handed, as the application's fields would hold it.
  struct TreeFields {
    std::shared_ptr<VPNConnectionManager> vpnConnectionManager;
    std::function<void(TamberlynMenuItem& row)> connectAction;
    std::shared_ptr<platform::Image> folderMenuIcon;
    std::shared_ptr<TamberlynMenuItemSeparator> connectionSeparatorMenuitem;
  };

  void SetUp() override {
    MenuTest::SetUp();
    TreeApplication handed;
    handed.manager = [this] { return application.vpnConnectionManager; };
    handed.connectAction = [this](TamberlynMenuItem& row) {
      if (application.connectAction) application.connectAction(row);
    };
    handed.folderIcon = [this] { return application.folderMenuIcon; };
    handed.connectionSeparator = [this] { return application.connectionSeparatorMenuitem; };
    MenuObject::setApplication(std::move(handed));
    root.setEnvironment("TAMBERLYN_HOME", (root.path() / "home").string());
    VPNConnectionManager::Makers makers;
    makers.node = MenuObject::factory();
    manager = VPNConnectionManager::create(makers);
    application.vpnConnectionManager = manager;
    statusMenu = TamberlynMenu::create();
    detailsMenu = platform::Menu::create("Tamberlyn");
    tree = MenuObject::create("Tamberlyn", "folder", {}, true);
    tree->cocoaSubMenu = statusMenu;
    tree->detailsSubMenu = detailsMenu;
    manager->menuStructure = tree;
  }
  void TearDown() override {
    drain();
    tree.reset();
    statusMenu.reset();
    MenuObject::setApplication({});
    application = {};
    MenuTest::TearDown();
  }

  static void drain() {
    while (platform::RunLoop::main().runOnce()) {
    }
  }
  // A loaded connection; its display name is `name` unless that is empty.
  std::shared_ptr<TreeConnection> connection(const std::string& uid, const std::string& name = {}) {
    auto configuration = std::make_shared<corvantis::OpenVPNConfiguration>();
    if (!name.empty()) configuration->setMetaCommand("name", {name});
    auto c = VPNGUIConnection::make<TreeConnection>(uid, configuration, std::weak_ptr<VPNGUIConnectionDelegate>());
    c->vpnProtocol = "openvpn";
    manager->connectionsQueue->sync([&] { manager->insertConnection(c); });
    return c;
  }
  // Builds the tree as the launch does: the rows, then the separator appended before the
  // posted row builds run.
  void build(const platform::PropertyList::Array& order) {
    tree->createObjectsFromPref(order);
    separator = TamberlynMenuItemSeparator::create();
    application.connectionSeparatorMenuitem = separator;
    statusMenu->insertItem(separator);
    drain();
  }
  static platform::PropertyList::Dictionary entry(const std::string& type, const std::string& name,
                                                  platform::PropertyList::Array children = {}) {
    return {{"type", type}, {"name", name}, {"children", std::move(children)}, {"options", platform::PropertyList::Dictionary{}}};
  }
  static platform::PropertyList::Dictionary conn(const std::string& uid) { return entry("openvpn", uid); }
  static platform::PropertyList::Dictionary folder(const std::string& name, platform::PropertyList::Array children) {
    return entry("folder", name, std::move(children));
  }

  // "A" a row, "(A)" a hidden row, "A>" a row with a submenu, "-" a separator; active rows
  // are marked with "*".
  static std::string rows(const TamberlynMenu& menu) {
    std::string out;
    for (const auto& row : menu.menuItems()) {
      if (!out.empty()) out += " ";
      std::string text;
      if (row->className() == "TamberlynMenuItemSeparator")
        text = "-";
      else
        text = row->titleField() ? row->titleField()->stringValue() : "?";
      if (auto c = std::dynamic_pointer_cast<TamberlynConnectionMenuItem>(row); c && c->active()) text = "*" + text;
      if (row->subMenu()) text += ">";
      out += row->isVisible() ? text : "(" + text + ")";
    }
    return out;
  }
  static std::string items(const platform::Menu& menu) {
    std::string out;
    for (const auto& item : menu.items()) {
      if (!out.empty()) out += " ";
      out += item->title();
      if (item->submenu()) out += "[" + items(*item->submenu()) + "]";
    }
    return out;
  }
  // "Work[2] 1": the tree by stored names.
  static std::string outline(MenuObject& node) {
    std::string out;
    for (const auto& child : node.subObjects) {
      if (!out.empty()) out += " ";
      out += child->name();
      if (child->isFolder()) out += "[" + outline(*child) + "]";
    }
    return out;
  }

  shelltest::TemporaryRoot root;
  PrivateUserSettings user{root.path()};
  TestWallClock wallClock;
  ScopedApplicationContext app{std::make_shared<ApplicationContext>(wallClock.services())};
  TreeFields application;
  std::shared_ptr<VPNConnectionManager> manager;
  std::shared_ptr<TamberlynMenu> statusMenu;
  std::shared_ptr<platform::Menu> detailsMenu;
  std::shared_ptr<MenuObject> tree;
  std::shared_ptr<TamberlynMenuItemSeparator> separator;
};

}  // namespace tamberlyn::testing
