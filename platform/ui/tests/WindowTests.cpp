/*
 * Drives windows, panels, animators, timers and the window controller through the fixture's host,
 * and moves time on with advance() instead of waiting. A test builds a window or view, changes it,
 * steps the clock where something is timed, and then reads the resulting state back. The window
 * order, the key window and the count of running animations belong to the application as a whole,
 * so several tests check that a closed or destroyed object has left them.
 */
#include <gtest/gtest.h>

#include "platform/ui/Animation.hpp"
#include "platform/ui/Button.hpp"
#include "platform/ui/Screen.hpp"
#include "platform/ui/Window.hpp"
#include "platform/ui/WindowController.hpp"
#include "tests/support/WindowHostFixture.hpp"

using namespace platform;

namespace {

std::shared_ptr<Window> titled(Rect r = {100, 100, 300, 200}) {
  return std::make_shared<Window>(r, WindowStyleMask::titled | WindowStyleMask::closable);
}

std::shared_ptr<Panel> menuPanel(Rect r = {0, 0, 400, 100}) {
  auto p = std::make_shared<Panel>(r, WindowStyleMask::nonactivatingPanel);
  p->setLevel(WindowLevel::mainMenu);
  return p;
}

using WindowTest = WindowHostTest;

// Equal minimum and maximum widths pin the width to 540, while 0 and 1e300 leave the height
// practically free. The requested 200 is raised to 540, the later 900 is cut to 540, and the
// heights 300 and 40 pass through.
TEST_F(WindowTest, FrameKeepsWithinMinimumAndMaximumContentSize) {
  auto w = titled();
  w->setContentMinSize({540, 0});
  w->setContentMaxSize({540, 1e300});
  w->setFrame({10, 10, 200, 300});
  EXPECT_EQ(w->frame(), Rect(10, 10, 540, 300));
  EXPECT_EQ(w->contentView()->frame(), Rect(0, 0, 540, 300));
  w->setContentSize({900, 40});
  EXPECT_EQ(w->frame().size, Size(540, 40));
}

TEST_F(WindowTest, ContentViewFollowsTheFrameWithItsSpringsAndKnowsItsWindow) {
  auto w = titled({0, 0, 200, 100});
  auto child = std::make_shared<View>(Rect(10, 10, 180, 80));
  child->setAutoresizingMask(Autoresizing::widthSizable | Autoresizing::heightSizable);
  w->contentView()->addSubview(child);
  EXPECT_EQ(child->window(), w.get());
  w->setFrame({0, 0, 300, 150});
  // Both margins of 10 stay fixed and the size takes up the growth: 300 - 20 = 280 wide and 150 -
  // 20 = 130 high.
  EXPECT_EQ(child->frame(), Rect(10, 10, 280, 130));
}

TEST_F(WindowTest, CentreUsesTheVisibleFrame) {
  auto w = titled({0, 0, 400, 300});
  w->center();
  Rect v = Screen::mainScreen()->visibleFrame;
  EXPECT_DOUBLE_EQ(w->frame().midX(), v.midX());
  EXPECT_GT(w->frame().midY(), v.midY());  // a little above the middle
  EXPECT_LE(w->frame().maxY(), v.maxY());
}

TEST_F(WindowTest, NoScreenMeansNoMainScreen) {
  host->setScreens({});
  EXPECT_FALSE(Screen::mainScreen());
  auto w = titled();
  Rect before = w->frame();
  // With no screen there is nothing to centre in, so the frame has to stay as it was.
  w->center();
  EXPECT_EQ(w->frame(), before);
}

TEST_F(WindowTest, LevelsKeepHigherWindowsInFront) {
  auto normal = titled();
  auto floating = titled();
  floating->setLevel(WindowLevel::floating);
  auto menu = menuPanel();
  // The windows come forward from the highest level to the lowest. If only recency counted, the
  // normal window would end at index 0.
  menu->orderFront();
  floating->orderFront();
  normal->orderFront();
  EXPECT_EQ(menu->orderedIndex(), 0);
  EXPECT_EQ(floating->orderedIndex(), 1);
  EXPECT_EQ(normal->orderedIndex(), 2);
  floating->setLevel(WindowLevel::normal);
  EXPECT_EQ(floating->orderedIndex(), 1);  // still in front of the older normal window
  normal->orderOut();
  EXPECT_EQ(normal->orderedIndex(), -1);
  EXPECT_FALSE(normal->isVisible());
}

// Both panels share one level, so their order depends on the ordering calls alone.
TEST_F(WindowTest, OrderingAboveAndBelowAnotherWindow) {
  auto parent = menuPanel();
  auto sub = menuPanel();
  sub->orderFront();
  parent->orderFront();  // the parent came to the front over its submenu
  ASSERT_LT(parent->orderedIndex(), sub->orderedIndex());
  sub->orderWindow(WindowOrderingMode::above, parent.get());
  EXPECT_EQ(sub->orderedIndex(), parent->orderedIndex() - 1);
  // This relation already holds after the previous call, and asking for it from the other side
  // must keep the two adjacent.
  parent->orderWindow(WindowOrderingMode::below, sub.get());
  EXPECT_EQ(parent->orderedIndex(), sub->orderedIndex() + 1);
}

TEST_F(WindowTest, KeyWindowNeedsAWindowThatCanBecomeKey) {
  auto borderless = std::make_shared<Window>(Rect(0, 0, 50, 50), WindowStyleMask::borderless);
  borderless->makeKeyAndOrderFront();
  EXPECT_TRUE(borderless->isVisible());
  EXPECT_FALSE(borderless->isKeyWindow());
  auto panel = menuPanel();  // non-activating panels do take the keyboard
  panel->makeKeyAndOrderFront();
  EXPECT_TRUE(panel->isKeyWindow());
  panel->orderOut();
  // The borderless window is still visible here, but it cannot become key, so no window takes
  // over.
  EXPECT_EQ(Application::shared().keyWindow(), nullptr);
}

TEST_F(WindowTest, CloseAsksTheDelegateAndTellsItBeforeOrderingOut) {
  auto w = titled();
  bool allow = false;
  std::vector<std::string> calls;
  // The first close is refused and logs just "should". The second is allowed and logs "should" and
  // then "will(visible)".
  w->delegate().windowShouldClose = [&](Window&) { calls.push_back("should"); return allow; };
  w->delegate().windowWillClose = [&](Window& win) {
    calls.push_back(win.isVisible() ? "will(visible)" : "will(hidden)");
  };
  w->makeKeyAndOrderFront();
  w->performClose();
  EXPECT_TRUE(w->isVisible());
  allow = true;
  w->performClose();
  EXPECT_FALSE(w->isVisible());
  EXPECT_EQ(calls, (std::vector<std::string>{"should", "should", "will(visible)"}));
}

TEST_F(WindowTest, AWindowThatGoesAwayLeavesTheOrderAndTheKey) {
  auto w = titled();
  w->makeKeyAndOrderFront();
  // This is the test's only strong reference, so the window dies here unless the order or the key
  // status keeps it alive.
  w.reset();
  EXPECT_TRUE(Application::shared().orderedWindows().empty());
  EXPECT_EQ(Application::shared().keyWindow(), nullptr);
}

TEST_F(WindowTest, AlphaAnimationSteppedByTheClockThenCompletes) {
  auto panel = menuPanel();
  panel->orderFront();
  bool completed = false;
  AnimationContext::runAnimationGroup(
      [&](AnimationContext& c) {
        c.setDuration(0.2);
        panel->animator().setAlphaValue(0);
      },
      [&] {
        completed = true;
        panel->orderOut();
        // Alpha returns to 1 after the panel is hidden, which is why the final check expects 1 and
        // not the animation's target of 0.
        panel->setAlphaValue(1);
      });
  // Starting the group must not jump to the target; the value moves once the clock does.
  EXPECT_EQ(panel->alphaValue(), 1);
  advance(0.1);
  EXPECT_GT(panel->alphaValue(), 0);
  EXPECT_LT(panel->alphaValue(), 1);
  EXPECT_FALSE(completed);
  advance(0.1);
  EXPECT_TRUE(completed);
  EXPECT_FALSE(panel->isVisible());
  EXPECT_EQ(panel->alphaValue(), 1);
  EXPECT_EQ(Animation::runningCount(), 0u);
}

TEST_F(WindowTest, ZeroDurationGroupActsAtOnce) {
  auto w = titled();
  bool completed = false;
  // The group sets no duration, and the checks follow without any advance(), so both the frame and
  // the completion must be done on return.
  AnimationContext::runAnimationGroup(
      [&](AnimationContext&) { w->animator().setFrame({5, 5, 320, 240}); }, [&] { completed = true; });
  EXPECT_EQ(w->frame(), Rect(5, 5, 320, 240));
  EXPECT_TRUE(completed);
}

TEST_F(WindowTest, AnimatedFrameChangeEndsOnTarget) {
  auto w = titled({0, 0, 100, 100});
  w->setFrame({100, 100, 200, 200}, true, true);
  // After 0.1 s the frame must be under way and after 0.3 s in all it must have arrived, so the
  // built-in duration has to lie between the two.
  advance(0.1);
  EXPECT_GT(w->frame().x(), 0);
  EXPECT_LT(w->frame().x(), 100);
  advance(0.2);
  EXPECT_EQ(w->frame(), Rect(100, 100, 200, 200));
}

TEST_F(WindowTest, ANewAnimationOfTheSamePropertyReplacesTheRunningOne) {
  auto w = titled();
  AnimationContext::runAnimationGroup([&](AnimationContext& c) {
    c.setDuration(1);
    w->animator().setAlphaValue(0);
  });
  advance(0.5);
  w->setAlphaValue(1);
  AnimationContext::runAnimationGroup([&](AnimationContext&) { w->animator().setAlphaValue(0.5); });
  // This is long enough for the first animation to have finished. Had it survived, it would have
  // pulled alpha down to 0 instead of leaving 0.5.
  advance(1);
  EXPECT_EQ(w->alphaValue(), 0.5);
}

TEST_F(WindowTest, AnimationsOfAWindowThatGoesAwayStop) {
  auto w = titled();
  AnimationContext::runAnimationGroup([&](AnimationContext& c) {
    c.setDuration(1);
    w->animator().setAlphaValue(0);
  });
  w.reset();
  EXPECT_EQ(Animation::runningCount(), 0u);
  advance(1);  // nothing left to touch the window
}

TEST_F(WindowTest, TimersRepeatOnTheMainLoopUntilInvalidated) {
  int ticks = 0;
  auto timer = Timer::scheduledTimer(0.08, true, [&](Timer& t) {
    // One second has room for twelve more periods of 0.08 s, but invalidating from inside the
    // callback stops the count at 3.
    if (++ticks == 3) t.invalidate();
  });
  advance(0.079);
  EXPECT_EQ(ticks, 0);
  advance(0.001);
  EXPECT_EQ(ticks, 1);
  advance(1);
  EXPECT_EQ(ticks, 3);
  EXPECT_FALSE(timer->isValid());
  int once = 0;
  auto oneShot = Timer::scheduledTimer(0.5, false, [&](Timer&) { ++once; });
  // Two seconds cover four intervals of 0.5 s, so a timer that wrongly repeated would show up in
  // the count.
  advance(2);
  EXPECT_EQ(once, 1);
  EXPECT_FALSE(oneShot->isValid());
}

// A controller whose window resource connects its outlet and action.
class CounterWindowController : public WindowController {
 public:
  CounterWindowController() : WindowController("CounterWindow") {}
  // Weak, because the window's view tree owns the button and the controller merely refers to it.
  std::weak_ptr<Button> button;
  int presses = 0;
  int loads = 0;
  void press() { ++presses; }

