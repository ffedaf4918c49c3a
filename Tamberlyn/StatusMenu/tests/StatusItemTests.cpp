// The status item: the icon for the aggregate state and its animation, the clicks that open and
// close the status menu, the placeholder menu, the highlight and the active rows' refresh.
#include "Tamberlyn/StatusMenu/TamberlynStatusItem.hpp"

#include "tests/support/app/statusmenu/TreeTestSupport.hpp"
#include "platform/ui/StatusItem.hpp"

namespace tamberlyn::testing {
namespace {

namespace fs = std::filesystem;

// Gives each test an icon bundle with template, light and dark images, a tree holding the single
// connection u1 and a status item tied to the status menu. Time and the work queue move when a
// test asks, so helpers that start something delayed also drain the queue.
class StatusItemTest : public TreeTest {
 protected:
  void SetUp() override {
    TreeTest::SetUp();
    // The shipped set has template images only; this one also has both colour variants.
    const fs::path shipped = fs::path(TAMBERLYN_SOURCE_DIR) / "resources" / "Tamberlyn" / "Menu Icons" / "Default.TamberlynMenuIcons";
    const fs::path set = root.path() / "Colour.TamberlynMenuIcons";
    fs::create_directories(set);
    for (const auto& file : fs::directory_iterator(shipped)) {
      const std::string name = file.path().filename().string();
      // Only the template files are taken, and each is copied under all three prefixes. The copies
      // have equal pixels but load as separate images, which is enough to tell by identity which
      // variant the item picked.
      if (name.rfind("template_", 0) != 0) continue;
      const std::string suffix = name.substr(std::string("template_").size());
      for (auto prefix : {"template_", "light_", "dark_"}) fs::copy_file(file.path(), set / (prefix + suffix));
    }
    bundle = TamberlynMenuIconBundle::load(set, false);
    // A failed assertion leaves SetUp here, before the item exists. TearDown allows for that by
    // testing item first.
    ASSERT_TRUE(bundle);
    build({PropertyList(conn(connection("u1", "One")->uid))});
    item = TamberlynStatusItem::create(statusMenu, bundle);
    // The pointer is parked away from the item, so a test begins with it outside unless it moves
    // it itself.
    host->warpPointer({5, 5});
  }
  void TearDown() override {
    if (item) {
      // The menu is closed and the remaining timers and queued work are run while the item is
      // still alive. The item then leaves the status bar before the base fixture takes down the
      // menu and tree it refers to.
      statusMenu->close(true);
      advanceMilliseconds(1000);
      drain();
      item->removeFromStatusBar();
      item.reset();
    }
    TreeTest::TearDown();
  }
  using PropertyList = platform::PropertyList;

  platform::Point centre() const {
    platform::Rect f = item->statusItem->window()->frame();
    return {f.midX(), f.midY()};
  }
  void press(std::uint32_t modifiers = 0) {
    // The press alone starts the opening, but the menu appears through queued work, so the queue
    // is drained before a test looks at it.
    host->mouseDownAt(centre(), modifiers);
    drain();
  }
  void release(double afterSeconds, std::uint32_t modifiers = 0) {
    // The time passes between press and release, which makes it the length of the hold. The later
    // half second is for the fade and does not count towards it.
    host->advanceTime(afterSeconds);
    host->mouseUpAt(centre(), modifiers);
    drain();
    advanceMilliseconds(500);  // a closing menu fades out
    drain();
  }
  void setState(std::uint8_t state) {
    // The old state is saved before it is overwritten, so that connectionsStateChanged sees both
    // sides of the change. This differs from calling updateIcon, which redraws for the current
    // state alone.
    item->previousConnectionsState = item->connectionsState;
    item->connectionsState = state;
    item->connectionsStateChanged();
    drain();
  }
  bool menuOpen() const { return statusMenu->menuVisible(); }

