// The tree's rows in the status menu and the details pop-up: active rows, the hiding of
// top-level rows of active connections, the separator rule and the index arithmetic.
#include <map>
#include <sstream>

#include "tests/support/app/statusmenu/TreeTestSupport.hpp"

namespace tamberlyn::testing {
namespace {

using platform::PropertyList;

// Drives the manager and the tree with short text steps and turns both menus into one line of
// text, so a case can state the whole expected picture. The connections are kept by uid and enter
// the tree when build is given an order that names them.
class TreeRowsTest : public TreeTest {
 protected:
  void SetUp() override {
    TreeTest::SetUp();
    for (auto [uid, name] : {std::pair{"u1", "One"}, {"u2", "Two"}, {"u3", "Three"}, {"u4", "Four"}})
      connections[uid] = connection(uid, name);
  }
  // The manager's refresh after a state change: the tree row, then the active row.
  void setState(const std::string& uid, State state) {
    // at throws for an uid that is not in the map, whereas the index operator would add a null
    // connection and fail later in a less obvious place.
    auto c = connections.at(uid);
    c->set(state);
    manager->refreshMenuItems(c);
    drain();
  }
  // "connect u1", "connecting u1", "disconnect u1", "move u1 top", "move u1 Work", "append u4",
  // "sort", "delete Work".
  void run(const std::string& step) {
    std::istringstream in(step);
    std::string verb, what, where;
    in >> verb >> what >> where;
    // Reading a missing word leaves it empty, so steps such as "sort" need no special parsing. A
    // move takes its connection by uid, with true, and its folder by name, with false; a null
    // target means the top level, and -1 adds at the end.
    if (verb == "connect") setState(what, State::connected);
    else if (verb == "connecting") setState(what, State::connecting);
    else if (verb == "disconnect") setState(what, State::disconnected);
    else if (verb == "move") manager->moveMenuObject(tree->searchByName(what, true)->uuid(),
                                                     where == "top" ? nullptr : tree->searchByName(where, false), -1);
    else if (verb == "append") tree->insertObject(MenuObject::create(what, "openvpn", {}, false), -1);
    else if (verb == "sort") tree->sortSubObjects(std::nullopt, false);
    else if (verb == "delete") tree->searchByName(what, false)->deleteSelf();
    else ADD_FAILURE() << "unknown step " << step;
    // The steps change the menus partly through queued work, so the queue is emptied before the
    // view is read.
    drain();
  }
  // The status menu, each top-level folder's list after "|", the details menu after "||".
  std::string view() {
    // A star marks an active row, brackets a hidden one, - a separator and > a row with a submenu.
    // So "*One - (One) Two - || One Two" is an active row for One with its separator, One's hidden
    // tree row, Two and the closing separator, then the details menu, where nothing is hidden.
    std::string out = rows(*statusMenu);
    for (const auto& child : tree->subObjects)
      if (child->isFolder()) out += " | " + rows(*child->cocoaSubMenu);
    return out + " || " + items(*detailsMenu);
  }