 protected:
  void windowDidLoad() override { ++loads; }
};

TEST_F(WindowTest, ControllerBuildsItsNamedWindowOnceWithOutletsAndActions) {
  WindowController::registerWindowResource("CounterWindow", [](WindowController& owner) {
    auto& c = dynamic_cast<CounterWindowController&>(owner);
    auto w = std::make_shared<Window>(Rect(0, 0, 200, 80), WindowStyleMask::titled);
    // The action holds the controller by reference, so the controller must outlive any press of
    // this button.
    auto b = Button::buttonWithTitle("Count", [&c](Control&) { c.press(); });
    b->setFrame({50, 20, 100, 28});
    w->contentView()->addSubview(b);
    c.button = b;
    return w;
  });
  CounterWindowController controller;
  EXPECT_FALSE(controller.isWindowLoaded());
  controller.showWindow();
  ASSERT_TRUE(controller.isWindowLoaded());
  EXPECT_TRUE(controller.window()->isKeyWindow());
  // Asking again must return the window already built; loads stays at 1.
  controller.window();
  EXPECT_EQ(controller.loads, 1);
  // The button spans x 50 to 150 and y 20 to 48, so this is its centre.
  host->click(*controller.window(), {100, 34});
  EXPECT_EQ(controller.presses, 1);

  WindowController unnamed("NoSuchWindow");
  EXPECT_EQ(unnamed.window(), nullptr);
  unnamed.showWindow();  // nothing to show, nothing breaks
}

}  // namespace

