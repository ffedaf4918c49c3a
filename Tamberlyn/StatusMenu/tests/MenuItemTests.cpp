#include <gtest/gtest.h>

#include "Tamberlyn/StatusMenu/TamberlynMenuItem.hpp"
#include "tests/support/app/statusmenu/StatusMenuTestSupport.hpp"
#include "platform/ui/HeadlessHost.hpp"

using namespace tamberlyn;
using namespace tamberlyn::testing;
using platform::Color;
using platform::Rect;
using Mode = TamberlynMenuHighlightView::Mode;

namespace {

using MenuItemTest = StatusMenuTest;

std::shared_ptr<platform::Image> blank(double width, double height = 16) {
  return platform::Image::withSize({width, height}, false, [](platform::GraphicsContext&, const Rect&) { return true; });
}

double titleWidth(const std::string& title) { return makeMenuLabel(title, Rect(0, 0, 100, 19))->fittingSize().width; }

// Frames of the row's parts and its minimum width, for both looks, with and without icon and
// submenu arrow.
TEST_F(MenuItemTest, MetricsAndMinimumWidth) {
  struct Case {
    MenuGeneration generation;
    double iconWidth;  // 0: no icon
    bool submenu;
    Rect title, icon, arrow;
    double rightPart;
  };
  const double r = platform::Font::menuBarFont(0).pointSize();
  const Case cases[] = {
      {MenuGeneration::classic, 0, false, Rect(12, 2, 372, 19), {}, {}, 8},
      {MenuGeneration::glass, 0, false, Rect(14, 2, 368, 19), {}, {}, 8},
      // Narrow icons reserve 20 points; the title starts 2 points after the icon area.
      {MenuGeneration::classic, 10, false, Rect(34, 2, 352, 19), Rect(14, 2, 20, r + 9 - 4), {}, 8},
      {MenuGeneration::classic, 30, false, Rect(44, 2, 342, 19), Rect(14, 2, 30, r + 9 - 4), {}, 8},
      {MenuGeneration::glass, 10, false, Rect(36, 2, 348, 19), Rect(16, 2, 20, r + 11 - 4), {}, 8},
      // A submenu narrows the title by 35 and reserves the arrow plus 26.
      {MenuGeneration::classic, 0, true, Rect(12, 2, 337, 19), {}, Rect(400 - 7 - 14, (r + 9) * 0.5 - 5, 7, 10), 33},
      {MenuGeneration::glass, 10, true, Rect(36, 2, 313, 19), Rect(16, 2, 20, r + 11 - 4),
       Rect(400 - 7 - 16, (r + 11) * 0.5 - 5, 7, 10), 33},
  };
  for (const Case& c : cases) {
    setMenuGeneration(c.generation);
    auto row = TamberlynMenuItem::create("Settings\u2026", c.iconWidth ? blank(c.iconWidth) : nullptr, nullptr);
    if (c.submenu) row->setSubMenu(std::make_shared<RecordingMenu>());
    const double h = menuRowMetrics().horizontalInset;
    SCOPED_TRACE(::testing::Message() << "icon " << c.iconWidth << " submenu " << c.submenu);
    EXPECT_EQ(row->frame(), Rect(0, 0, 400, standardRowHeight()));
    EXPECT_EQ(row->titleField()->frame(), c.title);
    ASSERT_EQ(static_cast<bool>(row->iconView()), c.iconWidth > 0);
    if (row->iconView()) {
      EXPECT_EQ(row->iconView()->frame(), c.icon);
    }
    ASSERT_EQ(static_cast<bool>(row->subMenuView), c.submenu);
    if (row->subMenuView) {
      EXPECT_EQ(row->subMenuView->frame(), c.arrow);
    }
    EXPECT_EQ(row->minimumWidth(), h + c.rightPart + c.title.x() + titleWidth("Settings\u2026"));
    ASSERT_TRUE(row->layer().mask);
    EXPECT_EQ(row->layer().mask->frame, Rect(5, 0, 390, standardRowHeight()));
    EXPECT_EQ(row->layer().mask->cornerRadius, c.generation == MenuGeneration::glass ? 7 : 4);
  }
}

TEST_F(MenuItemTest, TakingAwayIconAndSubmenuGivesTheTitleItsRoomBack) {
  auto row = TamberlynMenuItem::create("Quit Tamberlyn", blank(30), nullptr);
  menu->add(row);
  row->setSubMenu(std::make_shared<RecordingMenu>());
  const int layoutsBefore = menu->layouts;
  row->setIcon(nullptr, nullptr, false);
  row->setSubMenu(nullptr);
  row->setSubMenu(nullptr);  // a row without a submenu has nothing to give back
  EXPECT_EQ(row->titleField()->frame(), Rect(12, 2, 372, 19));
  EXPECT_FALSE(row->iconView());
  EXPECT_FALSE(row->subMenuView);
  EXPECT_EQ(row->minimumWidth(), 14 + 8 + 12 + titleWidth("Quit Tamberlyn"));
  EXPECT_GT(menu->layouts, layoutsBefore) << "a changed minimum width is reported to the menu";
}

TEST_F(MenuItemTest, ReplacingASubmenuClosesTheOldOne) {
  auto row = TamberlynMenuItem::create("Folder", nullptr, nullptr);
  auto first = std::make_shared<RecordingMenu>(), second = std::make_shared<RecordingMenu>();
  row->setSubMenu(first);
  auto title = row->titleField()->frame();
  row->setSubMenu(second);
  EXPECT_EQ(first->closes, std::vector<bool>{false});
  EXPECT_EQ(row->subMenu(), second);
  EXPECT_EQ(row->titleField()->frame(), title);
}

TEST_F(MenuItemTest, SymbolIconsAreCentredTemplatesAndUnknownNamesChangeNothing) {
  auto row = TamberlynMenuItem::create("Settings\u2026", nullptr, nullptr);
  menu->add(row);
  row->setIcon("no.such.symbol");
  EXPECT_FALSE(row->iconView());
  EXPECT_EQ(menu->alignments, 0);
  row->setIcon("gear", "Settings");
  ASSERT_TRUE(row->iconView());
  EXPECT_TRUE(row->iconView()->isSFSymbol);
  EXPECT_TRUE(row->iconView()->image()->isTemplate());
  EXPECT_EQ(row->iconView()->image()->accessibilityDescription(), "Settings");
  EXPECT_EQ(row->iconView()->imageAlignment(), platform::ImageAlignment::center);
  EXPECT_EQ(menu->alignments, 1);
  // A plain image afterwards is aligned left and asks for no alignment.
  row->setIcon(blank(16), nullptr, false);
  EXPECT_FALSE(row->iconView()->isSFSymbol);
  EXPECT_EQ(row->iconView()->imageAlignment(), platform::ImageAlignment::left);
  EXPECT_EQ(menu->alignments, 1);
}

// The selection rules, each case from a fresh menu with rows A (with a submenu of one row) and B.
TEST_F(MenuItemTest, SelectionKeepsTheMenuConsistent) {
  struct World {
    std::shared_ptr<RecordingMenu> menu = std::make_shared<RecordingMenu>();
    std::shared_ptr<RecordingMenu> sub = std::make_shared<RecordingMenu>();
    std::shared_ptr<TamberlynMenuItem> a = TamberlynMenuItem::create("A", nullptr, nullptr);
    std::shared_ptr<TamberlynMenuItem> b = TamberlynMenuItem::create("B", nullptr, nullptr);
    World() {
      menu->add(a);
      menu->add(b);
      sub->add(TamberlynMenuItem::create("inner", nullptr, nullptr));
      a->setSubMenu(sub);
    }
    // A is selected and its submenu is open.
    void openA() {
      a->setSelected(true, false);
      sub->show({}, a);
      menu->setOpenSubMenu(sub);
    }
  };

  {  // Selecting an enabled row highlights it and makes it the menu's selection.
    World w;
    w.b->setSelected(true, true);
    EXPECT_TRUE(w.b->isSelected());
    EXPECT_FALSE(w.b->highlightView()->isHidden());
    EXPECT_EQ(w.menu->selectedItem(), w.b);
  }
  {  // A disabled row never becomes selected, from the pointer or otherwise.
    World w;
    w.b->setEnabled(false);
    w.b->setSelected(true, true);
    EXPECT_FALSE(w.b->isSelected());
    EXPECT_TRUE(w.b->highlightView()->isHidden());
    EXPECT_EQ(w.menu->selectedItem(), nullptr);
  }
  {  // Disabling a selected row deselects it and closes its open submenu.
    World w;
    w.openA();
    w.a->setEnabled(false);
    EXPECT_FALSE(w.a->isSelected());
    EXPECT_TRUE(w.a->highlightView()->isHidden());
    EXPECT_FALSE(w.sub->visible);
    EXPECT_EQ(w.menu->openSubMenu(), nullptr);
    EXPECT_EQ(w.menu->selectedItem(), nullptr);
  }
  {  // No selection while the pointer rests on a scroll indicator.
    World w;
    w.menu->indicatorActive = true;
    w.b->setSelected(true, true);
    EXPECT_FALSE(w.b->isSelected());
  }
  {  // Selecting another row closes the submenu opened from the first and unhighlights it.
    World w;
    w.openA();
    w.b->setSelected(true, true);
    EXPECT_FALSE(w.a->isSelected());
    EXPECT_TRUE(w.a->highlightView()->isHidden());
    EXPECT_EQ(w.sub->closes, std::vector<bool>{false});
    EXPECT_EQ(w.menu->openSubMenu(), nullptr);
    EXPECT_EQ(w.menu->selectedItem(), w.b);
  }
  {  // Moving into the submenu keeps its row selected, in the paler look.
    World w;
    w.openA();
    w.menu->pointerInsideOpenSubmenu = true;
    w.a->setSelected(false, true);
    EXPECT_TRUE(w.a->isSelected());
    EXPECT_EQ(w.a->highlightView()->mode(), Mode::selection);
    EXPECT_EQ(w.a->titleField()->textColor(), Color::labelColor());
    EXPECT_TRUE(w.sub->closes.empty());
    // Back onto the row: the strong look again, still selected.
    w.a->setSelected(true, true);
    EXPECT_EQ(w.a->highlightView()->mode(), Mode::highlight);
    EXPECT_EQ(w.a->titleField()->textColor(), Color::whiteColor());
  }
  {  // Leaving the row anywhere else closes its submenu.
    World w;
    w.openA();
    w.a->setSelected(false, true);
    EXPECT_FALSE(w.a->isSelected());
    EXPECT_EQ(w.sub->closes, std::vector<bool>{false});
    EXPECT_EQ(w.menu->openSubMenu(), nullptr);
    EXPECT_EQ(w.menu->selectedItem(), nullptr);
  }
  {  // hideHighlight with clearSelection forgets the selection and closes the open submenu.
    World w;
    w.openA();
    w.a->hideHighlight(true);
    EXPECT_EQ(w.menu->selectedItem(), nullptr);
    EXPECT_EQ(w.menu->openSubMenu(), nullptr);
    EXPECT_EQ(w.sub->closes, std::vector<bool>{false});
  }
  {  // setHighlightMode picks the paler look only while the menu has an open submenu.
    World w;
    w.a->setHighlightMode(true);
    EXPECT_EQ(w.a->highlightView()->mode(), Mode::highlight);
    w.openA();
    w.a->setHighlightMode(true);
    EXPECT_EQ(w.a->highlightView()->mode(), Mode::selection);
    w.a->setHighlightMode(false);
    EXPECT_EQ(w.a->highlightView()->mode(), Mode::highlight);
  }
}

TEST_F(MenuItemTest, ASubmenuOpensAfterTheHoverDelayOnlyWhenItHasRows) {
  struct Case {
    int hoverMs;
    bool rows;
    bool opens;
  };
  for (Case c : {Case{200, true, true}, Case{199, true, false}, Case{500, false, false}}) {
    auto m = std::make_shared<RecordingMenu>(), sub = std::make_shared<RecordingMenu>();
    auto folder = TamberlynMenuItem::create("Folder", nullptr, nullptr);
    m->add(folder);
    if (c.rows) sub->add(TamberlynMenuItem::create("inner", nullptr, nullptr));
    folder->setSubMenu(sub);
    folder->setSelected(true, true);
    advanceMilliseconds(c.hoverMs);
    folder->setSelected(false, true);
    advanceMilliseconds(1000);
    EXPECT_EQ(sub->shows, c.opens ? 1 : 0) << "hover " << c.hoverMs;
    // Opened, it became the menu's open submenu and closed again when the pointer left.
    EXPECT_EQ(sub->closes, c.opens ? std::vector<bool>{false} : std::vector<bool>{});
    EXPECT_EQ(m->openSubMenu(), nullptr);
  }
  // Selected without the open-submenu flag (keyboard moves): nothing opens.
  auto m = std::make_shared<RecordingMenu>(), sub = std::make_shared<RecordingMenu>();
  auto folder = TamberlynMenuItem::create("Folder", nullptr, nullptr);
  m->add(folder);
  sub->add(TamberlynMenuItem::create("inner", nullptr, nullptr));
  folder->setSubMenu(sub);
  folder->setSelected(true, false);
  advanceMilliseconds(1000);
  EXPECT_EQ(sub->shows, 0);
}

// The blink: highlight off at 0, on at 80 ms, the menus close at 160 ms, the row is deselected
// at 360 ms; the action runs once, then or (a row that acts at the choice) at the choice itself,
// the blink the same beside it. A second choice during the blink is ignored.
TEST_F(MenuItemTest, ChoosingARowBlinksThenActsOnce) {
  for (const bool atChoice : {false, true}) {
    SCOPED_TRACE(atChoice ? "acts at the choice" : "acts after the blink");
    auto owner = std::make_shared<RecordingMenu>();
    std::vector<long> actionTimes;
    const auto start = clock->now();
    int elapsed = 0;
    auto row = TamberlynMenuItem::create("Details\u2026", nullptr, [&](TamberlynMenuItem&) {
      actionTimes.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - start).count());
    });
    row->actsAtChoice = atChoice;
    owner->add(row);
    row->setSelected(true, true);
    row->activate();
    EXPECT_TRUE(owner->ignoresMouse);
    EXPECT_TRUE(owner->ignoresKeys);
    // Before anything the main queue runs: the choice itself.
    EXPECT_EQ(actionTimes, atChoice ? std::vector<long>{0} : std::vector<long>{});

