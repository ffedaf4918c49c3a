// The status menu on the live host under a private X server: a two-level menu driven with
// xdotool, step by step, against the same steps on the headless host.
#include <gtest/gtest.h>

#include "Tamberlyn/StatusMenu/TamberlynMenu.hpp"
#include "Tamberlyn/StatusMenu/TamberlynStatusItem.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/ui/Appearance.hpp"
#include "platform/ui/HeadlessHost.hpp"
#include "platform/ui/HeadlessWindowHost.hpp"
#include "platform/ui/Screen.hpp"
#include "platform/ui/StatusItem.hpp"
#include "tests/support/LiveHostFixture.hpp"

using namespace tamberlyn;
using namespace std::chrono_literals;
using platform::Point;
using platform::Rect;
using platform::RunLoop;

// Fontconfig keeps its caches for the life of the process; sanitizer builds would report them.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

// Gives the menu a fixed frame to hang from and a pointer that is never inside it, so the tests
// control where the menu opens without a real status item.
class StatusItemStandIn : public TamberlynMenuStatusItem {
 public:
  Rect frame;
  std::optional<Rect> statusWindowFrame() const override { return frame; }
  bool isMouseInside() const override { return false; }
  void startUpdateTimer() override {}
  void menuDidClose() override {}
};

// A menu with a folder row whose submenu has two rows, under a status item near the top left.
struct Scene {
  std::shared_ptr<TamberlynMenu> top = TamberlynMenu::create();
  std::shared_ptr<TamberlynMenu> sub = TamberlynMenu::create();
  std::shared_ptr<StatusItemStandIn> statusItem = std::make_shared<StatusItemStandIn>();
  // Titles of the rows whose actions ran, in order; a repeated choice adds its title again.
  std::vector<std::string> chosen;

  // The row actions capture this scene's address, so a Scene must stay where it was built for as
  // long as its rows can fire.
  Scene() {
    auto add = [this](TamberlynMenu& menu, const std::string& title) {
      auto row = TamberlynMenuItem::create(title, nullptr, [this](TamberlynMenuItem& r) {
        chosen.push_back(r.titleField()->stringValue());
      });
      menu.insertItem(row);
      return row;
    };
    add(*top, "Folder")->setSubMenu(sub);
    add(*top, "Plain");
    add(*sub, "Inner");
    add(*sub, "Other");
    // Screen y grows upwards, so subtracting the item's height of 24 from the top edge puts it
    // flush with the top: on a screen whose maxY is 1080, y is 1056.
    Rect screen = platform::Screen::mainScreen()->frame;
    statusItem->frame = {100, screen.maxY() - 24, 26, 24};
  }
  // The menu is shown from a point 2 left of the item and 1 below its bottom edge; an item at
  // (100, 1056) gives (98, 1055).
  void open() { top->show({statusItem->frame.x() - 2, statusItem->frame.y() - 1}, nullptr, statusItem); }
  // Converts the row's bounds to window and then to screen coordinates, so the row must already
  // sit in a window. The result follows scrolling, so take it just before moving the pointer.
  static Point centre(const TamberlynMenuItem& row) {
    Rect r = row.window()->convertRectToScreen(row.convertRectTo(row.bounds(), nullptr));
    return {r.midX(), r.midY()};
  }
  Point folder() const { return centre(*top->menuItems()[0]); }
  Point inner() const { return centre(*sub->menuItems()[0]); }
  // Walks from the top menu through each open submenu and joins the selected titles. A visible
  // level with no selection gives "-", so an open submenu with nothing picked reads "Folder > -";
  // a closed top menu gives an empty string.
  std::string selection() const {
    std::string s;
    for (auto m = top; m && m->menuVisible(); m = m->openTamberlynSubMenu()) {
      auto sel = m->selectedItem();
      s += (s.empty() ? "" : " > ") + (sel ? sel->titleField()->stringValue() : std::string("-"));
    }
    return s;
  }
  // Puts the selection and the view tree of each visible menu, top before sub, into one text that
  // can be compared between hosts. With both menus closed only the selection line is left.
  std::string dump() const {
    std::string s = "selection: " + selection() + "\n";
    for (auto* m : {top.get(), sub.get()})
      if (m->menuVisible()) s += platform::HeadlessHost::dumpTree(*m->menuWindow->contentView());
    return s;
  }
};