namespace {

TEST_F(WindowTest, ViewAnimatorScrollsAtOnceInAZeroGroupAndStepsInALongerOne) {
  // The view is in no window, so its animator has to work without one.
  auto clip = std::make_shared<View>(Rect(0, 0, 100, 100));
  AnimationContext::runAnimationGroup([&](AnimationContext&) { clip->animator().setBoundsOrigin({0, 40}); });
  EXPECT_EQ(clip->bounds().origin, Point(0, 40));
  AnimationContext::runAnimationGroup([&](AnimationContext& c) {
    c.setDuration(0.5);
    clip->animator().setBoundsOrigin({0, 0});
  });
  advance(0.25);
  EXPECT_GT(clip->bounds().origin.y, 0);
  EXPECT_LT(clip->bounds().origin.y, 40);
  advance(0.25);
  EXPECT_EQ(clip->bounds().origin, Point(0, 0));
  // A fresh animation has to be running when the view is released, or the count of 0 would prove
  // nothing.
  AnimationContext::runAnimationGroup([&](AnimationContext& c) {
    c.setDuration(0.5);
    clip->animator().setAlphaValue(0);
  });
  clip.reset();  // the animation goes with the view
  EXPECT_EQ(Animation::runningCount(), 0u);
  advance(1);
}

}  // namespace