    struct Step {
      int at;
      bool highlighted;
      std::size_t closes;
      bool ignoring;
      bool selected;
    };
    for (Step s : {Step{0, false, 0, true, false}, Step{79, false, 0, true, false}, Step{80, true, 0, true, true},
                   Step{159, true, 0, true, true}, Step{160, true, 1, false, true}, Step{359, true, 1, false, true},
                   Step{360, false, 1, false, false}}) {
      clock->advance(std::chrono::milliseconds(s.at - elapsed));
      elapsed = s.at;
      SCOPED_TRACE(::testing::Message() << "at " << s.at << " ms");
      EXPECT_EQ(row->shouldHighlight, s.highlighted);
      EXPECT_EQ(row->isSelected(), s.selected);
      EXPECT_EQ(owner->closes.size(), s.closes);
      EXPECT_EQ(owner->ignoresMouse, s.ignoring);
      EXPECT_EQ(owner->ignoresKeys, s.ignoring);
      if (s.at == 80) row->activate();  // chosen again during the blink
    }
    EXPECT_EQ(owner->closes, std::vector<bool>{true});
    EXPECT_EQ(actionTimes, std::vector<long>{atChoice ? 0 : 360});
    advanceMilliseconds(1000);
    EXPECT_EQ(actionTimes.size(), 1u);
    EXPECT_FALSE(row->isSelected());
    EXPECT_FALSE(row->isAnimatingSelection());
  }
}