  std::map<std::string, std::shared_ptr<TreeConnection>> connections;
};

TEST_F(TreeRowsTest, RowsFollowTheTreeAndTheStates) {
  const auto top = [](std::vector<const char*> uids) {
    PropertyList::Array order;
    for (auto uid : uids) order.emplace_back(conn(uid));
    return order;
  };
  struct Case {
    const char* what;
    PropertyList::Array order;
    std::vector<std::pair<const char*, const char*>> steps;  // step, view afterwards
  };
  // An active row brings its own separator, so two of them push the tree's rows down by four: the
  // child at index 3 lands at 4 + 3 = 7 in the status menu and stays at 3 in the details menu. The
  // closing separator is hidden once all top-level children are active connections. A folder
  // counts as a visible row and keeps it, even when its members are all active.
  const Case cases[] = {
      {"a top-level connection's active row and hidden tree row", top({"u1", "u2"}),
       {{"connect u1", "*One - (One) Two - || One Two"}, {"disconnect u1", "One Two - || One Two"}}},
      {"a folder member keeps its row", {PropertyList(folder("Work", {PropertyList(conn("u1"))})), PropertyList(conn("u2"))},
       {{"connect u1", "*One - Work> Two - | One || Work[One] Two"}}},
      {"the later connection's row comes first", top({"u1", "u2", "u3"}),
       {{"connect u1", "*One - (One) Two Three - || One Two Three"},
        {"connect u2", "*Two - *One - (One) (Two) Three - || One Two Three"}}},
      {"a further state change refreshes the same row", top({"u1", "u2"}),
       {{"connecting u1", "*One - (One) Two - || One Two"}, {"connect u1", "*One - (One) Two - || One Two"}}},
      {"with two active rows the fourth child goes to status index 7, details index 3", top({"u1", "u2", "u3"}),
       {{"connect u1", "*One - (One) Two Three - || One Two Three"},
        {"connect u2", "*Two - *One - (One) (Two) Three - || One Two Three"},
        {"append u4", "*Two - *One - (One) (Two) Three Four - || One Two Three Four"}}},
      {"every top-level connection active hides the separator", top({"u1", "u2"}),
       {{"connect u1", "*One - (One) Two - || One Two"}, {"connect u2", "*Two - *One - (One) (Two) (-) || One Two"}}},
      {"a folder at the top keeps the separator", {PropertyList(folder("Work", {PropertyList(conn("u2"))})), PropertyList(conn("u1"))},
       {{"connect u1", "*One - Work> (One) - | Two || Work[Two] One"},
        {"connect u2", "*Two - *One - Work> (One) - | Two || Work[Two] One"}}},
      {"moving an active connection hides it at the top and shows it in a folder",
       {PropertyList(folder("Work", {PropertyList(conn("u1"))})), PropertyList(conn("u2"))},
       {{"connect u1", "*One - Work> Two - | One || Work[One] Two"},
        {"move u1 top", "*One - Work> Two (One) - |  || Work[] Two One"},
        {"move u1 Work", "*One - Work> Two - | One || Work[One] Two"}}},
      {"sorting keeps the active rows on top", top({"u3", "u2", "u1"}),
       {{"connect u3", "*Three - (Three) Two One - || Three Two One"},
        {"sort", "*Three - One (Three) Two - || One Three Two"}}},
      {"deleting a folder takes its rows with it",
       {PropertyList(folder("Work", {PropertyList(conn("u1")), PropertyList(conn("u2"))})), PropertyList(conn("u3"))},
       {{"delete Work", "Three - || Three"}}},
  };
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh tree, menus and manager for every case.
    if (!first) {
      // The test framework calls SetUp once and TearDown once per test, so the calls in between
      // are made by hand. The connections are set back to disconnected while the old tree still
      // exists, and SetUp then replaces them with new ones.
      for (auto& [uid, connection] : connections) connection->set(State::disconnected);
      TearDown();
      SetUp();
    }
    first = false;
    build(c.order);
    for (const auto& [step, expected] : c.steps) {
      SCOPED_TRACE(step);
      run(step);
      // The whole view is compared after each step and not just at the end, so a wrong
      // intermediate state is reported with the step that caused it.
      EXPECT_EQ(view(), expected);
    }
  }
}

TEST_F(TreeRowsTest, ActiveRowsBelongToTheirNodesAndRefresh) {
  build({PropertyList(conn("u1"))});
  setState("u1", State::connected);
  auto row = tree->activeMenuItem(connections["u1"]);
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->active());
  EXPECT_EQ(row->separator, statusMenu->menuItems()[1]);
  // The row holds its node weakly, so it does not keep a deleted node alive and lock gives null
  // once the node is gone. The cast must name the exact stored type, or it throws. The active row,
  // the tree row and the details item must all lead to the same node.
  auto node = std::any_cast<std::weak_ptr<MenuObject>>(row->representedObject).lock();
  EXPECT_EQ(node, tree->subObjects[0]);
  EXPECT_EQ(std::any_cast<std::weak_ptr<MenuObject>>(node->cocoaMenuItem->representedObject).lock(), node);
  EXPECT_EQ(std::any_cast<std::weak_ptr<MenuObject>>(node->detailsMenuItem->representedObject()).lock(), node);
  // u2 is a known connection but was never put in this tree, so the lookup gives null instead of
  // creating a row.
  EXPECT_EQ(tree->activeMenuItem(connections["u2"]), nullptr);

  // The status item's refresh runs under the active queue and keeps the title.
  row->titleField()->setStringValue("kept");
  // sync returns after the block has run, so the title can be read on the next line.
  // updateActiveMenuItems leaves the title as it is, while refreshActiveMenuItems writes it again
  // and replaces the planted text.
  MenuObject::activeQueue()->sync([&] { tree->updateActiveMenuItems(); });
  EXPECT_EQ(row->titleField()->stringValue(), "kept");
  MenuObject::activeQueue()->sync([&] { tree->refreshActiveMenuItems(); });
  EXPECT_NE(row->titleField()->stringValue(), "kept");

  // A row action reaches the delegate's connect with the row.
  std::vector<TamberlynMenuItem*> toggled;
  // The addresses are recorded, not just a count, so the test also shows that the delegate is
  // handed this very row.
  application.connectAction = [&](TamberlynMenuItem& r) { toggled.push_back(&r); };
  ASSERT_TRUE(row->action);
  row->action(*row);
  EXPECT_EQ(toggled, (std::vector<TamberlynMenuItem*>{row.get()}));
  // Chosen in the menu, the row connects once, after its blink.
  toggled.clear();
  // Calling action directly reaches the delegate at once. activate goes through the blink first,
  // so the list was cleared before it and is read after a second; a single entry rules out a
  // second call at the end of the animation.
  row->activate();
  EXPECT_TRUE(row->isAnimatingSelection());
  advanceMilliseconds(1000);
  EXPECT_EQ(toggled, (std::vector<TamberlynMenuItem*>{row.get()}));
}

TEST_F(TreeRowsTest, FolderRowsAndItems) {
  // The icon is set before the tree is built, because the folder's row and details item take it
  // when they are made.
  application.folderMenuIcon = platform::Image::named("menu_connected");
  build({PropertyList(folder("Work", {PropertyList(folder("Deep", {PropertyList(conn("u1"))}))}))});
  auto work = tree->subObjects[0];
  EXPECT_EQ(work->cocoaMenuItem->subMenu(), work->cocoaSubMenu);
  EXPECT_TRUE(work->cocoaMenuItem->iconView());
  // A folder row has no action, since choosing it is meant to lead into its submenu and not to
  // connect anything.
  EXPECT_FALSE(work->cocoaMenuItem->action);
  EXPECT_EQ(work->detailsMenuItem->submenu(), work->detailsSubMenu);
  EXPECT_EQ(work->detailsSubMenu->title(), "Work");
  EXPECT_TRUE(work->detailsMenuItem->image());
  // The details menu shows both levels nested in one string. The status menu keeps each folder's
  // rows in a submenu of its own, so the inner list is read from Deep's submenu.
  EXPECT_EQ(items(*detailsMenu), "Work[Deep[One]]");
  EXPECT_EQ(rows(*work->subObjects[0]->cocoaSubMenu), "One");
}

}  // namespace
}  // namespace tamberlyn::testing
