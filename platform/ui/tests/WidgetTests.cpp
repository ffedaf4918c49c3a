/*
 * Drives controls as a user would, through a headless host that clicks and types, and checks
 * values, actions, delegate notices and frames. Single controls sit in a root view given to a
 * HeadlessHost, while the toolbar and popover tests use real windows from the shared window
 * fixture. Many checks pair a change by the user with the same change by code, as bounds, notices
 * and closing should work alike for both. Click points are worked out from the controls' frames,
 * so a frame and the points aimed at it must change together.
 */
#include <gtest/gtest.h>

#include "platform/ui/HeadlessHost.hpp"
#include "platform/ui/PathControl.hpp"
#include "platform/ui/Popover.hpp"
#include "platform/ui/Stepper.hpp"
#include "platform/ui/TabView.hpp"
#include "platform/ui/TextField.hpp"
#include "platform/ui/Toolbar.hpp"
#include "platform/ui/Window.hpp"
#include "tests/support/WindowHostFixture.hpp"

using namespace platform;

TEST(Stepper, StepsByItsIncrementAndStopsOrWrapsAtTheBounds) {
  struct Case {
    const char* name;
    long start, min, max, increment;
    bool wraps, up;
    long expected;
  };
  // A step past a bound stops there or, with wraps, goes to the other end: 58 + 5 = 63 becomes 60,
  // while 60 + 1 with wrapping and a minimum of 1 becomes 1.
  const Case cases[] = {
      {"up", 10, 0, 60, 5, false, true, 15},
      {"down", 10, 0, 60, 5, false, false, 5},
      {"clamps at the maximum", 58, 0, 60, 5, false, true, 60},
      {"clamps at the minimum", 2, 0, 60, 5, false, false, 0},
      {"stays at the maximum", 60, 0, 60, 1, false, true, 60},
      {"wraps to the minimum", 60, 1, 60, 1, true, true, 1},
      {"wraps to the maximum", 1, 1, 60, 1, true, false, 60},
  };
  for (const auto& c : cases) {
    auto root = std::make_shared<View>(Rect(0, 0, 100, 100));
    auto stepper = std::make_shared<Stepper>(Rect(10, 10, 15, 22));
    root->addSubview(stepper);
    stepper->setMinValue(c.min);
    stepper->setMaxValue(c.max);
    stepper->setIncrement(c.increment);
    stepper->setValueWraps(c.wraps);
    // Set after the bounds, because a value is fitted to the bounds in force when it is set.
    stepper->setIntegerValue(c.start);
    int actions = 0;
    stepper->setAction([&](Control&) { ++actions; });
    HeadlessHost host(root);
    // The stepper covers y 10 to 32 with its middle at 21, so 28 falls in the upper half and 14 in
    // the lower.
    host.click({17, c.up ? 28.0 : 14.0});  // the upper or the lower arrow
    EXPECT_EQ(stepper->integerValue(), c.expected) << c.name;
    // The action runs once per click even when the value cannot move, as in the case that stays at
    // 60.
    EXPECT_EQ(actions, 1) << c.name;
  }
  Stepper s;
  s.setMaxValue(60);
  s.setIntegerValue(900);
  EXPECT_EQ(s.integerValue(), 60);  // set by code, kept within bounds too
  s.setEnabled(false);
  // A disabled stepper ignores steps asked for by code as well as clicks.
  s.stepDown();
  EXPECT_EQ(s.integerValue(), 60);
}

