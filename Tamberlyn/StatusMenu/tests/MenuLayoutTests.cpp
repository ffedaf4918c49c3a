#include <gtest/gtest.h>

#include "Tamberlyn/StatusMenu/TamberlynConnectionMenuItem.hpp"
#include "tests/support/app/statusmenu/MenuTestSupport.hpp"
#include "platform/ui/DrawingCaches.hpp"

using namespace tamberlyn;
using namespace tamberlyn::testing;
using platform::Point;
using platform::Rect;
using platform::Screen;

namespace {

using MenuLayoutTest = MenuTest;

std::vector<std::string> titlesOf(const TamberlynMenu& menu) {
  std::vector<std::string> out;
  for (auto& r : menu.menuItems()) out.push_back(r->titleField()->stringValue());
  return out;
}

double widthFor(const TamberlynMenu& menu) {
  double w = 100;
  for (auto& r : menu.menuItems())
    if (r->isVisible()) w = std::max(w, r->minimumWidth());
  return w;
}

// Where rows go: the index rule, stacking of visible rows only, the width floor.
TEST_F(MenuLayoutTest, InsertStacksVisibleRowsAndKeepsTheWidthFloor) {
  auto menu = menuWith({"B", "C"});
  menu->insertItem(row("A"), 0);
  menu->insertItem(row("D"), -1);
  menu->insertItem(row("E"), 99);
  menu->insertItem(row("BC"), 2);
  EXPECT_EQ(titlesOf(*menu), (std::vector<std::string>{"A", "B", "BC", "C", "D", "E"}));

  const double r = standardRowHeight();
  auto separator = TamberlynMenuItemSeparator::create();
  menu->insertItem(separator, 1);
  auto hidden = row("Hidden");
  hidden->setVisible(false);
  menu->insertItem(hidden, 1);
  // Visible rows stack from the top; the hidden row is in the list but not in the view.
  std::vector<double> ys;
  for (auto& item : menu->menuItems())
    if (item->isVisible()) ys.push_back(item->frame().y());
  EXPECT_EQ(ys, (std::vector<double>{0, r, r + 11, 2 * r + 11, 3 * r + 11, 4 * r + 11, 5 * r + 11}));
  EXPECT_EQ(hidden->superview(), nullptr);
  EXPECT_EQ(separator->superview(), menu.get());
  EXPECT_EQ(menu->frame().height(), 6 * r + 11);
  // Appended after a row grew (the row telling its menu), and after a hidden one, a row goes
  // below the others.
  auto grown = menu->menuItems()[0];
  grown->setFrameSize({grown->frame().width(), 2 * r});
  menu->updateLayout(*grown);
  auto hiddenLast = row("Hidden too");
  hiddenLast->setVisible(false);
  menu->insertItem(hiddenLast);
  auto last = row("F");
  menu->insertItem(last);
  EXPECT_EQ(last->frame().y(), 7 * r + 11);
  EXPECT_EQ(menu->frame().height(), 8 * r + 11);
  EXPECT_EQ(menu->menuItems()[2]->frame().y(), 2 * r);  // the separator, moved down by the row that grew

  // Short titles and a separator never make the panel narrower than 100 points.
  openTop(menu);
  EXPECT_EQ(menu->menuWindow->frame().width(), 100);
  EXPECT_EQ(menu->frame().width(), 100);
  EXPECT_EQ(menu->menuItems()[0]->frame().width(), 100);
}

TEST_F(MenuLayoutTest, HidingARowClosesItsSubmenuAndShowingItRestoresItsPlace) {
  auto menu = menuWith({"A", "Folder", "C"});
  auto sub = menuWith({"Inner"});
  attach(menu, 1, sub);
  openTop(menu);
  auto folder = menu->menuItems()[1];
  moveTo(centre(*folder));
  advanceMilliseconds(250);
  ASSERT_TRUE(sub->menuVisible());

  folder->setVisible(false);
  menu->updateLayout(*folder);
  EXPECT_FALSE(sub->menuVisible());
  EXPECT_EQ(menu->openSubMenu(), nullptr);
  EXPECT_EQ(folder->superview(), nullptr);
  EXPECT_EQ(menu->menuItems().size(), 3u);
  EXPECT_EQ(menu->menuItems()[2]->frame().y(), standardRowHeight());

  folder->setVisible(true);
  menu->updateLayout(*folder);
  EXPECT_EQ(folder->superview(), menu.get());
  EXPECT_EQ(folder->frame().y(), standardRowHeight());
  EXPECT_EQ(menu->menuItems()[2]->frame().y(), 2 * standardRowHeight());
}

TEST_F(MenuLayoutTest, ChangingRowsOfAnOpenMenuKeepsItsTopLeftCorner) {
  auto menu = menuWith({"A", "B"});
  openTop(menu);
  const Rect before = menu->menuWindow->frame();
  auto wide = row("A row whose title is much wider than a hundred points");
  menu->insertItem(wide);
  Rect after = menu->menuWindow->frame();
  EXPECT_EQ(after.x(), before.x());
  EXPECT_EQ(after.maxY(), before.maxY());
  EXPECT_EQ(after.height(), before.height() + standardRowHeight());
  EXPECT_EQ(after.width(), wide->minimumWidth());

  menu->removeItem(wide);
  EXPECT_EQ(menu->menuWindow->frame(), before);
  EXPECT_EQ(menu->menuItems().size(), 2u);
  EXPECT_EQ(wide->superview(), nullptr);

  // The last visible row going closes the open menu.
  auto a = menu->menuItems()[0], b = menu->menuItems()[1];
  menu->removeItem(a);
  EXPECT_TRUE(menu->menuVisible());
  b->setVisible(false);
  menu->updateLayout(*b);
  EXPECT_FALSE(menu->menuVisible());
  EXPECT_EQ(platform::Application::shared().monitorCount(), monitorsBefore);
}

// Tree rows in a closed menu shape no title until the menu opens, and the open menu has the
// widths (each row's and the panel's) rows worked out at once would have given it, a state
// changed while it was closed included. So with the rows' views, which a closed menu's rows make
// only when it opens, and an open menu's as they come in.
TEST_F(MenuLayoutTest, AClosedMenusTreeRowsTakeTheirWidthsWhenItOpens) {
  struct Built {
    std::shared_ptr<TamberlynMenu> menu;
    std::vector<std::shared_ptr<FakeConnection>> connections;
    std::vector<std::shared_ptr<TamberlynConnectionMenuItem>> rows;
    size_t shaped = 0;  // layouts made for the rows, before any changed
  };
  auto build = [&](bool openFirst) {
    platform::detail::clearTextLayoutCache();
    Built b;
    b.menu = TamberlynMenu::create();
    menus.push_back(b.menu);
    if (openFirst) {
      b.menu->insertItem(row("Quit Tamberlyn"));
      openTop(b.menu);
    }
    const size_t made = platform::detail::textLayoutCacheUse().made;
    for (int i = 0; i < 12; ++i) {
      auto c = std::make_shared<FakeConnection>();
      c->name = "Connection " + std::string(static_cast<size_t>(i), 'W');
      b.connections.push_back(c);
      b.rows.push_back(TamberlynConnectionMenuItem::create(c, false, nullptr));
      b.menu->insertItem(b.rows.back());
    }
    b.shaped = platform::detail::textLayoutCacheUse().made - made;
    // Changes after the rows are in (the menu closed or not): a shorter state, a longer name.
    for (size_t i = 1; i < 10; i += 2) {
      b.connections[i]->state = MenuRowConnection::State::connecting;
      b.rows[i]->update(true);
    }
    b.connections[10]->name = "Renamed to something longer than it was";
    b.rows[10]->update(false);
    if (!openFirst) b.menu->insertItem(row("Quit Tamberlyn"));
    return b;
  };
  Built closed = build(false);
  Built open = build(true);
  EXPECT_EQ(closed.shaped, 0u);
  EXPECT_EQ(open.shaped, 13u);  // every title and the state
  openTop(closed.menu);
  auto viewsOf = [](const TamberlynMenuItem& row) {
    std::string dump;
    for (auto& view : row.subviews()) dump += platform::HeadlessHost::dumpTree(*view);
    return dump;
  };
  for (size_t i = 0; i < closed.rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(closed.rows[i]->minimumWidth(), open.rows[i]->minimumWidth());
    EXPECT_EQ(viewsOf(*closed.rows[i]), viewsOf(*open.rows[i]));
  }
  EXPECT_EQ(closed.menu->menuWindow->frame().width(), open.menu->menuWindow->frame().width());
  EXPECT_EQ(closed.menu->menuWindow->frame().width(), widthFor(*closed.menu));
  EXPECT_GT(closed.menu->menuWindow->frame().width(), 100);
}

// The top menu under the status item, on screens of different sizes and places.
TEST_F(MenuLayoutTest, TopMenuPlacement) {
  struct Case {
    const char* name;
    Rect screen, visible, statusItem;
    int rows;
    // The expected frame, from the menu's width W and panel height H.
    std::function<Rect(double W, double H)> expected;
  };
  const double r = standardRowHeight();
  const Case cases[] = {
      {"left edge", {0, 0, 1440, 900}, {0, 0, 1440, 876}, {10, 878, 26, 22}, 3,
       [](double W, double H) { return Rect(8, 877 - H, W, H); }},
      {"right edge: right-aligned 4 points past the item", {0, 0, 1440, 900}, {0, 0, 1440, 876},
       {1400, 878, 26, 22}, 3, [](double W, double H) { return Rect(1430 - W, 877 - H, W, H); }},
      {"right-aligning would reach the left edge: stays", {0, 0, 120, 900}, {0, 0, 120, 876}, {60, 878, 26, 22}, 3,
       [](double W, double H) { return Rect(58, 877 - H, W, H); }},
      {"a screen away from the origin", {100, 50, 800, 600}, {100, 50, 800, 580}, {850, 628, 26, 22}, 3,
       [](double W, double H) { return Rect(880 - W, 627 - H, W, H); }},
      {"taller than the visible frame", {0, 0, 1440, 900}, {0, 0, 1440, 876}, {10, 878, 26, 22}, 60,
       [](double W, double) { return Rect(8, 5, W, 871); }},
      {"bottom pushed up to 5 points above the visible bottom", {0, 0, 1440, 300}, {0, 40, 1440, 236},
       {10, 200, 26, 22}, 9, [r](double W, double) { return Rect(8, 45, W, 9 * r + 10); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host->setScreens({Screen{c.screen, c.visible, 1}});
    statusItem->frame = c.statusItem;
    auto menu = menuWithRows(c.rows);
    openTop(menu);
    ASSERT_TRUE(menu->menuVisible());
    const double W = widthFor(*menu);
    EXPECT_EQ(menu->menuWindow->frame(), c.expected(W, c.rows * r + 10));
    EXPECT_TRUE(menu->menuWindow->isVisible());
    EXPECT_TRUE(menu->menuWindow->isKeyWindow());
    EXPECT_EQ(statusItem->updateTimerStarts, 1);
    menu->close(false);
    statusItem->updateTimerStarts = 0;
  }
}

// Submenus open beside their row, on the right unless it does not fit; a menu that had to
// open a submenu on the left tries the left first for the rest of the chain.
TEST_F(MenuLayoutTest, SubmenuSides) {
  const double r = standardRowHeight();
  struct Case {
    const char* name;
    double screenWidth, statusX;
    bool secondOnLeft, thirdOnLeft;
    bool secondSticksOut;
  };
  const Case cases[] = {
      {"room on the right", 1440, 10, false, false, false},
      {"no room on the right", 1440, 1400, true, true, false},
      // The second level has no room on either side; the third has room on the left.
      {"no room on either side: right, sticking out", 190, 10, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host->setScreens({Screen{{0, 0, c.screenWidth, 900}, {0, 0, c.screenWidth, 876}, 1}});
    statusItem->frame = {c.statusX, 878, 26, 22};
    auto top = menuWith({"One", "Folder"});
    auto second = menuWith({"Two", "Inner folder"});
    auto third = menuWith({"Three"});
    attach(top, 1, second);
    attach(second, 1, third);
    openTop(top);
    auto folder = top->menuItems()[1];
    second->show({0, 0}, folder);
    top->setOpenSubMenu(second);
    auto inner = second->menuItems()[1];
    third->show({0, 0}, inner);
    second->setOpenSubMenu(third);

    const Rect topFrame = top->menuWindow->frame(), secondFrame = second->menuWindow->frame();
    const Rect folderOnScreen = onScreen(*folder), innerOnScreen = onScreen(*inner);
    const double W2 = widthFor(*second), W3 = widthFor(*third);
    // The first row of a submenu starts level with its parent row.
    EXPECT_EQ(secondFrame.maxY(), folderOnScreen.maxY() + 5);
    EXPECT_EQ(onScreen(*second->menuItems()[0]).maxY(), folderOnScreen.maxY());
    EXPECT_EQ(secondFrame.height(), 2 * r + 10);
    EXPECT_EQ(secondFrame.x(), c.secondOnLeft ? topFrame.x() - W2 + 5 : topFrame.maxX() - 5);
    const double thirdX = third->menuWindow->frame().x();
    EXPECT_EQ(thirdX, c.thirdOnLeft ? secondFrame.x() - W3 + 5 : innerOnScreen.maxX() - 5);
    EXPECT_EQ(secondFrame.maxX() > c.screenWidth, c.secondSticksOut);
    EXPECT_EQ(top->parentMenuOnLeft, !c.secondOnLeft);
    EXPECT_EQ(second->parentMenuOnLeft, !c.secondOnLeft && !c.thirdOnLeft);

    // Closing puts every level back to trying the right first.
    top->close(false);
    EXPECT_TRUE(top->parentMenuOnLeft && second->parentMenuOnLeft && third->parentMenuOnLeft);
  }
}

// Openings that fail leave the menu closed and the application's monitors as they were.
TEST_F(MenuLayoutTest, OpeningsThatFail) {
  auto& app = platform::Application::shared();
  auto empty = menuWith({});
  openTop(empty);
  EXPECT_FALSE(empty->menuVisible());

  auto allHidden = menuWith({"A"});
  allHidden->menuItems()[0]->setVisible(false);
  allHidden->updateLayout(*allHidden->menuItems()[0]);
  openTop(allHidden);
  EXPECT_FALSE(allHidden->menuVisible());
  EXPECT_FALSE(allHidden->menuWindow->isVisible());
  EXPECT_EQ(app.monitorCount(), monitorsBefore);

  host->setScreens({});
  auto noScreen = menuWith({"A"});
  openTop(noScreen);
  EXPECT_FALSE(noScreen->menuVisible());
  EXPECT_EQ(noScreen->parentMenuItem(), nullptr);
  EXPECT_EQ(app.monitorCount(), monitorsBefore);
  EXPECT_EQ(statusItem->updateTimerStarts, 0);
  // A failed attempt does not take the keys: Escape reaches nobody's menu.
  key(platform::KeyCode::escape);
}

TEST_F(MenuLayoutTest, OpenMenusInstallTwoMonitorsPerLevelAndCloseRemovesThem) {
  auto& app = platform::Application::shared();
  auto top = menuWith({"One", "Folder"});
  auto second = menuWith({"Two", "Inner"});
  auto third = menuWith({"Three"});
  attach(top, 1, second);
  attach(second, 1, third);
  openTop(top);
  EXPECT_EQ(app.monitorCount(), monitorsBefore + 2);
  second->show({0, 0}, top->menuItems()[1]);
  top->setOpenSubMenu(second);
  third->show({0, 0}, second->menuItems()[1]);
  second->setOpenSubMenu(third);
  EXPECT_EQ(app.monitorCount(), monitorsBefore + 6);
  // Opening an open menu again changes nothing.
  openTop(top);
  EXPECT_EQ(app.monitorCount(), monitorsBefore + 6);

  third->close(false);
  EXPECT_TRUE(top->menuVisible() && second->menuVisible());
  EXPECT_FALSE(third->menuVisible());
  EXPECT_EQ(second->openSubMenu(), nullptr);
  EXPECT_EQ(app.monitorCount(), monitorsBefore + 4);

  third->show({0, 0}, second->menuItems()[1]);
  second->setOpenSubMenu(third);
  third->close(true);
  EXPECT_FALSE(top->menuVisible() || second->menuVisible() || third->menuVisible());
  EXPECT_EQ(app.monitorCount(), monitorsBefore);
  EXPECT_EQ(third->lastParentMenuItem(), second->menuItems()[1]);
  EXPECT_EQ(third->parentMenuItem(), nullptr);
}

TEST_F(MenuLayoutTest, ClosingFadesThePanelOutAndTellsTheStatusItem) {
  auto menu = menuWith({"A"});
  openTop(menu);
  menu->close(false);
  EXPECT_FALSE(menu->menuVisible());
  EXPECT_TRUE(menu->menuFadingClosed);
  EXPECT_TRUE(menu->menuWindow->isVisible());
  advanceMilliseconds(100);
  EXPECT_GT(menu->menuWindow->alphaValue(), 0);
  EXPECT_LT(menu->menuWindow->alphaValue(), 1);
  EXPECT_EQ(statusItem->closes, 0);
  advanceMilliseconds(150);
  EXPECT_FALSE(menu->menuWindow->isVisible());
  EXPECT_EQ(menu->menuWindow->alphaValue(), 1);
  EXPECT_FALSE(menu->menuFadingClosed);
  EXPECT_EQ(statusItem->closes, 1);
}

// A submenu opened again while its fade runs stays on screen when the old fade ends.
TEST_F(MenuLayoutTest, ReopeningDuringTheFadeKeepsThePanelShown) {
  auto top = menuWith({"Folder"});
  auto sub = menuWith({"Inner"});
  attach(top, 0, sub);
  openTop(top);
  sub->show({0, 0}, top->menuItems()[0]);
  sub->close(false);
  advanceMilliseconds(50);
  sub->show({0, 0}, top->menuItems()[0]);
  advanceMilliseconds(300);
  EXPECT_TRUE(sub->menuVisible());
  EXPECT_TRUE(sub->menuWindow->isVisible());
  EXPECT_EQ(sub->menuWindow->alphaValue(), 1);
  EXPECT_FALSE(sub->menuFadingClosed);
}

TEST_F(MenuLayoutTest, DemoModeRefusesEveryClose) {
  bool demo = true;
  TamberlynMenu::setDemoModeSource([&demo] { return demo; });
  auto menu = menuWith({"A", "B"});
  openTop(menu);
  key(platform::KeyCode::escape);
  host->clickAt({700, 300});
  menu->close(true);
  EXPECT_TRUE(menu->menuVisible());
  demo = false;
  key(platform::KeyCode::escape);
  EXPECT_FALSE(menu->menuVisible());
}

TEST_F(MenuLayoutTest, SymbolIconsTakeTheWidestSymbolsWidth) {
  auto menu = menuWith({"A", "B", "C"});
  auto image = [](double w) {
    return platform::Image::withSize({w, 16}, false, [](platform::GraphicsContext&, const Rect&) { return true; });
  };
  auto a = menu->menuItems()[0], b = menu->menuItems()[1], c = menu->menuItems()[2];
  c->setIcon(image(40), nullptr, false);
  a->setIcon(image(22), nullptr, true);
  b->setIcon(image(26), nullptr, true);
  EXPECT_EQ(a->iconView()->frame().width(), 26);
  EXPECT_EQ(b->iconView()->frame().width(), 26);
  EXPECT_EQ(c->iconView()->frame().width(), 40);
}

// The menu lives as long as its last handle; its panel goes with it.
TEST_F(MenuLayoutTest, ReleasingTheLastHandleFreesMenuAndPanel) {
  std::weak_ptr<TamberlynMenu> weakMenu;
  std::weak_ptr<platform::Window> weakWindow;
  {
    auto menu = TamberlynMenu::create();
    menu->insertItem(row("A"));
    openTop(menu);
    weakMenu = menu;
    weakWindow = menu->menuWindow;
  }
  EXPECT_TRUE(weakMenu.expired());
  EXPECT_TRUE(weakWindow.expired());
  EXPECT_EQ(platform::Application::shared().monitorCount(), monitorsBefore);
  EXPECT_TRUE(platform::Application::shared().orderedWindows().empty());
}

}  // namespace
