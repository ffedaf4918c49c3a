/*
 * Drives simulated pointer, scroll and key input through the fixture's host and checks who
 * receives it: a view, a local or global monitor, or nobody. Recorder views keep a log of the
 * events delivered to them, and the tests compare that log with the expected sequence, so an extra
 * event fails a test as surely as a missing one. Tracking areas decide which views hear of pointer
 * moves, while clicks, drags and keys arrive without one. Windows have to be ordered front before
 * input can reach them, and made key where the test is about keys. Monitors are registered on the
 * shared application, so the tests that add one also remove it.
 */
#include <gtest/gtest.h>

#include "platform/ui/TextField.hpp"
#include "platform/ui/TrackingArea.hpp"
#include "platform/ui/Window.hpp"
#include "tests/support/WindowHostFixture.hpp"

using namespace platform;

namespace {

using EventTest = WindowHostTest;

// Writes down every event it gets, in its own coordinates where that matters.
class Recorder : public View {
 public:
  using View::View;
  // Filled by position in note(), so the order of the fields matters: the vertical delta stands
  // before the horizontal one. A swap here alone would still compile, both being doubles, and mix
  // up the scroll and drag checks.
  struct Seen {
    Event::Type type;
    Point inWindow;
    std::uint16_t keyCode;
    double dy;
    double dx;
  };
  std::vector<Seen> seen;
  // Lets makeFirstResponder() accept a Recorder, which the key tests depend on.
  bool acceptsFirstResponder() const override { return true; }
  // The location is stored as the event carries it, relative to the window, so a view that is not
  // at the window's origin logs points offset from its own bounds.
  void note(const Event& e) { seen.push_back({e.type, e.locationInWindow, e.keyCode, e.deltaY, e.deltaX}); }
  void mouseDown(const Event& e) override { note(e); }
  void mouseUp(const Event& e) override { note(e); }
  void mouseDragged(const Event& e) override { note(e); }
  void mouseMoved(const Event& e) override { note(e); }
  void mouseEntered(const Event& e) override { note(e); }
  void mouseExited(const Event& e) override { note(e); }
  void scrollWheel(const Event& e) override { note(e); }
  void keyDown(const Event& e) override { note(e); }
  std::vector<Event::Type> types() const {
    std::vector<Event::Type> t;
    for (auto& s : seen) t.push_back(s.type);
    return t;
  }
};

// A pop-up panel as the status menu uses one: opens at a point, watches clicks outside.
struct PopUp {
  // The panel and its content share one size, so the tracking area of the same rect added below
  // covers the whole panel.
  std::shared_ptr<Panel> panel = std::make_shared<Panel>(Rect(0, 0, 200, 120), WindowStyleMask::nonactivatingPanel);
  std::shared_ptr<Recorder> content = std::make_shared<Recorder>(Rect(0, 0, 200, 120));
  EventMonitorHandle global;