TEST(TextField, IntegerFormatterTakesDigitsOnlyAndShowsTheValueWithinBounds) {
  auto root = std::make_shared<View>(Rect(0, 0, 200, 50));
  auto field = TextField::textFieldWithString("10");
  field->setFrame({0, 0, 80, 22});
  root->addSubview(field);
  auto formatter = std::make_shared<NumberFormatter>();
  formatter->setMinimum(0);
  formatter->setMaximum(999);
  field->setFormatter(formatter);
  HeadlessHost host(root);
  host.click({70, 10});  // past the text: the caret at its end
  // Each key is checked against the text it would produce: the letter and the trailing minus are
  // refused, so just the 5 joins "10".
  host.typeText("a5-");
  EXPECT_EQ(field->stringValue(), "105");
  // Makes "1050", above the maximum. Typing is not held to the bounds; the value is brought down
  // to 999 when Return commits it.
  host.typeText("0");
  long seen = -1;
  field->setAction([&](Control& c) { seen = c.integerValue(); });
  host.pressReturn();
  EXPECT_EQ(field->stringValue(), "999");
  // The action must see the fitted value, not the typed one, so fitting comes before the action
  // runs.
  EXPECT_EQ(seen, 999);

  NumberFormatter signedNumbers;
  signedNumbers.setMinimum(-5);
  // A lone minus is no number yet but can become one, so it has to be allowed while typing. After
  // a digit it never can.
  EXPECT_TRUE(signedNumbers.isPartialStringValid("-"));
  EXPECT_FALSE(signedNumbers.isPartialStringValid("1-"));
  // Numbers out of range are moved to the nearest bound, while text that is no whole number gives
  // nullopt.
  EXPECT_EQ(signedNumbers.numberFromString("-9"), -5);
  EXPECT_EQ(signedNumbers.numberFromString(" 12 "), 12);
  EXPECT_EQ(signedNumbers.numberFromString("1.5"), std::nullopt);
  EXPECT_EQ(signedNumbers.numberFromString(""), std::nullopt);
  // Too many digits for a long still count as a number, and go to the largest value instead of
  // being rejected.
  EXPECT_EQ(signedNumbers.numberFromString("99999999999999999999999"), std::numeric_limits<long>::max());
}

TEST(PathControl, ShowsTheLastComponentWithAnIconOrNothing) {
  struct Case {
    std::optional<std::filesystem::path> url;
    const char* dump;
  };
  // A path ending in a slash has an empty filename in std::filesystem, yet the folder's name must
  // still be shown. Without a URL neither text nor icon appears.
  const Case cases[] = {
      {"/home/user/scripts/connected.sh", "PathControl (0, 0, 200, 22) shows=\"connected.sh\" icon"},
      {"/home/user/scripts/", "PathControl (0, 0, 200, 22) shows=\"scripts\" icon"},
      {std::nullopt, "PathControl (0, 0, 200, 22)"},
  };
  for (const auto& c : cases) {
    auto path = std::make_shared<PathControl>(Rect(0, 0, 200, 22));
    path->setURL(c.url);
    EXPECT_EQ(HeadlessHost::dumpTree(*path), std::string(c.dump) + "\n");
  }
  PathControl empty;
  // With no path to show, the control asks for no width in a layout.
  EXPECT_EQ(empty.intrinsicContentSize().width, 0);
}

TEST(TabView, SwitchingTabsShowsTheItemsViewAndTellsTheDelegateOnce) {
  auto root = std::make_shared<View>(Rect(0, 0, 400, 300));
  auto tabs = std::make_shared<TabView>(Rect(0, 0, 400, 300));
  root->addSubview(tabs);
  std::vector<std::shared_ptr<View>> views;
  for (auto label : {"Scripts", "Settings"}) {
    auto item = std::make_shared<TabViewItem>(label);
    item->setLabel(label);
    views.push_back(std::make_shared<View>());
    item->setView(views.back());
    tabs->addTabViewItem(item);
  }
  std::vector<std::string> told;
  // Attached after the tabs are added, so the list holds just the changes made below and not the
  // first tab's selection.
  tabs->delegate().didSelectTabViewItem = [&](TabView&, TabViewItem& item) { told.push_back(item.label()); };
  EXPECT_EQ(tabs->indexOfSelectedTabViewItem(), 0);
  // The first tab added is selected by itself, and the selected item's view is the one placed in
  // the tree.
  EXPECT_EQ(views[0]->superview(), tabs.get());
  EXPECT_EQ(views[0]->frame(), tabs->contentRect());

  HeadlessHost host(root);
  // The tab view shares the root's origin, so a rectangle in its coordinates can be clicked
  // through the host without converting it.
  Rect second = tabs->rectOfTab(1);
  host.click({second.midX(), second.midY()});
  EXPECT_EQ(told, (std::vector<std::string>{"Settings"}));
  EXPECT_EQ(views[0]->superview(), nullptr);
  EXPECT_EQ(views[1]->superview(), tabs.get());
  // Lets time pass so that the next click stands apart from the one before.
  host.advanceTime(1);
  host.click({second.midX(), second.midY()});  // already selected: no second notice
  // Choosing a tab by code is reported just as a click is, which gives the second entry.
  tabs->selectFirstTabViewItem();
  EXPECT_EQ(told, (std::vector<std::string>{"Settings", "Scripts"}));
  EXPECT_NE(host.dumpTree().find("TabView (0, 0, 400, 300) tabs=[\"Scripts\", \"Settings\"] selected=0"),
            std::string::npos);

  // A resized tab view keeps the view in its content rectangle.
  host.resize({500, 300});
  // The tab view gets its new size directly, and must then fit the shown item's view to the new
  // content rectangle.
  tabs->setFrameSize({500, 300});
  EXPECT_EQ(views[0]->frame(), tabs->contentRect());
}

