// The route table against an editor's list: the add-route window run modally on the headless
// host, the cells the table view shows and the edits it stores.

#include <gtest/gtest.h>

#include <functional>

#include "Tamberlyn/Editor/RouteTable.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/ui/PopUpButton.hpp"
#include "platform/ui/TableView.hpp"
#include "platform/ui/TextField.hpp"
#include "tests/support/WindowHostFixture.hpp"

namespace tamberlyn {
namespace {

const char* const maskAlert =
    "The mask entered is not a valid IPv4 netmask. Please try again or leave the field blank for the default value.";
const char* const routeAlert = "You must enter a Route before saving.";

// Holds the list the table works on. No list at all and an empty list are separate states.
// `writes` counts only what arrives through setRouteList, so a test can set `list` directly
// without disturbing the count and can tell an unchanged list from one stored again with the same
// content.
class Editor : public RouteTableDelegate {
 public:
  // Hands out a copy, so a change by the table takes effect only when it is passed back through
  // setRouteList.
  std::optional<RouteList> routeList() const override { return list; }
  void setRouteList(std::optional<RouteList> l) override {
    list = std::move(l);
    ++writes;
  }
  std::optional<RouteList> list = RouteList{};
  int writes = 0;
};

// Connects a RouteTable to an editor and a real table view. Tests either drive the add-route
// window through add or call the table's data methods directly, then compare the editor's list,
// the cells and the host's alerts.
class RouteTableTest : public WindowHostTest {
 protected:
  void SetUp() override {
    WindowHostTest::SetUp();
    editor = std::make_shared<Editor>();
    tableView = std::make_shared<platform::TableView>(platform::Rect(0, 0, 500, 200));
    // The columns stand in the order of a RouteRow's fields, so column 2 is the mask and column 4
    // the metric both in the view and in a stored row.
    for (const char* id : {"ip", "routecolumn", "maskcolumn", "gatewaycolumn", "metriccolumn"})
      tableView->addTableColumn(std::make_shared<platform::TableColumn>(id, 90));
    table = RouteTable::create();
    table->set(editor, tableView);
    tableView->reloadData();
  }

  platform::TextField& field(const std::weak_ptr<platform::TextField>& f) { return *f.lock(); }
  platform::PopUpButton& menu(const std::weak_ptr<platform::PopUpButton>& m) { return *m.lock(); }

  // Opens the add-route window and, inside its modal run, fills it as given and presses Add.
  // Returns whether the window was still open after Add (it is then cancelled).
  bool add(int version, const std::string& route, const std::string& mask, int gateway = 0,
           const std::string& gatewayText = "", const std::string& metric = "") {
    bool stillOpen = false;
    // Has to be queued before addItem, which does not return until the modal run is over. The
    // block can refer to the locals because it runs inside that call.
    platform::DispatchQueue::main()->async([&] {
      EXPECT_EQ(platform::Application::shared().modalWindow(), table->routeWindow.get());
      // The version comes first: changing it puts the gateway back to item 0 and empties the
      // gateway field, which would undo a gateway chosen earlier.
      menu(table->ipVersionMenu).chooseItem(version);
      field(table->routeField).setStringValue(route);
      field(table->maskField).setStringValue(mask);
      menu(table->gatewayMenu).chooseItem(gateway);
      // For the other choices the menu itself fills the field, for example with "vpn_gateway", so
      // typed text is used only with the address item.
      if (gateway == RouteTable::gatewayAddress) field(table->gatewayField).setStringValue(gatewayText);
      field(table->metricField).setStringValue(metric);
      table->saveAdd();
      stillOpen = platform::Application::shared().modalWindow() == table->routeWindow.get() &&
                  table->routeWindow->isVisible();
      // A refused Add leaves the window up; without this cancel the modal run would not end and
      // addItem would not return.
      if (stillOpen) table->cancelAdd();
    });
    table->addItem();
    EXPECT_FALSE(table->routeWindow->isVisible());
    return stillOpen;
  }

  std::string shown(const char* column, int row) {
    auto value = table->tableViewObjectValue(*tableView, tableView->tableColumnWithIdentifier(column), row);
    // The pointer form of any_cast gives null for an empty value or another type, so a cell
    // without a value stays distinct from one holding an empty string.
    const auto* text = std::any_cast<std::string>(&value);
    return text ? *text : "<nothing>";
  }