class StatusMenuLiveTest : public platform::testing::LiveHostTest {
 protected:
  void SetUp() override {
    LiveHostTest::SetUp();
    // Fixes the appearance for each test, so the dumps do not vary with the desktop's setting.
    platform::Appearance::setSystem(platform::Appearance::aqua());
  }
  // xdotool takes pixels from the top-left corner of the screen.
  int moveTo(Point p, std::vector<std::string> then = {}) {
    // Flips y for xdotool: with maxY at 1080, the point (900, 100) becomes 900 980. Fractions are
    // cut off. Further xdotool commands in `then` run in the same call after the synchronised
    // move, so a click lands at the new position.
    Rect screen = platform::Screen::mainScreen()->frame;
    std::vector<std::string> args{"mousemove", "--sync", std::to_string(int(p.x)),
                                  std::to_string(int(screen.maxY() - p.y))};
    args.insert(args.end(), then.begin(), then.end());
    return xdotool(args);
  }
  // The predicate never holds, so the main loop runs for the whole time and keeps serving events
  // and timers, which a plain sleep would hold up.
  static void pause(std::chrono::milliseconds d) { RunLoop::main().runUntil([] { return false; }, d); }
};

// Records a dump after each of six steps on the live host, replays the steps on the headless host
// and compares the two lists by index. A step added to one half needs its counterpart in the
// other.
TEST_F(StatusMenuLiveTest, TwoLevelsByPointerAndKeysFollowTheHeadlessSteps) {
  const Point away{900, 100};
  // Taken from the live host before it is replaced, so the replay lays its menus out on identical
  // screens.
  const auto screens = host()->screens();
  std::vector<std::string> live, headless;
  std::vector<std::string> liveChosen;
  // Compared again once both menus have closed, to show that opening them twice leaves no monitor
  // behind.
  const std::size_t monitorsBefore = platform::Application::shared().monitorCount();
  {
    Scene scene;
    ASSERT_EQ(moveTo(away), 0);
    scene.open();
    ASSERT_TRUE(scene.top->menuVisible());
    // The X server shows windows asynchronously, so the pointer must not be sent to a row before
    // its window is up.
    ASSERT_TRUE(waitShown(*scene.top->menuWindow));
    live.push_back(scene.dump());

    ASSERT_EQ(moveTo(scene.folder()), 0);
    // Live steps wait for a condition with a limit of five seconds, since the time an X event
    // takes to arrive varies.
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return scene.sub->menuVisible(); }, 5s));
    ASSERT_TRUE(waitShown(*scene.sub->menuWindow));
    ASSERT_EQ(moveTo(scene.inner()), 0);
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return scene.selection() == "Folder > Inner"; }, 5s));
    live.push_back(scene.dump());

    ASSERT_EQ(xdotool({"key", "Down"}), 0);
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return scene.selection() == "Folder > Other"; }, 5s))
        << scene.selection();
    pause(200ms);
    live.push_back(scene.dump());

    ASSERT_EQ(xdotool({"key", "Return"}), 0);
    // The row's action fills `chosen`, so this waits for the choice itself and not just for the
    // key to be sent.
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return !scene.chosen.empty(); }, 5s));
    live.push_back(scene.dump());

    pause(300ms);
    scene.open();
    ASSERT_EQ(moveTo(scene.folder()), 0);
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return scene.sub->menuVisible(); }, 5s));
    live.push_back(scene.dump());
    // Move and click go out in one xdotool call; the click outside must close both levels without
    // choosing a row.
    ASSERT_EQ(moveTo(away, {"click", "1"}), 0);
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return !scene.top->menuVisible() && !scene.sub->menuVisible(); }, 5s));
    live.push_back(scene.dump());
    EXPECT_EQ(platform::Application::shared().monitorCount(), monitorsBefore);
    // Copied out because the scene ends with this block, while the replay still needs the list.
    liveChosen = scene.chosen;
    // Leaves the loop time to finish work from the closing while the scene and the live host are
    // still in place.
    pause(300ms);
  }

  // The same steps on the headless host, on the same screens, on a clock the test moves.
  auto replayHost = std::make_shared<platform::HeadlessWindowHost>();
  // The screens are set before the scene is built, because its constructor places the status item
  // from the main screen's frame.
  replayHost->setScreens(screens);
  platform::Application::shared().setHost(replayHost);
  auto clock = std::make_shared<platform::FakeClock>();
  // From here on time moves only through advance(), so each delay in the replay is exact.
  platform::Clock::setCurrent(clock);
  {
    Scene scene;
    replayHost->moveMouse(away);
    scene.open();
    headless.push_back(scene.dump());
    replayHost->moveMouse(scene.folder());
    // Takes the place of the live wait for the submenu: time must pass with the pointer on the
    // folder before the inner row can be located.
    clock->advance(250ms);
    replayHost->moveMouse(scene.inner());
    headless.push_back(scene.dump());
    replayHost->keyDown(platform::KeyCode::downArrow);
    clock->advance(200ms);
    headless.push_back(scene.dump());
    replayHost->keyDown(platform::KeyCode::returnKey, "\r");
    clock->advance(600ms);
    headless.push_back(scene.dump());
    scene.open();
    replayHost->moveMouse(scene.folder());
    clock->advance(250ms);
    headless.push_back(scene.dump());
    replayHost->clickAt(away);
    headless.push_back(scene.dump());
    clock->advance(300ms);
    EXPECT_EQ(scene.chosen, liveChosen);
  }
  // The clock and the live host are put back before the final checks, since a failed ASSERT leaves
  // the function at once.
  platform::Clock::setCurrent(nullptr);
  platform::Application::shared().setHost(host());

  // Only the Return key chose a row; the second opening ended with a click outside and adds
  // nothing.
  EXPECT_EQ(liveChosen, (std::vector<std::string>{"Other"}));
  // The loop below indexes both lists, so unequal lengths must stop the test here.
  ASSERT_EQ(live.size(), headless.size());
  for (size_t i = 0; i < live.size(); ++i) EXPECT_EQ(live[i], headless[i]) << "after step " << i + 1;
}