using ToolbarTest = WindowHostTest;

TEST_F(ToolbarTest, SitsAboveTheContentAndItsSelectionFollowsClicks) {
  auto window = std::make_shared<Window>(Rect(100, 100, 500, 400), WindowStyleMask::titled);
  auto content = std::make_shared<View>();
  window->setContentView(content);
  auto toolbar = std::make_shared<Toolbar>("prefs");
  std::vector<std::string> actions;
  for (auto id : {"connections", "space", "general", "flexibleSpace", "appearance", "advanced", "about"}) {
    auto item = std::make_shared<ToolbarItem>(id);
    item->setLabel(id);
    item->setAction([&](ToolbarItem& i) { actions.push_back(i.identifier()); });
    toolbar->addItem(item);
  }
  toolbar->delegate().selectableItemIdentifiers = [](Toolbar& t) {
    std::vector<std::string> ids;
    for (auto& i : t.items()) ids.push_back(i->identifier());
    return ids;
  };
  window->setToolbar(toolbar);
  window->setToolbarStyle(WindowToolbarStyle::preference);
  // The toolbar takes 52 points from the top of the 400 high window, leaving 348 for the content
  // below it.
  EXPECT_EQ(content->frame(), Rect(0, 0, 500, 348));
  EXPECT_EQ(toolbar->view()->frame(), Rect(0, 348, 500, 52));
  EXPECT_EQ(content->window(), window.get());

  // The spaces go, walking from the last index down.
  for (int i = static_cast<int>(toolbar->items().size()) - 1; i >= 0; --i)
    if (toolbar->items()[static_cast<size_t>(i)]->isSpace()) toolbar->removeItemAtIndex(i);
  // Two of the seven were spaces. Walking down keeps the indexes still to be visited valid, and
  // afterwards "general" is item 1 and "about" item 4.
  ASSERT_EQ(toolbar->items().size(), 5u);
  toolbar->setSelectedItemIdentifier(toolbar->items().front()->identifier());

  window->makeKeyAndOrderFront();
  View* bar = toolbar->view().get();
  Rect r = toolbar->rectOfItem(1);
  // Converted to window coordinates, which the host's click and viewAt take. The point is used
  // again below, so it depends on the toolbar staying in place until then.
  Point general = bar->convertPointTo({r.midX(), r.midY()}, nullptr);
  EXPECT_GE(r.width(), 48);
  EXPECT_LT(toolbar->rectOfItem(0).maxX(), r.maxX());
  // Drops anything recorded during setup, so the next check sees just what the click did.
  actions.clear();
  host->click(*window, general);
  EXPECT_EQ(toolbar->selectedItemIdentifier(), "general");
  EXPECT_EQ(actions, (std::vector<std::string>{"general"}));
  // An item that is not selectable runs its action and leaves the selection alone.
  toolbar->delegate().selectableItemIdentifiers = [](Toolbar&) { return std::vector<std::string>{"general"}; };
  Rect about = toolbar->rectOfItem(4);
  host->advanceTime(1);
  host->click(*window, bar->convertPointTo({about.midX(), about.midY()}, nullptr));
  EXPECT_EQ(toolbar->selectedItemIdentifier(), "general");
  EXPECT_EQ(actions.back(), "about");
  // The toolbar's own view answers the hit and works out from the point which item was meant.
  EXPECT_EQ(window->viewAt(general), bar);

  // The toolbar keeps to the top as the window grows, and leaves with the content filling it.
  window->setFrame({100, 100, 500, 500});
  EXPECT_EQ(toolbar->view()->frame(), Rect(0, 448, 500, 52));
  EXPECT_EQ(content->frame(), Rect(0, 0, 500, 448));
  // With the toolbar gone the content becomes the window's frame view itself, takes the full 500 x
  // 500, and must still know its window.
  window->setToolbar(nullptr);
  EXPECT_EQ(content->frame(), Rect(0, 0, 500, 500));
  EXPECT_EQ(&window->frameView(), content.get());
  EXPECT_EQ(content->window(), window.get());
}