  PopUp() {
    panel->setLevel(WindowLevel::mainMenu);
    panel->setContentView(content);
    content->addTrackingArea(std::make_shared<TrackingArea>(
        Rect(0, 0, 200, 120),
        TrackingAreaOptions::mouseEnteredAndExited | TrackingAreaOptions::mouseMoved | TrackingAreaOptions::activeAlways));
  }
  // Each call registers a new monitor and overwrites the handle, so a close() belongs between two
  // calls; otherwise the first monitor could no longer be removed through this struct.
  void open(Point topLeft) {
    panel->setFrameTopLeftPoint(topLeft);
    panel->makeKeyAndOrderFront();
    // The handler captures this, so the PopUp has to stay alive and in place until close() has
    // taken the monitor away.
    global = Application::shared().addGlobalMonitorForEvents(
        eventMaskFor({Event::Type::leftMouseDown, Event::Type::rightMouseDown}), [this](const Event&) { close(); });
  }
  // Usually runs from inside the monitor's own handler, so removing a monitor has to work while
  // its event is still being delivered.
  void close() {
    panel->orderOut();
    Application::shared().removeMonitor(global);
  }
};

TEST_F(EventTest, PanelOpensAtItsPlaceReportsEnterAndExitAndClosesOnAClickOutside) {
  PopUp popUp;
  popUp.open({300, 800});
  // The y axis points up: a top edge at 800 less the height of 120 puts the origin at 680.
  EXPECT_EQ(popUp.panel->frame(), Rect(300, 680, 200, 120));
  EXPECT_TRUE(popUp.panel->isKeyWindow());

  host->moveMouse({250, 700});  // left of the panel
  host->moveMouse({310, 700});  // in: x 10, y 20 in the window
  host->moveMouse({320, 710});
  host->moveMouse({600, 710});  // out again
  using T = Event::Type;
  // The first move inside gives two events, entered and then moved. The move that leaves gives
  // exited alone, since its point is no longer in the area.
  EXPECT_EQ(popUp.content->types(), (std::vector<T>{T::mouseEntered, T::mouseMoved, T::mouseMoved, T::mouseExited}));
  EXPECT_EQ(popUp.content->seen[0].inWindow, Point(10, 20));

  host->clickAt({310, 700});  // a click inside is the panel's own
  EXPECT_TRUE(popUp.panel->isVisible());
  host->clickAt({900, 300});  // in another application
  EXPECT_FALSE(popUp.panel->isVisible());
  // Shows that the removal made during delivery took effect and did not just hide the panel.
  EXPECT_EQ(Application::shared().monitorCount(), 0u);
}

// Deltas count from the previous pointer position, and the vertical one grows downwards although
// window coordinates grow upwards. From (50,50) to (60,40) gives dx 10 and dy 10; the drag from
// (60,40) to (55,45) gives -5 and -5.
TEST_F(EventTest, MovesAndDragsCarryHowFarThePointerWent) {
  auto w = std::make_shared<Window>(Rect(0, 0, 200, 200), WindowStyleMask::titled);
  auto v = std::make_shared<Recorder>(Rect(0, 0, 200, 200));
  v->addTrackingArea(std::make_shared<TrackingArea>(v->bounds(), TrackingAreaOptions::mouseMoved | TrackingAreaOptions::activeAlways));
  w->setContentView(v);
  w->orderFront();
  host->moveMouse({50, 50});
  host->moveMouse({60, 40});   // right and down
  host->mouseDownAt({60, 40});
  host->mouseDraggedTo({55, 45});
  host->mouseUpAt({55, 45});
  using T = Event::Type;
  // The third move comes from mouseDownAt(), which places the pointer before it presses. The check
  // is an ASSERT because the lines below index into the log, where 4 is the drag.
  ASSERT_EQ(v->types(), (std::vector<T>{T::mouseMoved, T::mouseMoved, T::mouseMoved, T::leftMouseDown,
                                        T::leftMouseDragged, T::leftMouseUp}));
  EXPECT_EQ(v->seen[1].dx, 10);
  EXPECT_EQ(v->seen[1].dy, 10);
  EXPECT_EQ(v->seen[2].dx, 0);  // the press comes where the pointer already was
  EXPECT_EQ(v->seen[4].dx, -5);
  EXPECT_EQ(v->seen[4].dy, -5);
}

TEST_F(EventTest, TrackingAreaOnlyInTheViewsRectAndNotWhenHidden) {
  auto w = std::make_shared<Window>(Rect(0, 0, 300, 100), WindowStyleMask::titled);
  // The band covers y 83 to 100, so the move to y 50 misses it and those to 90 and 99 are inside.
  // Without the mouseMoved option the second of these logs nothing.
  auto band = std::make_shared<Recorder>(Rect(0, 83, 300, 17));
  band->addTrackingArea(std::make_shared<TrackingArea>(
      band->bounds(), TrackingAreaOptions::mouseEnteredAndExited | TrackingAreaOptions::activeAlways));
  w->contentView()->addSubview(band);
  w->orderFront();
  host->moveMouse({10, 50});
  host->moveMouse({10, 90});
  host->moveMouse({10, 99});
  band->setHidden(true);
  host->moveMouse({12, 99});  // hidden views track nothing
  band->setHidden(false);
  host->moveMouse({14, 99});
  using T = Event::Type;
  // Two entries and no exit between them: hiding the view drops its inside state silently, so the
  // first move after it is shown again counts as a new entry.
  EXPECT_EQ(band->types(), (std::vector<T>{T::mouseEntered, T::mouseEntered}));
  // Removed while the pointer is still inside, so the move out that follows must not report an
  // exit either.
  band->removeTrackingArea(band->trackingAreas().front().get());
  host->moveMouse({10, 10});
  EXPECT_EQ(band->seen.size(), 2u);
}

// orderFront() shows the window without making it key, so the first move is ignored. Once the
// window is key, a move of one point reports an entry, although the pointer was over the view all
// along.
TEST_F(EventTest, KeyInWindowAreaOnlyTracksInTheKeyWindow) {
  auto w = std::make_shared<Window>(Rect(0, 0, 100, 100), WindowStyleMask::titled);
  auto v = std::make_shared<Recorder>(Rect(0, 0, 100, 100));
  v->addTrackingArea(std::make_shared<TrackingArea>(
      v->bounds(), TrackingAreaOptions::mouseEnteredAndExited | TrackingAreaOptions::activeInKeyWindow));
  w->setContentView(v);
  w->orderFront();
  host->moveMouse({50, 50});
  EXPECT_TRUE(v->seen.empty());
  w->makeKeyWindow();
  host->moveMouse({51, 50});
  ASSERT_EQ(v->seen.size(), 1u);
  EXPECT_EQ(v->seen[0].type, Event::Type::mouseEntered);
}

// The window is never ordered front: the conversion needs only its frame. With the origin at
// (100,200), the screen point (150,260) becomes (50,60), and a pointer outside gives negative
// values instead of being clamped.
TEST_F(EventTest, PointerLocationInScreenAndWindowCoordinates) {
  auto w = std::make_shared<Window>(Rect(100, 200, 300, 100), WindowStyleMask::titled);
  host->moveMouse({150, 260});
  EXPECT_EQ(Application::shared().mouseLocation(), Point(150, 260));
  EXPECT_EQ(w->mouseLocationOutsideOfEventStream(), Point(50, 60));
  host->warpPointer({0, 0});
  EXPECT_EQ(w->mouseLocationOutsideOfEventStream(), Point(-100, -200));
}

TEST_F(EventTest, ThePressedViewGetsTheDragsAndTheReleaseWithTimesAndModifiers) {
  auto w = std::make_shared<Window>(Rect(0, 0, 200, 100), WindowStyleMask::titled);
  auto left = std::make_shared<Recorder>(Rect(0, 0, 100, 100));
  auto right = std::make_shared<Recorder>(Rect(100, 0, 100, 100));
  w->contentView()->addSubview(left);
  w->contentView()->addSubview(right);
  w->makeKeyAndOrderFront();
  // Holds copies of the events, so they can be examined after delivery is over.
  std::vector<Event> local;
  auto monitor = Application::shared().addLocalMonitorForEvents(
      eventMaskFor({Event::Type::leftMouseDown, Event::Type::leftMouseUp}), [&](const Event& e) {
        local.push_back(e);
        // Returning the event passes it on to the view; an empty optional would stop it there, and
        // the left view's log would lack the press and the release.
        return std::optional<Event>(e);
      });
  host->mouseDownAt({50, 50}, ModifierFlags::shift);
  host->mouseDraggedTo({150, 50});
  host->mouseUpAt({160, 40});
  Application::shared().removeMonitor(monitor);
  using T = Event::Type;
  // The view pressed at x 50 keeps the drag at 150 and the release at 160, though both points lie
  // over the right view, which starts at 100.
  EXPECT_EQ(left->types(), (std::vector<T>{T::leftMouseDown, T::leftMouseDragged, T::leftMouseUp}));
  EXPECT_TRUE(right->seen.empty());
  EXPECT_EQ(left->seen.back().inWindow, Point(160, 40));
  // The drag is not in the monitor's mask, so three events reach the view but two reach the
  // monitor.
  ASSERT_EQ(local.size(), 2u);
  EXPECT_EQ(local[0].modifierFlags, ModifierFlags::shift);
  EXPECT_EQ(local[0].window, w.get());
  EXPECT_LT(local[0].timestamp, local[1].timestamp);
}

// An empty optional ends delivery. Escape is swallowed that way and only counted, while the down
// arrow is handed back and becomes the one entry in the focused view's log.
TEST_F(EventTest, LocalMonitorMayConsumeAnEvent) {
  auto w = std::make_shared<Window>(Rect(0, 0, 100, 100), WindowStyleMask::titled);
  auto v = std::make_shared<Recorder>(Rect(0, 0, 100, 100));
  w->setContentView(v);
  w->makeKeyAndOrderFront();
  w->makeFirstResponder(v.get());
  int consumed = 0;
  auto monitor = Application::shared().addLocalMonitorForEvents(eventMaskFor(Event::Type::keyDown), [&](const Event& e) {
    if (e.keyCode != KeyCode::escape) return std::optional<Event>(e);
    ++consumed;
    return std::optional<Event>();
  });
  host->keyDown(KeyCode::escape, "\033");
  host->keyDown(KeyCode::downArrow);
  Application::shared().removeMonitor(monitor);
  EXPECT_EQ(consumed, 1);
  ASSERT_EQ(v->seen.size(), 1u);
  EXPECT_EQ(v->seen[0].keyCode, KeyCode::downArrow);
}

TEST_F(EventTest, AMonitorThatRemovesItselfOrAnotherWhileHandling) {
  auto w = std::make_shared<Window>(Rect(0, 0, 100, 100), WindowStyleMask::titled);
  w->makeKeyAndOrderFront();
  int first = 0, second = 0;
  // Declared before the handlers, which capture them by reference: a handler needs the handle that
  // its own registration returns only later.
  EventMonitorHandle a, b;
  a = Application::shared().addLocalMonitorForEvents(eventMaskFor(Event::Type::keyDown), [&](const Event& e) {
    ++first;
    Application::shared().removeMonitor(a);
    // The second monitor was registered when the key arrived, yet must not run once the first has
    // removed it. The handler also still returns its event after removing itself.
    Application::shared().removeMonitor(b);
    return std::optional<Event>(e);
  });
  b = Application::shared().addLocalMonitorForEvents(eventMaskFor(Event::Type::keyDown), [&](const Event& e) {
    ++second;
    return std::optional<Event>(e);
  });
  host->keyDown(KeyCode::space, " ");
  host->keyDown(KeyCode::space, " ");
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
}

// Each code is sent without characters and has to arrive unchanged and in order. The size is
// asserted first, so that the loop cannot index past the log.
TEST_F(EventTest, KeyCodesReachTheFocusedView) {
  auto w = std::make_shared<Window>(Rect(0, 0, 200, 100), WindowStyleMask::titled);
  auto other = std::make_shared<Recorder>(Rect(0, 0, 100, 100));
  auto focused = std::make_shared<Recorder>(Rect(100, 0, 100, 100));
  w->contentView()->addSubview(other);
  w->contentView()->addSubview(focused);
  w->makeKeyAndOrderFront();
  ASSERT_TRUE(w->makeFirstResponder(focused.get()));
  const std::uint16_t keys[] = {KeyCode::returnKey, KeyCode::space,    KeyCode::escape,    KeyCode::home,
                                KeyCode::pageUp,    KeyCode::end,      KeyCode::pageDown,  KeyCode::leftArrow,
                                KeyCode::rightArrow, KeyCode::downArrow, KeyCode::upArrow, KeyCode::forwardDelete};
  for (auto k : keys) host->keyDown(k);
  ASSERT_EQ(focused->seen.size(), std::size(keys));
  for (size_t i = 0; i < std::size(keys); ++i) EXPECT_EQ(focused->seen[i].keyCode, keys[i]) << i;
  EXPECT_TRUE(other->seen.empty());
}

TEST_F(EventTest, TypedTextGoesIntoTheFocusedFieldOfTheKeyWindow) {
  auto back = std::make_shared<Window>(Rect(0, 0, 200, 60), WindowStyleMask::titled);
  auto front = std::make_shared<Window>(Rect(0, 100, 200, 60), WindowStyleMask::titled);
  auto backField = TextField::textFieldWithString("");
  auto frontField = TextField::textFieldWithString("");
  backField->setFrame({10, 10, 180, 24});
  frontField->setFrame({10, 10, 180, 24});
  back->contentView()->addSubview(backField);
  front->contentView()->addSubview(frontField);
  // Both windows end up with a focused field, but only one window is key. Text that followed focus
  // without regard to the key window could land in the back field.
  back->makeKeyAndOrderFront();
  back->makeFirstResponder(backField.get());
  front->makeKeyAndOrderFront();
  host->click(*front, {50, 20});  // a click focuses the field
  host->typeText("vpn");
  EXPECT_EQ(frontField->stringValue(), "vpn");
  EXPECT_EQ(backField->stringValue(), "");
}

TEST_F(EventTest, ClicksPassThroughAWindowThatIgnoresMouseEvents) {
  auto below = std::make_shared<Window>(Rect(0, 0, 100, 100), WindowStyleMask::titled);
  auto belowView = std::make_shared<Recorder>(Rect(0, 0, 100, 100));
  below->setContentView(belowView);
  auto above = std::make_shared<Panel>(Rect(0, 0, 100, 100), WindowStyleMask::nonactivatingPanel);
  auto aboveView = std::make_shared<Recorder>(Rect(0, 0, 100, 100));
  above->setContentView(aboveView);
  // The higher level keeps the panel on top, so the click would be its own if it did not ignore
  // the mouse.
  above->setLevel(WindowLevel::mainMenu);
  below->orderFront();
  above->orderFront();
  above->setIgnoresMouseEvents(true);
  host->clickAt({50, 50});
  EXPECT_TRUE(aboveView->seen.empty());
  // One click is two log entries, the press and the release.
  EXPECT_EQ(belowView->seen.size(), 2u);
  int outside = 0;
  // Counts just the presses that carry no window, which marks them as outside this application's
  // windows. The panel is still on screen at that point, but ignores the mouse.
  auto monitor = Application::shared().addGlobalMonitorForEvents(eventMaskFor(Event::Type::leftMouseDown),
                                                                  [&](const Event& e) { outside += e.window == nullptr; });
  below->orderOut();
  host->clickAt({50, 50});  // nothing of ours takes it now
  Application::shared().removeMonitor(monitor);
  EXPECT_EQ(outside, 1);
}

TEST_F(EventTest, ScrollWheelDeltasReachTheViewUnderThePointer) {
  auto w = std::make_shared<Window>(Rect(0, 0, 100, 100), WindowStyleMask::titled);
  auto v = std::make_shared<Recorder>(Rect(0, 0, 100, 100));
  w->setContentView(v);
  w->orderFront();
  // The fraction has to survive the trip: rounding to whole steps would turn 0.1 into 0. The
  // window is not key, so the pointer's position alone picks the view.
  host->scrollWheelAt({20, 20}, 0, 0.1);
  host->scrollWheelAt({20, 20}, 0, -5);
  ASSERT_EQ(v->seen.size(), 2u);
  EXPECT_DOUBLE_EQ(v->seen[0].dy, 0.1);
  EXPECT_DOUBLE_EQ(v->seen[1].dy, -5);
}

// The result is in the view's own coordinates. The clip shows 50 points of height and the tall
// view starts 30 below the clip's origin, so y 30 to 80 of it is visible; the root cuts nothing
// more, as the clip's 20 to 70 fits inside it.
TEST_F(EventTest, VisibleRectIsClippedByAncestors) {
  auto root = std::make_shared<View>(Rect(0, 0, 100, 100));
  auto clip = std::make_shared<View>(Rect(0, 20, 100, 50));
  auto tall = std::make_shared<View>(Rect(0, -30, 100, 200));
  root->addSubview(clip);
  clip->addSubview(tall);
  EXPECT_EQ(tall->visibleRect(), Rect(0, 30, 100, 50));
}

}  // namespace