// A menu taller than the monitor: its panel fits the monitor's work area and shows the bottom
// arrow; the X server's wheel over it scrolls, and the last row, wheeled into sight, takes a
// click.
TEST_F(StatusMenuLiveTest, AMenuTallerThanTheMonitorScrollsByTheWheelToItsLastRow) {
  // Declared before the menu, so it outlives the row actions that hold a reference to it.
  std::vector<std::string> chosen;
  auto menu = TamberlynMenu::create();
  for (int i = 0; i < 100; ++i)
    menu->insertItem(TamberlynMenuItem::create("Row " + std::to_string(i), nullptr, [&](TamberlynMenuItem& r) {
      chosen.push_back(r.titleField()->stringValue());
    }));
  auto statusItem = std::make_shared<StatusItemStandIn>();
  const Rect visible = platform::Screen::mainScreen()->visibleFrame;
  statusItem->frame = {100, visible.maxY() - 24, 26, 24};
  ASSERT_EQ(moveTo({900, 100}), 0);
  menu->show({statusItem->frame.x() - 2, statusItem->frame.y() - 1}, nullptr, statusItem);
  ASSERT_TRUE(menu->menuVisible());
  ASSERT_TRUE(waitShown(*menu->menuWindow));
  // The panel is the window, which must stay inside the visible frame; the menu's own frame,
  // checked below, keeps its full height and exceeds it.
  const Rect panel = menu->menuWindow->frame();
  EXPECT_GE(panel.minY(), visible.minY());
  EXPECT_LE(panel.maxY(), visible.maxY());
  EXPECT_GT(menu->frame().height(), visible.height());
  // A freshly opened menu stands at its first row, so there is something to scroll to below and
  // nothing above. After the wheeling both answers must be reversed.
  EXPECT_TRUE(menu->bottomScrollIndicator->scrollingAvailable);
  EXPECT_FALSE(menu->topScrollIndicator->scrollingAvailable);

  const auto& last = menu->menuItems().back();
  ASSERT_EQ(moveTo({panel.midX(), panel.midY()}), 0);
  // Button 5 is the wheel turning down in X. Each turn sends ten clicks and lets the loop handle
  // them; the cap of 30 turns, or 300 clicks, ends the loop if the last row never comes into
  // sight.
  for (int turn = 0; turn < 30 && !menu->showsWholeRow(*last); ++turn) {
    ASSERT_EQ(xdotool({"click", "--repeat", "10", "--delay", "10", "5"}), 0);
    pause(100ms);
  }
  ASSERT_TRUE(menu->showsWholeRow(*last));
  EXPECT_TRUE(menu->topScrollIndicator->scrollingAvailable);
  EXPECT_FALSE(menu->bottomScrollIndicator->scrollingAvailable);
  ASSERT_EQ(moveTo(Scene::centre(*last)), 0);
  // Lets the menu take in the pointer's move before the button goes down.
  pause(300ms);
  ASSERT_EQ(xdotool({"click", "1"}), 0);
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return !chosen.empty(); }, 5s));
  EXPECT_EQ(chosen, (std::vector<std::string>{"Row 99"}));
  // Keeps the menu and `chosen` alive until the fade has ended, or for two seconds at most.
  RunLoop::main().runUntil([&] { return !menu->menuFadingClosed; }, 2s);
}

// The application's status item over a menu of one row, with the shipped icon set.
struct StatusItemScene {
  std::shared_ptr<TamberlynMenu> menu = TamberlynMenu::create();
  std::shared_ptr<TamberlynStatusItem> item;