  std::shared_ptr<TamberlynMenuIconBundle> bundle;
  std::shared_ptr<TamberlynStatusItem> item;
};

TEST_F(StatusItemTest, ViewsAndThePlaceholder) {
  const auto& button = item->statusItem->button();
  ASSERT_EQ(button->subviews().size(), 2u);
  EXPECT_EQ(button->subviews()[0], item->iconLayer);
  EXPECT_EQ(button->subviews()[1], item);  // on top, for the clicks
  EXPECT_EQ(item->frame(), platform::Rect(0, 0, 26, 22));
  EXPECT_EQ(item->iconLayer->frame(), platform::Rect(0, 0, 26, 22));
  ASSERT_TRUE(item->statusItem->menu());
  EXPECT_EQ(item->statusItem->menu()->title(), "Tamberlyn");

  // The desktop opens the placeholder: it closes at once and the status menu opens instead.
  EXPECT_FALSE(item->statusItem->menu()->popUpMenuPositioningItem(nullptr, centre()));
  // The placeholder must not stay up as a real menu. The status menu opens from the queue, so it
  // is checked after the drain and not straight after the call.
  EXPECT_TRUE(host->poppedUpMenus().empty());
  drain();
  EXPECT_TRUE(menuOpen());
}

TEST_F(StatusItemTest, TheGlassLookEndsTheApplicationWithTheItem) {
  EXPECT_EQ(item->statusItem->behavior(), 0);
  setMenuGeneration(MenuGeneration::glass);
  // The fixture's item was created under the classic look and keeps behaviour 0, so a second item
  // is made after the switch. It must be removed here, because TearDown removes just the fixture's
  // own.
  auto glass = TamberlynStatusItem::create(statusMenu, bundle);
  EXPECT_EQ(glass->statusItem->behavior(), 4);
  EXPECT_TRUE(glass->statusItem->isVisible());
  glass->removeFromStatusBar();
}

TEST_F(StatusItemTest, IconForEachState) {
  struct Case {
    std::uint8_t state;
    TamberlynMenuIconBundle::IconPair expected;
    // What a tray that draws theme icons shows, and the item's tooltip.
    std::string iconName;
    std::string toolTip;
  };
  // Frame 3 is picked so that the animated case has a known image to match. No timer runs in this
  // test, as the states are assigned directly, so the step stays at 3.
  bundle->animationStep = 3;
  const Case cases[] = {
      {TamberlynStatusItem::connected, bundle->connectedImages(), "network-vpn-symbolic", "Tamberlyn: Connected"},
      {TamberlynStatusItem::disconnected, bundle->disconnectedImages(), "network-vpn-disconnected-symbolic",
       "Tamberlyn: Disconnected"},
      // Any other value shows the current frame.
      {7, bundle->animationImages(3), "network-vpn-acquiring-symbolic", "Tamberlyn: Connecting"},
      {TamberlynStatusItem::connected, bundle->connectedImages(), "network-vpn-symbolic", "Tamberlyn: Connected"},
  };
  // Connected comes first and last, so the final case shows that the icon, theme name and tooltip
  // return after an animated frame.
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.state));
    item->connectionsState = c.state;
    item->updateIcon();
    EXPECT_EQ(item->statusItem->button()->image(), c.expected.templateImage);
    EXPECT_EQ(item->iconLayer->image, c.expected.colorImage);
    EXPECT_TRUE(c.expected.colorImage);
    EXPECT_EQ(item->statusItem->iconName(), c.iconName);
    EXPECT_EQ(item->statusItem->toolTip(), c.toolTip);
  }
  // A dark menu bar takes the dark colour images at once.
  item->connectionsState = TamberlynStatusItem::connected;
  // There is no call to updateIcon after this line: changing the appearance must refresh the image
  // by itself. The last check makes sure the light and dark images are different objects, without
  // which the comparison before it could pass with the wrong one.
  item->setAppearance(platform::Appearance::darkAqua());
  EXPECT_TRUE(bundle->darkMode);
  EXPECT_EQ(item->iconLayer->image, bundle->darkImages->connected);
  EXPECT_NE(bundle->darkImages->connected, bundle->lightImages->connected);
}

TEST_F(StatusItemTest, AnimationRunsOnlyWhileConnecting) {
  struct Case {
    int frames;
    int periodMs;
  };
  // The period is 1000 ms divided by the frame count, cut to whole milliseconds: 1000 / 12 = 83.3
  // gives 83 and 1000 / 7 = 142.9 gives 142. One turn thus takes about a second whatever the
  // count.
  for (const Case c : {Case{12, 83}, Case{7, 142}}) {
    SCOPED_TRACE(c.frames);
    bundle->animationCount = c.frames;
    setState(TamberlynStatusItem::connecting);
    advanceMilliseconds(0);
    drain();
    EXPECT_EQ(bundle->animationStep, 1);  // the first firing comes at once
    // Stopping one millisecond short and then adding it pins the period exactly: the step must
    // still be 1 before and 2 after.
    advanceMilliseconds(c.periodMs - 1);
    drain();
    EXPECT_EQ(bundle->animationStep, 1);
    advanceMilliseconds(1);
    drain();
    EXPECT_EQ(bundle->animationStep, 2);
    // Another connecting report keeps the animation where it is.
    setState(TamberlynStatusItem::connecting);
    EXPECT_EQ(bundle->animationStep, 2);
    // The step is 2 here, so frames - 2 further firings bring it to the count, which wraps to 0.
    // For 12 frames that is ten firings of 83 ms. The second case relies on this too, as it starts
    // from step 0 again.
    advanceMilliseconds(c.periodMs * (c.frames - 2));
    drain();
    EXPECT_EQ(bundle->animationStep, 0);  // wrapped
    // Connected stops it at frame 0.
    setState(TamberlynStatusItem::connected);
    // Three whole periods pass, so a timer that was still running would have moved the step away
    // from 0.
    advanceMilliseconds(c.periodMs * 3);
    drain();
    EXPECT_EQ(bundle->animationStep, 0);
    EXPECT_FALSE(item->iconAnimationTimer);
    EXPECT_EQ(item->statusItem->button()->image(), bundle->connectedImages().templateImage);
  }
}