// A connection's row acts at the click, so the user may open the menu again before the blink's
// last step: that step then leaves the new opening's selection alone, and acts no second time.
TEST_F(MenuItemTest, AMenuOpenedAgainAfterTheBlinkKeepsItsSelection) {
  auto owner = std::make_shared<RecordingMenu>();
  int actions = 0;
  auto row = TamberlynMenuItem::create("Office", nullptr, [&](TamberlynMenuItem&) { ++actions; });
  row->actsAtChoice = true;
  owner->add(row);
  row->setSelected(true, true);
  row->activate();
  advanceMilliseconds(200);
  ASSERT_EQ(owner->closes.size(), 1u);
  owner->show({0, 0}, nullptr);
  row->setSelected(true, true);  // the pointer over it in the new opening
  advanceMilliseconds(1000);
  EXPECT_TRUE(row->isSelected());
  EXPECT_EQ(owner->selectedItem(), row);
  EXPECT_FALSE(owner->ignoresMouse);
  EXPECT_EQ(actions, 1);
}

TEST_F(MenuItemTest, ColoursFollowAppearanceStateAndHighlight) {
  struct Case {
    platform::Appearance appearance;
    bool enabled, highlighted;
    Color title, arrow;
  };
  const Color white = Color::whiteColor();
  const Case cases[] = {
      {platform::Appearance::aqua(), true, true, white, white},
      {platform::Appearance::aqua(), false, false, Color::blackColor().withAlphaComponent(0.33), Color::tertiaryLabelColor()},
      {platform::Appearance::aqua(), true, false, Color::labelColor(), Color::blackColor()},
      {platform::Appearance::darkAqua(), true, true, white, white},
      {platform::Appearance::darkAqua(), false, false, Color::white(1, 0.3), Color::tertiaryLabelColor()},
      {platform::Appearance::darkAqua(), true, false, white, white},
  };
  for (const Case& c : cases) {
    auto row = TamberlynMenuItem::create("Folder", blank(16), nullptr);
    row->setSubMenu(std::make_shared<RecordingMenu>());
    row->setEnabled(c.enabled);
    if (c.highlighted) row->showHighlight();
    row->setAppearance(c.appearance);
    // The icon follows the row: half opacity while disabled, highlighted with it.
    EXPECT_EQ(row->iconView()->alphaValue(), c.enabled ? 1.0 : 0.5);
    EXPECT_EQ(row->iconView()->isHighlighted(), c.highlighted);
    EXPECT_EQ(row->titleField()->textColor(), c.title) << c.appearance.isDark() << c.enabled << c.highlighted;
    EXPECT_EQ(row->subMenuView->color(), c.arrow) << c.appearance.isDark() << c.enabled << c.highlighted;
    EXPECT_EQ(row->subMenuView->isEnabled(), c.enabled);
  }
}

