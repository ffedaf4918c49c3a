#include <gtest/gtest.h>

#include "tests/support/app/statusmenu/MenuTestSupport.hpp"

using namespace tamberlyn;
using namespace tamberlyn::testing;
using platform::Point;
using platform::Rect;
using platform::Screen;
namespace Key = platform::KeyCode;

namespace {

using MenuInputTest = MenuTest;

double scrolled(const TamberlynMenu& menu) { return menu.scrollView->contentView()->bounds().y(); }

// Selection moves by key, from each starting point, over rows that cannot be selected.
TEST_F(MenuInputTest, ArrowHomeAndEndKeys) {
  struct Case {
    std::vector<std::uint16_t> keys;
    const char* selected;
  };
  const Case cases[] = {
      {{Key::downArrow}, "A"},
      {{Key::upArrow}, "D"},
      {{Key::downArrow, Key::downArrow}, "C"},  // past the separator and the disabled row
      {{Key::downArrow, Key::downArrow, Key::downArrow}, "D"},  // past the hidden row
      {{Key::downArrow, Key::downArrow, Key::downArrow, Key::downArrow}, "D"},  // the last stays
      {{Key::downArrow, Key::upArrow}, "A"},  // the first stays
      {{Key::end}, "D"},
      {{Key::end, Key::home}, "A"},
      {{Key::end, Key::upArrow}, "C"},
      {{Key::space}, "A"},
      {{Key::returnKey}, "A"},
  };
  for (const Case& c : cases) {
    auto menu = menuWith({"A", "B", "C", "H", "D"});
    menu->insertItem(TamberlynMenuItemSeparator::create(), 1);
    menu->menuItems()[2]->setEnabled(false);
    auto hidden = menu->menuItems()[4];
    hidden->setVisible(false);
    menu->updateLayout(*hidden);
    openTop(menu);
    for (auto k : c.keys) {
      key(k);
      advanceMilliseconds(150);
    }
    auto selected = menu->selectedItem();
    ASSERT_TRUE(selected) << c.selected;
    EXPECT_EQ(selected->titleField()->stringValue(), c.selected);
    EXPECT_TRUE(selected->shouldHighlight);
    EXPECT_TRUE(chosen.empty());
    menu->close(false);
  }
}

// Pages are as many rows as the clip view holds, plus one; the selection stays in view and
// keeps moving from where it is when the list scrolls.
TEST_F(MenuInputTest, PageKeysScrollAndKeepTheSelection) {
  const double r = standardRowHeight();
  // A visible frame that leaves a clip view exactly ten rows high.
  const double visibleHeight = 10 * r + 15;
  host->setScreens({Screen{{0, 0, 1440, visibleHeight + 24}, {0, 0, 1440, visibleHeight}, 1}});
  statusItem->frame = {10, visibleHeight + 2, 26, 22};
  auto menu = menuWithRows(40);
  openTop(menu);
  ASSERT_EQ(menu->scrollView->contentView()->frame().height(), 10 * r);
  EXPECT_TRUE(menu->bottomScrollIndicator->scrollingAvailable);
  EXPECT_FALSE(menu->topScrollIndicator->scrollingAvailable);

  key(Key::pageDown);
  EXPECT_EQ(menu->selectedItem(), menu->menuItems()[10]);
  // Row 10 ends at 11r; the bottom indicator's band stays clear.
  EXPECT_EQ(scrolled(*menu), 11 * r - 10 * r + 17);
  EXPECT_TRUE(menu->topScrollIndicator->scrollingAvailable);
  advanceMilliseconds(150);
  key(Key::downArrow);
  EXPECT_EQ(menu->selectedItem(), menu->menuItems()[11]);
  key(Key::pageDown);
  EXPECT_EQ(menu->selectedItem(), menu->menuItems()[22]);
  key(Key::pageUp);
  EXPECT_EQ(menu->selectedItem(), menu->menuItems()[11]);
  key(Key::end);
  EXPECT_EQ(menu->selectedItem(), menu->menuItems()[39]);
  EXPECT_EQ(scrolled(*menu), 40 * r - 10 * r);
  EXPECT_FALSE(menu->bottomScrollIndicator->scrollingAvailable);
  key(Key::pageDown);
  EXPECT_EQ(menu->selectedItem(), menu->menuItems()[39]);
  key(Key::home);
  EXPECT_EQ(menu->selectedItem(), menu->menuItems()[0]);
  EXPECT_EQ(scrolled(*menu), 0);
  EXPECT_FALSE(menu->topScrollIndicator->scrollingAvailable);
}

// Return, Space and the side arrows open submenus; Return chooses a row through its blink;
// Escape closes the whole chain; an arrow with nothing to open closes one level.
TEST_F(MenuInputTest, KeysOpenChooseAndClose) {
  auto top = menuWith({"Folder", "Plain"});
  auto sub = menuWith({"Inner", "Other"});
  attach(top, 0, sub);

  openTop(top);
  key(Key::downArrow);
  advanceMilliseconds(150);
  key(Key::returnKey);
  ASSERT_TRUE(sub->menuVisible());
  EXPECT_EQ(selectionChain(top), "Folder > Inner");
  EXPECT_EQ(top->menuItems()[0]->highlightView()->mode(), TamberlynMenuHighlightView::Mode::selection);
  advanceMilliseconds(150);
  // Keys go to the deepest level.
  key(Key::downArrow);
  EXPECT_EQ(selectionChain(top), "Folder > Other");
  advanceMilliseconds(150);
  key(Key::leftArrow);
  EXPECT_FALSE(sub->menuVisible());
  EXPECT_TRUE(top->menuVisible());
  EXPECT_EQ(selectionChain(top), "Folder");
  key(Key::rightArrow);
  EXPECT_TRUE(sub->menuVisible());
  advanceMilliseconds(150);
  key(Key::returnKey);
  // A second Return during the blink chooses nothing more.
  advanceMilliseconds(50);
  key(Key::returnKey);
  advanceMilliseconds(600);
  EXPECT_EQ(chosen, (std::vector<std::string>{"Inner"}));
  EXPECT_FALSE(top->menuVisible() || sub->menuVisible());

  openTop(top);
  key(Key::space);  // selects Folder
  advanceMilliseconds(150);
  key(Key::space);  // opens it
  EXPECT_TRUE(sub->menuVisible());
  key(Key::escape);
  EXPECT_FALSE(top->menuVisible() || sub->menuVisible());
  EXPECT_EQ(platform::Application::shared().monitorCount(), monitorsBefore);

  // Right on a row without a submenu closes the top menu; Return right after a keyboard
  // move (the pointer still held off) does nothing.
  openTop(top);
  key(Key::end);
  key(Key::returnKey);
  advanceMilliseconds(600);
  EXPECT_EQ(chosen.size(), 1u);
  key(Key::rightArrow);
  EXPECT_FALSE(top->menuVisible());
  advanceMilliseconds(600);
  EXPECT_EQ(chosen.size(), 1u);
}

// The wheel scrolls by eight points a unit, at least a row, within the list's ends; a move
// clears the selection and the row under the pointer takes it.
TEST_F(MenuInputTest, WheelSteps) {
  const double r = standardRowHeight();
  auto menu = menuWithRows(60);
  openTop(menu);
  const Rect panel = menu->menuWindow->frame();
  const double maxOffset = 60 * r - menu->scrollView->contentView()->frame().height();
  const Point over{panel.midX(), panel.maxY() - 5 - 17 - 2.5 * r};
  struct Step {
    double deltaY, offset;
  };
  const Step steps[] = {
      {1, 0},             // already at the top
      {-5, 40},           // 40 points towards the last row
      {0.1, 40 - r},      // -0.8 becomes a whole row towards the first
      {-0.5, 40},         // 4 becomes a whole row
      {-10000, maxOffset},
      {10000, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.deltaY);
    host->scrollWheelAt(over, 0, s.deltaY);
    EXPECT_EQ(scrolled(*menu), s.offset);
  }

  // A scroll that moves nothing leaves the selection alone.
  moveTo({over.x, over.y - 0.01});
  auto before = menu->selectedItem();
  ASSERT_TRUE(before);
  host->scrollWheelAt(over, 0, 3);
  EXPECT_EQ(menu->selectedItem(), before);
  EXPECT_TRUE(before->shouldHighlight);
  host->scrollWheelAt(over, 0, -3);
  auto after = menu->selectedItem();
  ASSERT_TRUE(after);
  EXPECT_NE(after, before);
  EXPECT_FALSE(before->shouldHighlight);
  EXPECT_TRUE(platform::Rect(onScreen(*after)).contains(over));
}

// Holding the pointer beyond the bottom edge speeds up in three steps; the bottom band
// scrolls a row a tick; beside the menu nothing scrolls; leaving resets the speed.
TEST_F(MenuInputTest, EdgeScrollingAccelerates) {
  const double r = standardRowHeight();
  auto menu = menuWithRows(300);
  openTop(menu);
  const Rect panel = menu->menuWindow->frame();
  auto ticks = [&](int n) {
    std::vector<double> steps;
    for (int i = 0; i < n; ++i) {
      double before = scrolled(*menu);
      advanceMilliseconds(50);
      steps.push_back((scrolled(*menu) - before) / r);
    }
    return steps;
  };
  advanceMilliseconds(0);
  host->warpPointer({panel.midX(), panel.minY() - 10});
  std::vector<double> expected(11, 1);
  expected.insert(expected.end(), 10, 2);
  expected.insert(expected.end(), 4, 4);
  EXPECT_EQ(ticks(25), expected);
  EXPECT_EQ(menu->scrollAccelerationLevel, 21);

  host->warpPointer({panel.midX(), panel.minY() + 10});
  EXPECT_EQ(ticks(3), (std::vector<double>{1, 1, 1}));
  EXPECT_EQ(menu->scrollAccelerationLevel, 0);
  host->warpPointer({panel.maxX() + 10, panel.minY() - 10});
  EXPECT_EQ(ticks(2), (std::vector<double>{0, 0}));
  host->warpPointer({panel.midX(), panel.minY() - 10});
  EXPECT_EQ(ticks(2), (std::vector<double>{1, 1}));
  host->warpPointer({panel.midX(), panel.maxY() + 10});
  EXPECT_EQ(ticks(2), (std::vector<double>{-1, -1}));

  // A closed menu does not scroll.
  menu->close(false);
  const double at = scrolled(*menu);
  host->warpPointer({panel.midX(), panel.minY() - 10});
  advanceMilliseconds(500);
  EXPECT_EQ(scrolled(*menu), at);
}

// Hover opens a submenu after 200 ms; the pointer may cross other rows on its way there.
TEST_F(MenuInputTest, HoverDelayAndDiagonalTravel) {
  auto top = menuWith({"Folder", "B", "C", "D"});
  auto sub = menuWith({"Inner", "Other"});
  attach(top, 0, sub);
  openTop(top);
  auto folder = top->menuItems()[0];
  const Rect f = onScreen(*folder);
  const double r = standardRowHeight();

  moveTo(centre(*folder));
  advanceMilliseconds(150);
  moveTo({f.midX(), f.midY() - r});  // onto B before the delay ran out
  advanceMilliseconds(300);
  EXPECT_FALSE(sub->menuVisible());
  EXPECT_EQ(selectionChain(top), "B");

  moveTo(centre(*folder));
  advanceMilliseconds(250);
  ASSERT_TRUE(sub->menuVisible());
  // Right and down across B towards the submenu on the right.
  moveTo({f.midX() + 10, f.midY() - r});
  advanceMilliseconds(250);
  EXPECT_EQ(selectionChain(top), "Folder > -");
  EXPECT_TRUE(sub->menuVisible());
  // Straight down onto C: C takes the selection and the submenu closes.
  moveTo({f.midX() + 10, f.midY() - 2 * r});
  EXPECT_EQ(selectionChain(top), "C");
  EXPECT_FALSE(sub->menuVisible());

  // Into the submenu: the parent row keeps its selection in the paler look.
  moveTo(centre(*folder));
  advanceMilliseconds(250);
  ASSERT_TRUE(sub->menuVisible());
  moveTo(centre(*sub->menuItems()[1]));
  EXPECT_EQ(selectionChain(top), "Folder > Other");
  EXPECT_EQ(folder->highlightView()->mode(), TamberlynMenuHighlightView::Mode::selection);
}

// Clicks: release on a row chooses it; outside all menus closes the chain; over the parent
// row or the status item nothing closes; the pointer is held off just after a keyboard move.
TEST_F(MenuInputTest, ClicksChooseAndClose) {
  auto top = menuWith({"Folder", "Plain"});
  auto sub = menuWith({"Inner", "Other"});
  attach(top, 0, sub);
  auto openBoth = [&] {
    openTop(top);
    key(Key::downArrow);
    advanceMilliseconds(150);
    key(Key::rightArrow);
    ASSERT_TRUE(sub->menuVisible());
  };

  openBoth();
  // Within 100 ms of the keyboard opening the submenu, a click does nothing.
  host->clickAt(centre(*sub->menuItems()[1]));
  advanceMilliseconds(600);
  EXPECT_TRUE(chosen.empty());
  EXPECT_TRUE(sub->menuVisible());
  host->clickAt(centre(*sub->menuItems()[1]));
  advanceMilliseconds(600);
  EXPECT_EQ(chosen, (std::vector<std::string>{"Other"}));
  EXPECT_FALSE(top->menuVisible() || sub->menuVisible());

  struct Case {
    const char* name;
    std::function<void()> click;
    bool topOpen, subOpen;
  };
  auto plainWindow = std::make_shared<platform::Window>(Rect(600, 100, 200, 200), platform::WindowStyleMask::titled);
  const Case cases[] = {
      {"in another application", [&] { host->clickAt({700, 500}); }, false, false},
      {"right button in another application", [&] { host->rightClickAt({700, 500}); }, false, false},
      {"in another window of ours", [&] { host->clickAt({700, 200}); }, false, false},
      {"on the parent row", [&] { host->clickAt(centre(*top->menuItems()[0])); }, true, true},
      {"right button on another row of the parent", [&] { host->rightClickAt(centre(*top->menuItems()[1])); }, true,
       false},
      {"over the status item",
       [&] {
         statusItem->mouseInside = true;
         host->clickAt({700, 500});
         statusItem->mouseInside = false;
       },
       // The submenu has no status item of its own.
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plainWindow->orderFront();
    host->warpPointer({5, 5});
    openBoth();
    advanceMilliseconds(150);
    c.click();
    EXPECT_EQ(top->menuVisible(), c.topOpen);
    EXPECT_EQ(sub->menuVisible(), c.subOpen);
    top->close(false);
    advanceMilliseconds(300);
    EXPECT_EQ(platform::Application::shared().monitorCount(), monitorsBefore);
  }
  EXPECT_EQ(chosen.size(), 1u);
}

// A press that drags down the menu and into its submenu selects rows as it passes and chooses
// the one it is released on.
TEST_F(MenuInputTest, DragIntoTheSubmenuAndRelease) {
  auto top = menuWith({"A", "Folder", "C"});
  auto sub = menuWith({"Inner", "Other"});
  attach(top, 1, sub);
  openTop(top);
  host->mouseDownAt(centre(*top->menuItems()[0]));
  EXPECT_EQ(selectionChain(top), "A");
  host->mouseDraggedTo(centre(*top->menuItems()[1]));
  EXPECT_EQ(selectionChain(top), "Folder");
  advanceMilliseconds(250);
  ASSERT_TRUE(sub->menuVisible());
  host->mouseDraggedTo(centre(*sub->menuItems()[1]));
  EXPECT_EQ(selectionChain(top), "Folder > Other");
  host->mouseUpAt(centre(*sub->menuItems()[1]));
  advanceMilliseconds(600);
  EXPECT_EQ(chosen, (std::vector<std::string>{"Other"}));

  // Releasing on a row with a submenu chooses nothing.
  openTop(top);
  host->mouseDownAt(centre(*top->menuItems()[1]));
  host->mouseUpAt(centre(*top->menuItems()[1]));
  advanceMilliseconds(600);
  EXPECT_EQ(chosen.size(), 1u);
  EXPECT_TRUE(top->menuVisible());
}

}  // namespace

namespace {

// A move report that goes nowhere (a panel starting or stopping to ignore the pointer makes
// one on the live host) leaves a keyboard selection alone; a real move takes it back.
TEST_F(MenuInputTest, AMoveThatGoesNowhereKeepsTheKeyboardSelection) {
  auto menu = menuWith({"A", "B", "C"});
  openTop(menu);
  const Point overA = centre(*menu->menuItems()[0]);
  moveTo(overA);
  EXPECT_EQ(selectionChain(menu), "A");
  key(Key::downArrow);
  advanceMilliseconds(150);
  moveTo(overA);
  EXPECT_EQ(selectionChain(menu), "B");
  moveTo({overA.x + 1, overA.y});
  EXPECT_EQ(selectionChain(menu), "A");
}

}  // namespace

namespace {

// A submenu whose rows are all hidden does not open, and the keys stay with its parent.
TEST_F(MenuInputTest, ASubmenuThatCannotOpenLeavesTheKeysWithItsParent) {
  auto top = menuWith({"Folder", "Plain"});
  auto sub = menuWith({"Hidden"});
  sub->menuItems()[0]->setVisible(false);
  sub->updateLayout(*sub->menuItems()[0]);
  attach(top, 0, sub);
  openTop(top);
  key(Key::downArrow);
  advanceMilliseconds(150);
  key(Key::returnKey);
  EXPECT_FALSE(sub->menuVisible());
  EXPECT_EQ(top->openSubMenu(), nullptr);
  key(Key::downArrow);
  EXPECT_EQ(selectionChain(top), "Plain");
}

}  // namespace
