// The details window over a real connection tree and manager: two connections, "Office" (c1)
// and "Home" (c2), with their items in the details menu, and a details window that is the
// application's (with the manager and the details menu) and the target of the items.
#pragma once

#include <memory>
#include <string>

#include "tests/support/app/statusmenu/TreeTestSupport.hpp"
#include "Tamberlyn/Windows/DetailsControls.hpp"
#include "Tamberlyn/Windows/DetailsWindowController.hpp"
#include "platform/ui/Menu.hpp"

namespace tamberlyn::testing {

// A connection whose state changes are only stored: no timers, scripts or registration.
class DetailsConnection : public VPNGUIConnection {
 public:
  using VPNGUIConnection::VPNGUIConnection;
  void stateChanged(State, const std::optional<std::string>&) override {}
  void set(State state) { setStateWithReason({state, std::nullopt}); }
  void traffic(std::uint64_t in, std::uint64_t out) { trafficQueue->sync([&] { appendTrafficRates(in, out); }); }
  std::vector<std::string> disconnects;
  void disconnect(bool manual, std::optional<std::string> reason) override {
    disconnects.push_back((manual ? "manual " : "") + reason.value_or(""));
  }
};

class DetailsTest : public TreeTest {
 protected:
  void SetUp() override {
    TreeTest::SetUp();
    office = add("c1", "Office");
    home = add("c2", "Home");
    build({conn("c1"), conn("c2")});
    details = std::make_shared<DetailsWindowController>();
    DetailsApplication handed;
    handed.manager = [this] { return manager; };
    handed.detailsWindow = [this] { return details; };
    handed.detailsWindowMenu = [this] { return detailsMenu; };
    handed.nodeOfItem = [](const platform::MenuItem& item) -> std::optional<DetailsApplication::Node> {
      auto node = MenuObject::nodeOfDetailsItem(item);
      if (!node) return std::nullopt;
      return DetailsApplication::Node{node->name(), node->detailsMenuItem};
    };
    handed.itemOfConnection = [this](const std::string& uid) {
      return MenuObject::detailsItemOfConnection(manager->menuStructure, uid);
    };
    setDetailsApplication(std::move(handed));
    std::weak_ptr<DetailsWindowController> weak = details;
    MenuObject::setDetailsItemAction([weak](platform::MenuItem& item) {
      if (auto d = weak.lock()) d->selectedConnectionChanged(item);
    });
    ASSERT_TRUE(details->window());
    details->connDropDownMenu->setMenu(detailsMenu);
  }
  void TearDown() override {
    drain();
    MenuObject::setDetailsItemAction(nullptr);
    setDetailsApplication({});
    details.reset();
    TreeTest::TearDown();
  }

  std::shared_ptr<DetailsConnection> add(const std::string& uid, const std::string& name) {
    auto configuration = std::make_shared<corvantis::OpenVPNConfiguration>();
    configuration->setMetaCommand("name", {name});
    auto c = VPNGUIConnection::make<DetailsConnection>(uid, configuration, std::weak_ptr<VPNGUIConnectionDelegate>());
    c->vpnProtocol = "openvpn";
    manager->connectionsQueue->sync([&] { manager->insertConnection(c); });
    return c;
  }
  // Chooses the connection's item in the pop-up's menu, as a user does.
  void choose(const std::string& title) {
    auto* item = detailsMenu->itemWithTitle(title);
    ASSERT_NE(item, nullptr) << title;
    item->performAction();
    drain();
  }

  std::shared_ptr<DetailsConnection> office, home;
  std::shared_ptr<DetailsWindowController> details;
};

}  // namespace tamberlyn::testing