  StatusItemScene() {
    menu->insertItem(TamberlynMenuItem::create("Row", nullptr, nullptr));
    auto icons = TamberlynMenuIconBundle::load(std::filesystem::path(TAMBERLYN_SOURCE_DIR) / "resources" / "Tamberlyn" /
                                                   "Menu Icons" / "Default.TamberlynMenuIcons",
                                               false);
    item = TamberlynStatusItem::create(menu, icons);
  }
  // Runs after a failed ASSERT as well. The menu closes and finishes fading before the item it
  // hangs from leaves the status bar.
  ~StatusItemScene() {
    menu->close(true);
    RunLoop::main().runUntil([&] { return !menu->menuFadingClosed; }, 2s);
    item->removeFromStatusBar();
  }
  // The menu hangs under the item and overlaps it sideways (at a screen edge it moves in).
  ::testing::AssertionResult openUnderItem() const {
    if (!menu->menuVisible()) return ::testing::AssertionFailure() << "closed";
    Rect f = item->statusItem->window()->frame();
    Rect m = menu->menuWindow->frame();
    // The menu's top may differ by up to 6 from one point below the item: with the item's y at
    // 1056, tops from 1049 to 1061 pass. Sideways it is enough that the two frames touch.
    if (std::abs(m.maxY() - (f.y() - 1)) <= 6 && m.x() <= f.maxX() && m.maxX() >= f.x())
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "item " << f.x() << "," << f.y() << " " << f.width() << "x" << f.height()
                                         << ", menu " << m.x() << "," << m.y() << " " << m.width() << "x" << m.height();
  }
};

TEST_F(StatusMenuLiveTest, WithoutATrayAClickOnTheStripOpensTheMenuAndAClickOutsideClosesIt) {
  ASSERT_FALSE(host()->usesStatusNotifier());
  StatusItemScene scene;
  ASSERT_TRUE(waitShown(*scene.item->statusItem->window()));
  // The position is relative to the item's own X window, so the click finds the item wherever the
  // strip has been placed.
  ASSERT_EQ(xdotool({"mousemove", "--sync", "--window", std::to_string(host()->nativeWindowId(*scene.item->statusItem->window())),
                     "13", "11", "click", "1"}),
            0);
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return scene.menu->menuVisible(); }, 5s));
  ASSERT_TRUE(waitShown(*scene.menu->menuWindow));
  EXPECT_TRUE(scene.openUnderItem());
  EXPECT_TRUE(scene.item->statusItem->button()->isHighlightedLook());
  pause(400ms);
  EXPECT_TRUE(scene.menu->menuVisible());  // the release of a quick click leaves it open
  ASSERT_EQ(moveTo({700, 300}, {"click", "1"}), 0);
  EXPECT_TRUE(RunLoop::main().runUntil([&] { return !scene.menu->menuVisible(); }, 5s));
  // The highlight is awaited separately, as it may go out later than the menu.
  EXPECT_TRUE(RunLoop::main().runUntil([&] { return !scene.item->statusItem->button()->isHighlightedLook(); }, 5s));
}

TEST_F(StatusMenuLiveTest, WithATrayActivateOpensTheMenuAtTheItem) {
  if (platform::testing::findProgram("dbus-daemon").empty()) GTEST_SKIP() << "dbus-daemon is not installed";
  std::string address;
  auto bus = platform::testing::startSessionBus(address);
  ASSERT_TRUE(bus);
  {
    // The inner block destroys the watcher before the bus it is connected to is stopped.
    platform::testing::FakeWatcher watcher(address);
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return watcher.owned; }, 5s));
    // The variable is set only while the host is created, so this host finds the private bus and
    // later code does not inherit the address.
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    auto trayHost = platform::GtkWindowHost::create();
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(trayHost);
    platform::Application::shared().setHost(trayHost);
    {
      StatusItemScene scene;
      // Registration with the watcher goes over D-Bus and needs the main loop to run before the
      // item counts as a tray item.
      ASSERT_TRUE(RunLoop::main().runUntil([&] { return trayHost->usesStatusNotifier(); }, 5s));
      ASSERT_EQ(watcher.registered.size(), 1u);
      // The call blocks this thread's caller, so the tray calls from a worker while the main
      // loop answers.
      std::string error = "pending";
      // The worker alone writes `error` until join(), after which this thread may read it. The
      // initial "pending" cannot pass for the empty string of a successful call.
      std::thread tray([&] { error = watcher.call("Activate", g_variant_new("(ii)", 700, 10)); });
      const bool opened = RunLoop::main().runUntil([&] { return scene.menu->menuVisible(); }, 5s);
      // Joined before any ASSERT can return, because destroying a joinable std::thread terminates
      // the process.
      tray.join();
      EXPECT_EQ(error, "");
      ASSERT_TRUE(opened);
      EXPECT_TRUE(scene.openUnderItem());
      Rect f = scene.item->statusItem->window()->frame();
      // The x passed to Activate becomes the middle of the item's frame, which places the menu
      // below it.
      EXPECT_DOUBLE_EQ(f.midX(), 700);
      pause(400ms);
      EXPECT_TRUE(scene.menu->menuVisible());
    }
    platform::Application::shared().setHost(host());
  }
  bus.reset();  // stops dbus-daemon by its PID
}

}  // namespace