TEST_F(StatusItemTest, ClickRules) {
  struct Step {
    const char* what;
    bool menuOpenBefore;
    std::uint32_t modifiers;
    bool right;
    double holdSeconds;
    bool menuOpenAfter;
  };
  const Step steps[] = {
      {"a quick click opens and its release leaves the menu open", false, 0, false, 0.1, true},
      {"a click on the open menu's item closes it, however short", true, 0, false, 0.05, false},
      {"press, hold and release over the item opens and closes", false, 0, false, 0.5, false},
      {"control-click does nothing", false, platform::ModifierFlags::control, false, 0.1, false},
      {"a right click acts as a left one", false, 0, true, 0.1, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    // The steps run in order on one menu, each starting from what the last one left. If that does
    // not match, a quick click toggles the menu into the needed state before the step itself
    // begins.
    if (s.menuOpenBefore != menuOpen()) {
      press();
      release(0.1);
    }
    ASSERT_EQ(menuOpen(), s.menuOpenBefore);
    if (s.right) {
      host->rightClickAt(centre(), s.modifiers);
      drain();
      advanceMilliseconds(500);
      drain();
    } else {
      press(s.modifiers);
      // A press on a closed menu opens it before any release. When the menu was open already the
      // press may close it, so nothing is asked of it then, and a control press is left out
      // because it opens nothing.
      if (!(s.modifiers & platform::ModifierFlags::control)) EXPECT_TRUE(menuOpen() || s.menuOpenBefore);
      // The hold decides what the release does after a press that opened the menu: 0.1 s leaves it
      // open, 0.5 s closes it. On a menu that was open before, even 0.05 s ends with it closed.
      release(s.holdSeconds, s.modifiers);
    }
    EXPECT_EQ(menuOpen(), s.menuOpenAfter);
    // Highlighted exactly while open, and the refresh runs only then.
    EXPECT_EQ(item->statusItem->button()->isHighlightedLook(), s.menuOpenAfter);
    EXPECT_EQ(item->shouldHighlight, s.menuOpenAfter);
    // The timer pointer is set while the menu is open and empty otherwise, so a refresh left
    // running after closing would fail here.
    EXPECT_EQ(static_cast<bool>(item->updateTimer), s.menuOpenAfter);
  }
}

// Pressing on the item and dragging into the menu selects the row under the pointer; the menu
// asks the item whether the pointer is over it.
TEST_F(StatusItemTest, PressAndDragSelectsRowsAndThePointerIsKnown) {
  host->warpPointer(centre());
  EXPECT_TRUE(item->isMouseInside());
  // There is a press without a release, so the button is still down when the pointer is dragged
  // from the item into the menu.
  host->mouseDownAt(centre());
  drain();
  ASSERT_TRUE(menuOpen());
  auto row = statusMenu->menuItems().front();
  // The qualifier is needed: a plain centre would find the fixture's own function, which takes no
  // row and returns the middle of the status item.
  host->mouseDraggedTo(MenuTest::centre(*row));
  drain();
  EXPECT_EQ(statusMenu->selectedItem(), row);
  EXPECT_FALSE(item->isMouseInside());
  host->warpPointer({5, 5});
  EXPECT_FALSE(item->isMouseInside());
}

TEST_F(StatusItemTest, AClickWhileTheMenuFadesIsIgnored) {
  press();
  release(0.1);
  ASSERT_TRUE(menuOpen());
  // Closing with false starts the fade, and the flag checked next proves it is still going when
  // the press arrives. Closing with true, as TearDown does, would leave no such interval to click
  // in.
  statusMenu->close(false);
  ASSERT_TRUE(statusMenu->menuFadingClosed);
  host->mouseDownAt(centre());
  drain();
  // The wait outlasts the fade, so a menu reopened by the press, at once or after fading, would be
  // visible in the check.
  advanceMilliseconds(500);
  drain();
  EXPECT_FALSE(menuOpen());
  EXPECT_FALSE(statusMenu->menuFadingClosed);
}

TEST_F(StatusItemTest, TheOpenMenuRefreshesTheActiveRowsEverySecond) {
  auto one = std::dynamic_pointer_cast<TreeConnection>(treeConnection("u1"));
  one->set(State::connected);
  tree->showActiveConnection(one);
  auto row = tree->activeMenuItem(one);
  ASSERT_TRUE(row);
  press();
  release(0.1);
  ASSERT_TRUE(menuOpen());
  // A planted text shows whether the refresh really writes the field. One second is one firing of
  // the update timer, and the title must come through it unchanged.
  row->timeField->setStringValue("stale");
  advanceMilliseconds(1000);
  drain();
  EXPECT_NE(row->timeField->stringValue(), "stale");
  EXPECT_EQ(row->titleField()->stringValue(), "One");
}

}  // namespace
}  // namespace tamberlyn::testing