namespace {

// The front panel covers x 150 to 350 and the back one 0 to 200, so 170 lies in both. Covering
// counts as leaving, although the point is still in the back view's rect; once the front panel
// ignores the mouse, the next move enters again.
TEST_F(EventTest, AWindowInFrontHidesTheTrackingAreasBehindItUnlessItLetsClicksThrough) {
  auto back = std::make_shared<Panel>(Rect(0, 0, 200, 100), WindowStyleMask::nonactivatingPanel);
  auto backView = std::make_shared<Recorder>(Rect(0, 0, 200, 100));
  backView->addTrackingArea(std::make_shared<TrackingArea>(
      backView->bounds(), TrackingAreaOptions::mouseEnteredAndExited | TrackingAreaOptions::activeAlways));
  back->setContentView(backView);
  auto front = std::make_shared<Panel>(Rect(150, 0, 200, 100), WindowStyleMask::nonactivatingPanel);
  back->orderFront();
  front->orderFront();
  using T = Event::Type;
  host->moveMouse({100, 50});  // over the back panel only
  host->moveMouse({170, 50});  // where the front panel covers it
  EXPECT_EQ(backView->types(), (std::vector<T>{T::mouseEntered, T::mouseExited}));
  front->setIgnoresMouseEvents(true);
  host->moveMouse({171, 50});
  EXPECT_EQ(backView->types(), (std::vector<T>{T::mouseEntered, T::mouseExited, T::mouseEntered}));
}

}  // namespace