  // Joins title and message of each alert, oldest first. The record grows throughout a test, so
  // callers compare its size before and after a step.
  std::vector<std::string> alerts() const {
    std::vector<std::string> out;
    for (const auto& r : host->modalRequests())
      if (r.kind == platform::ModalRequest::Kind::alert) out.push_back(r.title + " / " + r.message);
    return out;
  }

  std::shared_ptr<Editor> editor;
  std::shared_ptr<platform::TableView> tableView;
  std::shared_ptr<RouteTable> table;
};

TEST_F(RouteTableTest, IPv4MasksAreStoredAsDottedMasksOrRefusedWithTheMaskAlert) {
  struct Case {
    const char* typed;
    const char* stored;  // null: refused
  };
  const Case cases[] = {
      {"24", "255.255.255.0"},   {"/24", "255.255.255.0"}, {"24/", "255.255.255.0"}, {"+24", "255.255.255.0"},
      {"//24//", "255.255.255.0"}, {"0", "0.0.0.0"},       {"32", "255.255.255.255"}, {"1", "128.0.0.0"},
      {"255.0.255.0", "255.0.255.0"}, {"default", "default"}, {"", "default"},
      {"33", nullptr},           {"-1", nullptr},          {"2/4", nullptr},         {" 24", nullptr},
      {"24 ", nullptr},          {"fe80::1", nullptr},     {"/", nullptr},           {"+", nullptr},
      {"Default", nullptr},      {"99999999999999999999999", nullptr}, {"0x18", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    // The list starts with one row, so that an accepted route is seen to be appended and a refused
    // one to leave the existing row alone.
    editor->list = RouteList{{"4", "10.1.0.0", "255.255.0.0", "default", "default"}};
    const auto before = *editor->list;
    const size_t alertsBefore = alerts().size();
    // Item 0 of the version menu is IPv4, stored as "4"; item 1 is IPv6, stored as "6".
    const bool stillOpen = add(0, "10.2.0.0", c.typed);
    if (c.stored) {
      EXPECT_FALSE(stillOpen);
      ASSERT_EQ(editor->list->size(), 2u);
      EXPECT_EQ(editor->list->back(), (RouteRow{"4", "10.2.0.0", c.stored, "default", "default"}));
      EXPECT_EQ(alerts().size(), alertsBefore);
    } else {
      EXPECT_TRUE(stillOpen);
      EXPECT_EQ(*editor->list, before);
      ASSERT_EQ(alerts().size(), alertsBefore + 1);
      EXPECT_EQ(alerts().back(), std::string("The Route Could Not Be Added / ") + maskAlert);
    }
  }
  // The table shows the default mask as the host mask.
  editor->list = RouteList{{"4", "10.2.0.0", "default", "default", "default"}};
  // Only the display is translated; the stored row keeps the word "default".
  EXPECT_EQ(shown("maskcolumn", 0), "255.255.255.255");
}

TEST_F(RouteTableTest, AnEmptyRouteIsRefusedAndNothingElseIsChecked) {
  // The mask is a valid one, so the single alert can only come from the empty route.
  EXPECT_TRUE(add(0, "", "24"));
  EXPECT_EQ(editor->list->size(), 0u);
  ASSERT_EQ(alerts().size(), 1u);
  EXPECT_EQ(alerts().back(), std::string("The Route Could Not Be Added / ") + routeAlert);

  // Route, gateway and metric reach the list as typed.
  EXPECT_FALSE(add(0, "not an address", "", RouteTable::gatewayAddress, "nowhere", "high"));
  EXPECT_EQ(editor->list->back(), (RouteRow{"4", "not an address", "default", "nowhere", "high"}));
  EXPECT_FALSE(add(0, "10.3.0.0", "16", RouteTable::gatewayVPN, "", "5"));
  EXPECT_EQ(editor->list->back(), (RouteRow{"4", "10.3.0.0", "255.255.0.0", "vpn_gateway", "5"}));
  EXPECT_FALSE(add(0, "10.4.0.0", "16", RouteTable::gatewayNet));
  EXPECT_EQ(editor->list->back(), (RouteRow{"4", "10.4.0.0", "255.255.0.0", "net_gateway", "default"}));
  // Three of the four attempts were accepted. The test never reloads the view, so the count also
  // shows that adding a route does.
  EXPECT_EQ(tableView->numberOfRows(), 3);

  // An editor without a list gets one.
  editor->list.reset();
  EXPECT_FALSE(add(0, "10.5.0.0", ""));
  ASSERT_TRUE(editor->list);
  EXPECT_EQ(editor->list->size(), 1u);
}

TEST_F(RouteTableTest, IPv6PrefixesAreStoredAsTypedAndOnlyDefaultOrAnAddressMayBeTheGateway) {
  struct Case {
    const char* typed;
    const char* shown;
  };
  // Unlike an IPv4 mask, the prefix is neither checked nor converted, so "letters" passes. An
  // empty one is stored empty, not as "default", yet both are shown as 128.
  for (const Case& c : {Case{"64", "64"}, Case{"letters", "letters"}, Case{"", "128"}, Case{"default", "128"}}) {
    SCOPED_TRACE(c.typed);
    editor->list = RouteList{};
    EXPECT_FALSE(add(1, "fd00:1::", c.typed, RouteTable::gatewayAddress, "fd00::1"));
    ASSERT_EQ(editor->list->size(), 1u);
    EXPECT_EQ(editor->list->front(), (RouteRow{"6", "fd00:1::", c.typed, "fd00::1", "default"}));
    EXPECT_EQ(shown("maskcolumn", 0), c.shown);
  }

  auto& version = menu(table->ipVersionMenu);
  auto& gateway = menu(table->gatewayMenu);
  auto& address = field(table->gatewayField);
  // Goes to IPv6, back to IPv4 and to IPv6 again, so the two keyword items are seen being
  // disabled, enabled and disabled once more.
  for (int v : {1, 0, 1}) {
    SCOPED_TRACE(v);
    // Starts from a gateway other than item 0, so that the reset has something to undo.
    // selectItemAtIndex can pick the VPN item even while IPv6 has it disabled, which chooseItem
    // refuses, and gatewayChanged is then called by hand to bring the field in line.
    gateway.selectItemAtIndex(v == 1 ? RouteTable::gatewayAddress : RouteTable::gatewayVPN);
    table->gatewayChanged();
    version.chooseItem(v);  // runs ipVersionChanged
    EXPECT_EQ(gateway.indexOfSelectedItem(), 0);
    EXPECT_EQ(address.stringValue(), "");
    EXPECT_FALSE(address.isEnabled());
    EXPECT_EQ(gateway.items()[1].enabled, v == 0);
    EXPECT_EQ(gateway.items()[2].enabled, v == 0);
    EXPECT_TRUE(gateway.items()[0].enabled);
    EXPECT_TRUE(gateway.items()[3].enabled);
    if (v == 1) {
      // A disabled item cannot be chosen; chooseItem reports this by returning false.
      EXPECT_FALSE(gateway.chooseItem(RouteTable::gatewayVPN));
    }
  }
}

TEST_F(RouteTableTest, TheGatewayFieldFollowsTheGatewayChoice) {
  auto& gateway = menu(table->gatewayMenu);
  auto& address = field(table->gatewayField);
  struct Case {
    int item;
    const char* text;
    bool enabled;
  };
  // Only item 3, the address, opens the field for typing. Items 1 and 2 put their keyword in it,
  // and item 0 leaves it empty and disabled.
  const Case cases[] = {{3, "", true}, {1, "vpn_gateway", false}, {2, "net_gateway", false}, {0, "", false}};
  for (const auto& c : cases) {
    // Puts text in the field before each choice, so that a case expecting an empty field proves
    // the text was cleared.
    address.setStringValue("typed");
    gateway.chooseItem(c.item);
    EXPECT_EQ(address.stringValue(), c.text) << c.item;
    EXPECT_EQ(address.isEnabled(), c.enabled) << c.item;
  }
}

TEST_F(RouteTableTest, TheAddWindowKeepsRouteMaskAndMetricButNotTheGatewayChoice) {
  // The expectations sit in a queued block; if that block never ran, they would be skipped without
  // a failure. This flag shows that it did.
  bool checked = false;
  platform::DispatchQueue::main()->async([&] {
    field(table->routeField).setStringValue("10.9.0.0");
    field(table->maskField).setStringValue("16");
    field(table->metricField).setStringValue("7");
    menu(table->gatewayMenu).chooseItem(RouteTable::gatewayNet);
    // Cancelled, not added: the list must stay empty while the typed text waits for the next
    // opening.
    table->cancelAdd();
  });
  table->addItem();
  EXPECT_EQ(editor->list->size(), 0u);
  platform::DispatchQueue::main()->async([&] {
    EXPECT_EQ(field(table->routeField).stringValue(), "10.9.0.0");
    // The mask is still "16" as typed, since it is turned into a dotted mask only for the stored
    // row.
    EXPECT_EQ(field(table->maskField).stringValue(), "16");
    EXPECT_EQ(field(table->metricField).stringValue(), "7");
    EXPECT_EQ(menu(table->gatewayMenu).indexOfSelectedItem(), 0);
    EXPECT_EQ(field(table->gatewayField).stringValue(), "");
    checked = true;
    table->cancelAdd();
  });
  table->addItem();
  EXPECT_TRUE(checked);
}

TEST_F(RouteTableTest, CellsShowTheRowWithDefaultsForWhatIsMissing) {
  editor->list = RouteList{
      {"4", "10.0.0.0", "default", "default", "default"},
      {"6", "fd00::", "", "default", "10"},
      {"4", "10.1.0.0"},  // from a file: version and route only
      {"4", "10.2.0.0", "255.255.0.0", "10.0.0.1", "5"},
      {},
  };
  tableView->reloadData();
  ASSERT_EQ(tableView->numberOfRows(), 5);
  struct Case {
    int row;
    const char* ip;
    const char* route;
    const char* mask;
    const char* gateway;
    const char* metric;
  };
  const Case cases[] = {
      {0, "4", "10.0.0.0", "255.255.255.255", "Default", "Default"},
      {1, "6", "fd00::", "128", "Default", "10"},
      {2, "4", "10.1.0.0", "Default", "Default", "Default"},
      {3, "4", "10.2.0.0", "255.255.0.0", "10.0.0.1", "5"},
      {4, "Default", "Default", "Default", "Default", "Default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    EXPECT_EQ(shown("ip", c.row), c.ip);
    EXPECT_EQ(shown("routecolumn", c.row), c.route);
    EXPECT_EQ(shown("maskcolumn", c.row), c.mask);
    EXPECT_EQ(shown("gatewaycolumn", c.row), c.gateway);
    EXPECT_EQ(shown("metriccolumn", c.row), c.metric);
  }
  // What the table view itself put in a cell.
  auto* cell = dynamic_cast<platform::TextField*>(tableView->viewAtColumn(2, 0));
  ASSERT_TRUE(cell);
  // Column 2 is the mask, so the view has to show the translated text and not the stored
  // "default".
  EXPECT_EQ(cell->stringValue(), "255.255.255.255");

  // Rows outside the list, another column, no column: nothing.
  EXPECT_EQ(shown("routecolumn", 5), "<nothing>");
  // The list has rows 0 to 4, so 5 and -1 are the nearest indexes outside it on either side.
  EXPECT_EQ(shown("routecolumn", -1), "<nothing>");
  auto other = std::make_shared<platform::TableColumn>("other");
  EXPECT_FALSE(table->tableViewObjectValue(*tableView, other.get(), 0).has_value());
  EXPECT_FALSE(table->tableViewObjectValue(*tableView, nullptr, 0).has_value());
}

TEST_F(RouteTableTest, EditedCellsAreStoredCleanedAndShortRowsAreExtended) {
  struct Case {
    const char* column;
    std::string typed;
    RouteRow stored;
  };
  // Text is cleaned before it is stored: blanks and line ends around it go, a line break inside,
  // \n or \r\n, becomes one blank, and "default" in any case becomes lower case. An empty route is
  // stored as "default". The edited row starts with three fields and is filled up to five with
  // "default".
  const Case cases[] = {
      {"routecolumn", "", {"4", "default", "default", "default", "default"}},
      {"gatewaycolumn", "DEFAULT", {"4", "10.0.0.0", "default", "default", "default"}},
      {"gatewaycolumn", "DeFaUlT", {"4", "10.0.0.0", "default", "default", "default"}},
      {"metriccolumn", "a\nb", {"4", "10.0.0.0", "default", "default", "a b"}},
      {"metriccolumn", "a\r\nb", {"4", "10.0.0.0", "default", "default", "a b"}},
      {"metriccolumn", " \t7\n", {"4", "10.0.0.0", "default", "default", "7"}},
      {"maskcolumn", "255.255.0.0", {"4", "10.0.0.0", "255.255.0.0", "default", "default"}},
      {"ip", "6", {"6", "10.0.0.0", "default", "default", "default"}},
  };
  for (const auto& c : cases) {
    // The parentheses make the inner sum a std::string first; two plain character pointers could
    // not be added.
    SCOPED_TRACE(c.column + (" " + c.typed));
    editor->list = RouteList{{"4", "10.0.0.0", "default"}, {"4", "10.9.0.0"}};  // three positions, as from a file
    table->tableViewSetObjectValue(*tableView, std::any(c.typed), tableView->tableColumnWithIdentifier(c.column), 0);
    ASSERT_EQ(editor->list->size(), 2u);
    EXPECT_EQ(editor->list->front(), c.stored);
    // Only the edited row is extended; its neighbour keeps its two fields.
    EXPECT_EQ(editor->list->back(), (RouteRow{"4", "10.9.0.0"}));
  }

  // Through the table view's own editing: a selected row's cell, edited and ended with Return.
  editor->list = RouteList{{"4", "10.0.0.0", "default", "default", "default"}};
  tableView->reloadData();
  tableView->selectRowIndexes({0}, false);
  // Column 4 of row 0 is the metric, which is why index 4 of the stored row is checked afterwards.
  tableView->editColumn(4, 0);
  ASSERT_TRUE(tableView->fieldEditor());
  tableView->fieldEditor()->setStringValue("DEFAULT");
  tableView->endEditing(true);
  EXPECT_EQ(editor->list->front()[4], "default");

  // Nothing is stored for a value that is not text, another column or a row outside the list.
  editor->list = RouteList{{"4", "10.0.0.0"}};
  // Earlier edits have raised the count. From zero, it also reveals a write that would store an
  // identical list.
  editor->writes = 0;
  auto other = std::make_shared<platform::TableColumn>("other");
  table->tableViewSetObjectValue(*tableView, std::any(5), tableView->tableColumnWithIdentifier("metriccolumn"), 0);
  table->tableViewSetObjectValue(*tableView, std::any(std::string("x")), other.get(), 0);
  table->tableViewSetObjectValue(*tableView, std::any(std::string("x")), nullptr, 0);
  // Row 1 is the first index past the end of this list of one row.
  table->tableViewSetObjectValue(*tableView, std::any(std::string("x")), tableView->tableColumnWithIdentifier("ip"), 1);
  EXPECT_EQ(editor->writes, 0);
  // A rejected edit must not extend the short row to five fields either.
  EXPECT_EQ(editor->list->front(), (RouteRow{"4", "10.0.0.0"}));
}

TEST_F(RouteTableTest, DeleteRemovesTheSelectedRowOnly) {
  editor->list = RouteList{{"4", "10.0.0.0"}, {"4", "10.1.0.0"}, {"4", "10.2.0.0"}};
  tableView->reloadData();
  // With nothing selected, deleteItem must not even write the same list back, hence the check on
  // `writes`.
  tableView->deselectAll();
  table->deleteItem();
  EXPECT_EQ(editor->list->size(), 3u);
  EXPECT_EQ(editor->writes, 0);

  tableView->selectRowIndexes({1}, false);
  table->deleteItem();
  EXPECT_EQ(*editor->list, (RouteList{{"4", "10.0.0.0"}, {"4", "10.2.0.0"}}));
  // The count falls without a reload in the test, so deleteItem refreshes the view itself.
  EXPECT_EQ(tableView->numberOfRows(), 2);

  // A selection the list no longer has removes nothing.
  tableView->selectRowIndexes({1}, false);
  // The list shrinks without a reload, so the view still has row 1 selected while the list has
  // only row 0. The index must be checked against the list and not against the view.
  editor->list = RouteList{{"4", "10.0.0.0"}};
  table->deleteItem();
  EXPECT_EQ(editor->list->size(), 1u);
}

TEST_F(RouteTableTest, WithoutAnEditorOrAListTheTableIsEmptyAndUnchanged) {
  // Here the editor exists but has no list. Reading gives nothing, and neither editing nor
  // deleting creates a list; adding a route does.
  editor->list.reset();
  EXPECT_EQ(table->numberOfRows(*tableView), 0);
  EXPECT_FALSE(table->tableViewObjectValue(*tableView, tableView->tableColumnWithIdentifier("ip"), 0).has_value());
  table->tableViewSetObjectValue(*tableView, std::any(std::string("x")), tableView->tableColumnWithIdentifier("ip"), 0);
  tableView->selectRowIndexes({0}, false);
  table->deleteItem();
  EXPECT_FALSE(editor->list);

  // The delegate is held weakly: once the editor is gone the table shows nothing.
  editor->list = RouteList{{"4", "10.0.0.0"}};
  tableView->reloadData();
  EXPECT_EQ(tableView->numberOfRows(), 1);
  // Drops the fixture's reference, so the table's weak one expires. The list still held a row
  // until then, so the 0 below comes from the missing editor.
  editor.reset();
  tableView->reloadData();
  EXPECT_EQ(tableView->numberOfRows(), 0);
}

}  // namespace
}  // namespace tamberlyn
