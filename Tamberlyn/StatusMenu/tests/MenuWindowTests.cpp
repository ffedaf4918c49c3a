// The menu's panel and the chrome around its rows: the view tree, the border's looks, the
// scroll indicators and the content mask, window order on clicks; golden images of the chrome.
#include <gtest/gtest.h>

#include "tests/support/app/statusmenu/MenuTestSupport.hpp"
#include "platform/ui/Screen.hpp"
#include "tests/support/GoldenImage.hpp"

using namespace tamberlyn;
using namespace tamberlyn::testing;
using platform::Appearance;
using platform::Color;
using platform::Point;
using platform::Rect;

namespace {

using MenuWindowTest = MenuTest;

// The names come out in subview order, so comparing the list checks the stacking of the views as
// well as their presence.
std::vector<std::string> classNames(const platform::View& view) {
  std::vector<std::string> out;
  for (auto& sub : view.subviews()) out.push_back(sub->className());
  return out;
}

TEST_F(MenuWindowTest, PanelAndViewTreeInBothLooks) {
  for (auto generation : {MenuGeneration::classic, MenuGeneration::glass}) {
    SCOPED_TRACE(generation == MenuGeneration::glass ? "glass" : "classic");
    // The look is chosen before the menu is built, because the list of child views and the corner
    // radius depend on it. A menu made earlier would be checked against the wrong expectations.
    setMenuGeneration(generation);
    auto menu = menuWithRows(3);
    auto& panel = *menu->menuWindow;
    EXPECT_EQ(panel.styleMask(), platform::WindowStyleMask::nonactivatingPanel);
    EXPECT_EQ(panel.level(), platform::WindowLevel::mainMenu);
    EXPECT_TRUE(panel.isPanel());
    EXPECT_TRUE(panel.canBecomeKeyWindow());
    EXPECT_FALSE(panel.isOpaque());
    EXPECT_EQ(panel.backgroundColor(), Color::clearColor());
    EXPECT_FALSE(panel.isMovable());
    EXPECT_FALSE(panel.hidesOnDeactivate());
    EXPECT_EQ(panel.contentView(), menu->paddingView);
    const bool glass = generation == MenuGeneration::glass;
    std::vector<std::string> expected{"VisualEffectView", "TamberlynMenuScrollView", "TamberlynMenuScrollIndicator",
                                      "TamberlynMenuScrollIndicator"};
    // The border goes in at index 2, after the scroll view and before the two indicators. The
    // glass look has no border view, which is why borderView is not touched for it further down.
    if (!glass) expected.insert(expected.begin() + 2, "TamberlynMenuWindowBorderView");
    EXPECT_EQ(classNames(*menu->paddingView), expected);
    EXPECT_EQ(menu->scrollView->documentView(), menu.get());
    EXPECT_EQ(menu->scrollView->verticalScrollElasticity(), platform::ScrollElasticity::none);
    EXPECT_EQ(menu->scrollView->horizontalScrollElasticity(), platform::ScrollElasticity::none);
    EXPECT_FALSE(menu->scrollView->drawsBackground());

    openTop(menu);
    const double r = standardRowHeight();
    const Rect f = panel.frame();
    // Three rows plus two margins of 5 points. All three rows fit on the screen, so both
    // indicators stay at their idle height of 5.
    EXPECT_EQ(f.height(), 3 * r + 10);
    // Five points of margin above and below the rows; the indicators hug the edges.
    EXPECT_EQ(menu->scrollView->frame(), Rect(0, 5, f.width(), 3 * r));
    EXPECT_EQ(menu->topScrollIndicator->frame(), Rect(0, f.height() - 5, f.width(), 5));
    EXPECT_EQ(menu->bottomScrollIndicator->frame(), Rect(0, 0, f.width(), 5));
    // The arrow is 10 wide, so starting 5 left of the middle centres it. It spans 8.5 to 15.5
    // vertically, outside the idle height of 5 but inside the 22 points an indicator takes while
    // scrolling is available.
    EXPECT_EQ(menu->topScrollIndicator->arrowView->frame(), Rect(f.width() * 0.5 - 5, 8.5, 10, 7));
    EXPECT_TRUE(menu->paddingView->layer().masksToBounds);
    EXPECT_EQ(menu->paddingView->layer().cornerRadius, glass ? 12 : 6);
    if (!glass) {
      EXPECT_EQ(menu->borderView->borderLayer.frame, Rect(0, 0, f.width(), f.height()));
      EXPECT_EQ(menu->borderView->borderLayer.cornerRadius, 6);
    }
    ASSERT_TRUE(menu->trackingArea);
    EXPECT_EQ(menu->trackingArea->owner(), menu);
  }
}

TEST_F(MenuWindowTest, BorderFollowsAppearanceAndContrast) {
  struct Case {
    Appearance appearance;
    double lineWidth;
    Color stroke;
  };
  const Case cases[] = {
      {Appearance::aqua(), 1, Color::white(1, 0.1)},
      {Appearance::darkAqua(), 2, Color::white(1, 0.15)},
      {{platform::AppearanceName::aqua, true}, 2, Color::white(1, 0.7)},
      {{platform::AppearanceName::darkAqua, true}, 2, Color::white(1, 0.7)},
  };
  // One menu serves all the cases, so each new appearance must restyle a border that already
  // carries the previous one. The second member of an appearance is the contrast flag: with it
  // set, light and dark give the same stroke, 0.7 white and 2 wide.
  auto menu = menuWithRows(2);
  for (const Case& c : cases) {
    menu->menuWindow->setAppearance(c.appearance);
    EXPECT_EQ(menu->borderView->borderLayer.lineWidth, c.lineWidth);
    EXPECT_EQ(menu->borderView->borderLayer.strokeColor, c.stroke);
  }
}

TEST_F(MenuWindowTest, IndicatorsAndTheContentMask) {
  auto menu = menuWithRows(60);
  openTop(menu);
  auto& top = *menu->topScrollIndicator;
  auto& bottom = *menu->bottomScrollIndicator;
  auto& scroll = *menu->scrollView;
  const Rect panel = menu->menuWindow->frame();
  // The mask is laid out in the scroll view's own coordinates, so its size is measured against h
  // and w and not against the panel, which is 10 points taller.
  const double h = scroll.frame().height(), w = scroll.frame().width();
  auto mask = [&] { return scroll.layer().mask->frame; };

  // At the top only the bottom indicator shows; its band is masked off at the bottom.
  EXPECT_FALSE(top.scrollingAvailable);
  EXPECT_TRUE(bottom.scrollingAvailable);
  EXPECT_FALSE(bottom.arrowView->isHidden());
  EXPECT_EQ(bottom.frame(), Rect(0, 0, panel.width(), 22));
  EXPECT_TRUE(bottom.trackingArea);
  // The bottom indicator is 22 high, but its lowest 5 points lie over the panel's margin, below
  // the scroll view. That leaves 22 - 5 = 17 points of rows to mask off. With both indicators
  // showing, the loss is 2 * 17 = 34.
  EXPECT_EQ(mask(), Rect(0, 17, w, h - 17));

  // An offset of 100 is somewhere in the middle of 60 rows, so there is content to reach in both
  // directions and both bands are in use.
  scroll.scrollTo(100, true);
  EXPECT_EQ(top.frame(), Rect(0, panel.height() - 22, panel.width(), 22));
  EXPECT_EQ(mask(), Rect(0, 17, w, h - 34));
  // Showing twice moves nothing twice.
  top.showScrolling(scroll);
  EXPECT_EQ(top.frame(), Rect(0, panel.height() - 22, panel.width(), 22));

  // The offset is far past the end and is held at the last reachable position, where the bottom
  // indicator has nothing left to announce. The mask then starts at 0 and loses 17 points at the
  // top alone.
  scroll.scrollTo(1e6, true);
  EXPECT_FALSE(bottom.scrollingAvailable);
  EXPECT_TRUE(bottom.arrowView->isHidden());
  EXPECT_FALSE(bottom.trackingArea);
  EXPECT_EQ(bottom.frame(), Rect(0, 0, panel.width(), 5));
  EXPECT_EQ(mask(), Rect(0, 0, w, h - 17));
  // Hiding an indicator that is already hidden must not shrink it a second time or change the
  // mask.
  bottom.hideScrolling(scroll);
  EXPECT_EQ(bottom.frame(), Rect(0, 0, panel.width(), 5));

  scroll.scrollTo(0, true);
  EXPECT_EQ(top.frame(), Rect(0, panel.height() - 5, panel.width(), 5));
  EXPECT_EQ(mask(), Rect(0, 17, w, h - 17));
}

// While the pointer rests on an indicator the rows under it take no hover highlight.
TEST_F(MenuWindowTest, AnActiveIndicatorKeepsRowsFromHovering) {
  auto menu = menuWithRows(60);
  openTop(menu);
  const Rect panel = menu->menuWindow->frame();
  // 12 points above the panel's bottom edge is inside the 22-point indicator, although a row lies
  // beneath it there. At 40 points the pointer has left the band and the row under it may be
  // selected.
  moveTo({panel.midX(), panel.minY() + 12});
  EXPECT_TRUE(menu->bottomScrollIndicator->isActive);
  EXPECT_EQ(menu->selectedItem(), nullptr);
  moveTo({panel.midX(), panel.minY() + 40});
  EXPECT_FALSE(menu->bottomScrollIndicator->isActive);
  EXPECT_NE(menu->selectedItem(), nullptr);
}

TEST_F(MenuWindowTest, ClicksKeepASubmenuInFrontOfItsParent) {
  auto top = menuWith({"Folder", "Plain"});
  auto sub = menuWith({"Inner", "Other", "Third"});
  attach(top, 0, sub);
  openTop(top);
  moveTo(centre(*top->menuItems()[0]));
  // Resting on the folder row opens its submenu after a delay, so time has to pass before the
  // submenu can be expected.
  advanceMilliseconds(250);
  ASSERT_TRUE(sub->menuVisible());
  // The parent is deliberately brought to the front, as a lower ordered index means nearer the
  // front. Without this the windows would already be in the right order and the press below would
  // prove nothing.
  top->menuWindow->orderFront();
  ASSERT_LT(top->menuWindow->orderedIndex(), sub->menuWindow->orderedIndex());
  // A press in the submenu puts the parent directly behind it.
  host->mouseDownAt(centre(*sub->menuItems()[2]));
  // The difference must be exactly one: the parent comes right behind the submenu, with no other
  // window in between.
  EXPECT_EQ(sub->menuWindow->orderedIndex() + 1, top->menuWindow->orderedIndex());
  host->mouseUpAt(centre(*sub->menuItems()[2]));

  // Ignoring the pointer is set for the whole chain upwards, never downwards.
  sub->setIgnoresMouseEventsInChain(true);
  EXPECT_TRUE(top->menuWindow->ignoresMouseEvents());
  sub->setIgnoresMouseEventsInChain(false);
  top->setIgnoresMouseEventsInChain(true);
  EXPECT_FALSE(sub->menuWindow->ignoresMouseEvents());
  top->setIgnoresMouseEventsInChain(false);
}

// A submenu takes the appearance of its parent's panel when it opens.
TEST_F(MenuWindowTest, ASubmenuTakesItsParentsAppearance) {
  auto top = menuWith({"Folder"});
  auto sub = menuWith({"Inner"});
  attach(top, 0, sub);
  top->menuWindow->setAppearance(Appearance::darkAqua());
  openTop(top);
  // The submenu is shown directly with its parent row, so no hover or delay is involved. The
  // parent's dark appearance is already set, which is what lets the submenu pick it up at this
  // moment.
  sub->show({0, 0}, top->menuItems()[0]);
  ASSERT_TRUE(sub->menuWindow->appearance());
  EXPECT_EQ(*sub->menuWindow->appearance(), Appearance::darkAqua());
  EXPECT_EQ(sub->borderView->borderLayer.lineWidth, 2);
  EXPECT_EQ(sub->menuItems()[0]->titleField()->textColor(), Color::whiteColor());
}

// A menu far taller than the screen takes the screen's height and scrolls: the view tree says
// which rows are in sight and which are clear of the arrows' bands, the wheel brings any row
// there, and there a click chooses it.
TEST_F(MenuWindowTest, AMenuTallerThanTheScreenScrollsEveryRowIntoReach) {
  const double r = standardRowHeight();
  auto menu = menuWithRows(500);
  // The visible height of the rows is the screen's visible height less the screen margin and the
  // menu's vertical margin at both ends. The scroll offsets and ranges below are all worked out
  // from this value.
  const double clip = platform::Screen::mainScreen()->visibleFrame.height() - TamberlynMenu::screenMargin -
                      2 * TamberlynMenu::verticalMargin;
  const double band = TamberlynMenuScrollIndicator::band;
  auto tree = [&] { return platform::HeadlessHost::dumpTree(*menu->menuWindow->contentView()); };
  auto has = [](const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; };
  // Builds the piece of the dump that gives the menu's range: the document offset and height on
  // view, then the top and bottom of the part clear of the arrow bands. %g drops trailing zeros,
  // so whole numbers appear without a decimal point.
  auto range = [](double visibleTop, double visibleHeight, double shownTop, double shownBottom) {
    char buf[96];
    std::snprintf(buf, sizeof buf, " open visible=(%g, %g) shows=(%g, %g)", visibleTop, visibleHeight, shownTop,
                  shownBottom);
    return std::string(buf);
  };

  openTop(menu);
  EXPECT_EQ(menu->scrollView->contentView()->frame().height(), clip);
  EXPECT_EQ(menu->frame().height(), 500 * r);
  std::string atTop = tree();
  // At offset 0 there is no top band to subtract, so the clear part runs from 0 to clip - band.
  EXPECT_TRUE(has(atTop, range(0, clip, 0, clip - band))) << atTop;
  EXPECT_TRUE(has(atTop, " bottom scrolling")) << atTop;
  EXPECT_FALSE(has(atTop, " top scrolling")) << atTop;
  // The loop below opens the menu itself for each index, so it has to start from a closed menu
  // with its closing finished.
  menu->close(true);
  advanceMilliseconds(300);

  const Rect panel = menu->menuWindow->frame();
  const Point over{panel.midX(), panel.midY()};
  for (int index : {0, 37, 250, 499}) {
    SCOPED_TRACE(index);
    const auto& row = menu->menuItems()[index];
    openTop(menu);
    // The wheel turns in one direction until the whole row is clear. The limit of 1000 turns ends
    // the loop if scrolling has no effect, and the assertion after it then reports the failure.
    // Row 0 needs no turn on a menu that opens at its top.
    for (int turns = 0; turns < 1000 && !menu->showsWholeRow(*row); ++turns) host->scrollWheelAt(over, 0, -3);
    ASSERT_TRUE(menu->showsWholeRow(*row));
    const double offset = menu->scrollView->documentVisibleRect().y();
    // At the end, the offset plus the visible height equals the full 500 rows. The bottom band is
    // gone there, so row 499 can be clear right down to the document's end.
    const bool atEnd = offset + clip == 500 * r;
    const std::string shown = tree();
    // A band is taken off at the top once the offset is above 0, and at the bottom until the end
    // is reached. In the middle this gives offset + band to offset + clip - band.
    EXPECT_TRUE(has(shown, range(offset, clip, offset + (offset > 0 ? band : 0), offset + clip - (atEnd ? 0 : band))))
        << shown;
    EXPECT_EQ(has(shown, " top scrolling"), offset > 0);
    EXPECT_EQ(has(shown, " bottom scrolling"), !atEnd);
    moveTo(centre(*row));
    host->clickAt(centre(*row));
    // A chosen row is reported after its selection animation, not on the click itself, so the
    // result is read once time has been advanced.
    advanceMilliseconds(600);
    ASSERT_FALSE(chosen.empty());
    EXPECT_EQ(chosen.back(), "Row " + std::to_string(index));
    advanceMilliseconds(300);
  }
  // Four rows were clicked, so four entries show that no click was reported twice or caused a
  // choice in another row.
  EXPECT_EQ(chosen.size(), 4u);
}

// The chrome drawn in both appearances: border, both indicators with their chevrons. Rows
// without titles keep the rows' own drawing out of the picture.
TEST_F(MenuWindowTest, ChromeImages) {
  for (auto [appearance, name] : {std::pair{Appearance::aqua(), "menu-chrome-light"},
                                  std::pair{Appearance::darkAqua(), "menu-chrome-dark"}}) {
    // A screen 176 points high under the menu bar is too short for 20 rows, so the menu has to
    // scroll. The screen and the item's frame are set before opening because the panel is placed
    // from them.
    host->setScreens({platform::Screen{{0, 0, 400, 200}, {0, 0, 400, 176}, 1}});
    statusItem->frame = {10, 178, 26, 22};
    auto menu = menuWith(std::vector<std::string>(20, ""));
    menu->menuWindow->setAppearance(appearance);
    menu->updateAppearance();
    openTop(menu);
    menu->scrollView->scrollTo(60, true);
    // An offset of 60 leaves rows hidden above and below. If either indicator were missing, the
    // picture would not cover the chrome it is meant to record, so the test stops before comparing
    // it.
    ASSERT_TRUE(menu->topScrollIndicator->scrollingAvailable && menu->bottomScrollIndicator->scrollingAvailable);
    platform::testing::expectMatchesGolden(*platform::HeadlessWindowHost::renderWindow(*menu->menuWindow, 2), name, 2);
  }
}

}  // namespace