using PopoverTest = WindowHostTest;

TEST_F(PopoverTest, OpensBesideTheViewAsAChildWindowAndCloses) {
  auto window = std::make_shared<Window>(Rect(200, 300, 400, 300), WindowStyleMask::titled);
  auto icon = std::make_shared<View>(Rect(100, 50, 16, 16));
  window->contentView()->addSubview(icon);
  window->makeKeyAndOrderFront();
  auto text = TextField::wrappingLabelWithString("Weakens the connection.");
  text->setFrame({12, 12, 120, 30});
  // Leaves 12 points around the text: 12 + 120 + 12 = 144 wide and 12 + 30 + 12 = 54 high. The
  // popover takes its size from this view.
  auto container = std::make_shared<View>(Rect(0, 0, 144, 54));
  container->addSubview(text);
  auto popover = Popover::create();
  popover->setContentView(container);
  popover->setBehavior(PopoverBehavior::transient);
  int closed = 0;
  popover->didClose = [&](Popover&) { ++closed; };

  // The icon is at (300, 350) on screen; the popover stands off its right edge, centred on it.
  popover->showRelativeToRect(icon->bounds(), *icon, RectEdge::maxX);
  ASSERT_TRUE(popover->isShown());
  // The icon's right edge is 300 + 16 = 316 and its middle 350 + 8 = 358; half the popover's
  // height, 27, is taken off to centre it.
  EXPECT_EQ(popover->window()->frame(), Rect(316 + Popover::gap, 358 - 27, 144, 54));
  EXPECT_EQ(popover->window()->parentWindow(), window.get());
  EXPECT_EQ(popover->window()->orderedIndex(), 0);
  EXPECT_EQ(text->window(), popover->window());
  EXPECT_TRUE(window->isKeyWindow());  // showing it takes no focus

  // It moves with its parent.
  window->setFrameOrigin({220, 300});
  EXPECT_EQ(popover->window()->frame().x(), 336 + Popover::gap);

  // Transient: a click in the parent closes it; closing by code works the same.
  host->click(*window, {10, 10});
  EXPECT_FALSE(popover->isShown());
  EXPECT_EQ(closed, 1);
  // Closing takes away the popover's window but leaves the content tree whole, so the same popover
  // can be shown again below.
  EXPECT_EQ(text->superview(), container.get());
  popover->showRelativeToRect(icon->bounds(), *icon, RectEdge::maxX);
  popover->close();
  EXPECT_FALSE(popover->isShown());
  EXPECT_EQ(closed, 2);
  // A closed popover has to leave its parent's list of child windows, even after it was shown a
  // second time.
  EXPECT_TRUE(window->childWindows().empty());

  // No room at the right edge of the screen: it opens on the left instead.
  icon->setFrameOrigin({390, 50});
  // Puts the icon at x 1040 + 390 = 1430 on screen. Its right edge is then 1446, with no room
  // beyond it for 144 more points.
  window->setFrameOrigin({1040, 300});
  popover->showRelativeToRect(icon->bounds(), *icon, RectEdge::maxX);
  EXPECT_EQ(popover->shownEdge(), RectEdge::minX);
  // Opening to the left places the popover's right edge one gap short of the icon's left edge at
  // 1430.
  EXPECT_EQ(popover->window()->frame().maxX(), 1430 - Popover::gap);
  // This point is in screen coordinates and hits no window, so a transient popover must also close
  // on clicks that reach none of the program's windows.
  host->clickAt({5, 5});  // outside every window
  EXPECT_FALSE(popover->isShown());
}