TEST_F(MenuItemTest, TheSeparatorIsAThinLineThatNeverWidensOrSelects) {
  for (auto generation : {MenuGeneration::classic, MenuGeneration::glass}) {
    setMenuGeneration(generation);
    auto separator = TamberlynMenuItemSeparator::create();
    const double h = menuRowMetrics().horizontalInset;
    EXPECT_EQ(separator->frame(), Rect(0, 0, 400, 11));
    EXPECT_EQ(separator->lineView->frame(), Rect(h, 5, 400 - 2 * h, 1));
    EXPECT_EQ(separator->lineView->boxType(), platform::BoxType::custom);
    EXPECT_TRUE(separator->titleField()->isHidden());
    EXPECT_EQ(separator->minimumWidth(), 1);
    EXPECT_FALSE(separator->isEnabled());
    separator->setSelected(true, true);
    EXPECT_FALSE(separator->isSelected());
    // Widening the menu keeps the line centred on its 11 points and as wide as the row allows.
    separator->setFrameSize({600, 11});
    EXPECT_EQ(separator->lineView->frame(), Rect(h, 5, 600 - 2 * h, 1));
  }
  struct Case {
    platform::Appearance appearance;
    Color line;
  };
  for (Case c : {Case{{platform::AppearanceName::aqua, false}, Color::blackColor().withAlphaComponent(0.12)},
                 Case{{platform::AppearanceName::aqua, true}, Color::blackColor().withAlphaComponent(0.65)},
                 Case{{platform::AppearanceName::darkAqua, false}, Color::white(1, 0.16)},
                 Case{{platform::AppearanceName::darkAqua, true}, Color::white(1, 0.3)}}) {
    auto separator = TamberlynMenuItemSeparator::create();
    separator->setAppearance(c.appearance);
    EXPECT_EQ(separator->lineView->borderColor(), c.line) << c.appearance.isDark() << c.appearance.increaseContrast;
  }
}

}  // namespace
