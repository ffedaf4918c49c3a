/*
 * Builds small trees of views and checks geometry, hit testing, autoresizing, appearance, focus
 * and update marks against hand-worked numbers. Views are held by shared_ptr and linked with
 * addSubview; a change made at one view is then observed at another, so the tests cover how state
 * travels up and down a tree. Small subclasses flip their coordinates or count appearance changes
 * and layouts. The system appearance is shared between tests, so those that rely on it set it
 * first. Layout is marked first and carried out later by a walk from the root, so counts are read
 * after layoutSubtreeIfNeeded.
 */
#include <gtest/gtest.h>

#include "platform/ui/HeadlessHost.hpp"
#include "platform/ui/View.hpp"

using namespace platform;

namespace {

// Its y runs down from the top-left corner, so converting between it and an unflipped view has to
// mirror y as well as shift it.
class FlippedView : public View {
 public:
  using View::View;
  bool isFlipped() const override { return true; }
};

// Counts the reports of a new effective look, so a test can tell a real change from a setting that
// leaves the look as it was.
class AppearanceWatcher : public View {
 public:
  using View::View;
  int changes = 0;
  void viewDidChangeEffectiveAppearance() override { ++changes; }
};

}  // namespace

TEST(ViewTree, ConvertsPointsAcrossFlippedAndUnflippedViews) {
  struct Case {
    bool parentFlipped, childFlipped;
    Point inChild, inParent;
  };
  // Child frame (10, 20, 100, 50) in a 200 x 200 parent.
  const Case cases[] = {
      {false, false, {0, 0}, {10, 20}},
      {false, false, {5, 45}, {15, 65}},
      {true, true, {5, 45}, {15, 65}},
      {false, true, {0, 0}, {10, 70}},  // a flipped child's origin is its top-left corner
      {false, true, {5, 45}, {15, 25}},
      {true, false, {0, 0}, {10, 70}},
      {true, false, {5, 45}, {15, 25}},
  };
  for (const auto& c : cases) {
    // With equal flips conversion just adds the child's origin: (5, 45) gives (15, 65). With
    // unequal flips y is mirrored about the child's far edge at 20 + 50 = 70, so 45 gives 70 - 45
    // = 25, whichever of the two is flipped.
    std::shared_ptr<View> parent = c.parentFlipped ? std::make_shared<FlippedView>(Rect(0, 0, 200, 200))
                                                   : std::make_shared<View>(Rect(0, 0, 200, 200));
    std::shared_ptr<View> child = c.childFlipped ? std::make_shared<FlippedView>(Rect(10, 20, 100, 50))
                                                 : std::make_shared<View>(Rect(10, 20, 100, 50));
    parent->addSubview(child);
    SCOPED_TRACE(::testing::Message() << "parent flipped " << c.parentFlipped << " child flipped " << c.childFlipped);
    EXPECT_EQ(child->convertPointTo(c.inChild, parent.get()), c.inParent);
    // convertPoint takes a point from the named view and convertPointTo gives one to it, so the
    // two must undo each other.
    EXPECT_EQ(child->convertPoint(c.inParent, parent.get()), c.inChild);
    // Window coordinates run y-up, so they equal an unflipped root's own.
    if (!c.parentFlipped) {
      // A null view means window coordinates. Under a flipped parent the same point would sit at
      // window y 200 - 65 = 135, so the expected value would not hold there.
      EXPECT_EQ(child->convertPoint(c.inParent, nullptr), c.inChild);
    }
  }
}

TEST(ViewTree, ScrolledBoundsShiftConversionAndHitTesting) {
  auto root = std::make_shared<View>(Rect(0, 0, 100, 100));
  auto inner = std::make_shared<View>(Rect(0, 0, 100, 100));
  // Lies at y 150 to 170, beyond the 100 points inner shows, so nothing can hit it until inner is
  // scrolled.
  auto target = std::make_shared<View>(Rect(0, 150, 20, 20));
  root->addSubview(inner);
  inner->addSubview(target);
  EXPECT_EQ(root->hitTest({5, 5}), inner.get());
  // Moving the bounds origin to 140 makes root's (5, 15) read as (5, 155) inside inner. That is
  // within the target, whose own coordinates for it are (5, 155 - 150) = (5, 5).
  inner->setBoundsOrigin({0, 140});
  EXPECT_EQ(root->hitTest({5, 15}), target.get());
  EXPECT_EQ(target->convertPoint({5, 15}, nullptr), (Point{5, 5}));
}

TEST(ViewTree, SubviewOrderIsDrawingOrderAndHitTestPrefersTheTop) {
  auto root = std::make_shared<View>(Rect(0, 0, 100, 100));
  auto a = std::make_shared<View>(Rect(0, 0, 50, 50));
  auto b = std::make_shared<View>(Rect(0, 0, 50, 50));
  auto c = std::make_shared<View>(Rect(0, 0, 50, 50));
  root->addSubview(a);
  root->addSubview(b);
  // Inserted just beneath b rather than at the bottom, so the order becomes a, c, b.
  root->addSubview(c, WindowOrderingMode::below, b.get());
  ASSERT_EQ(root->subviews().size(), 3u);
  EXPECT_EQ(root->subviews()[0], a);
  EXPECT_EQ(root->subviews()[1], c);
  EXPECT_EQ(root->subviews()[2], b);
  EXPECT_EQ(root->hitTest({10, 10}), b.get());
  // All three cover (10, 10). A hidden view is passed over, so the hit falls to the next one down
  // in drawing order.
  b->setHidden(true);
  EXPECT_EQ(root->hitTest({10, 10}), c.get());

  // Adding a view elsewhere moves it; adding an ancestor under its descendant is refused.
  auto other = std::make_shared<View>(Rect(0, 0, 10, 10));
  // A view has one superview at a time, so joining other must also take c out of root's list.
  other->addSubview(c);
  EXPECT_EQ(root->subviews().size(), 2u);
  EXPECT_EQ(c->superview(), other.get());
  // other already holds c. Accepting this would make each the other's ancestor, and a walk up or
  // down the tree would never end.
  c->addSubview(other);
  EXPECT_EQ(other->superview(), nullptr);
  c->removeFromSuperview();
  EXPECT_EQ(c->superview(), nullptr);
  EXPECT_TRUE(other->subviews().empty());
}

TEST(ViewTree, AutoresizingFollowsSpringsAndStruts) {
  using namespace Autoresizing;
  struct Case {
    unsigned mask;
    Rect expected;
  };
  // Child (10, 20, 100, 50) in a 200 x 100 parent that grows to 300 x 160.
  const Case cases[] = {
      {notSizable, {10, 20, 100, 50}},
      {widthSizable, {10, 20, 200, 50}},
      {heightSizable, {10, 20, 100, 110}},
      {widthSizable | heightSizable, {10, 20, 200, 110}},
      {minXMargin, {110, 20, 100, 50}},                       // pinned right
      {minYMargin, {10, 80, 100, 50}},                        // pinned to the max-y edge
      {maxXMargin | maxYMargin, {10, 20, 100, 50}},
      {minXMargin | maxXMargin, {10 + 100.0 * 10 / 100, 20, 100, 50}},  // margins 10 and 90 share 100
      {widthSizable | minXMargin, {10 + 100.0 * 10 / 110, 20, 100 + 100.0 * 100 / 110, 50}},
  };
  for (const auto& c : cases) {
    auto parent = std::make_shared<View>(Rect(0, 0, 200, 100));
    auto child = std::make_shared<View>(Rect(10, 20, 100, 50));
    child->setAutoresizingMask(c.mask);
    parent->addSubview(child);
    // Resizing works from the parent's old and new size, so the child has to be in place, with its
    // mask, before this call.
    parent->setFrameSize({300, 160});
    SCOPED_TRACE(c.mask);
    // Shares such as 100 * 10 / 110 are not exact in binary, hence a tolerance instead of
    // equality.
    EXPECT_NEAR(child->frame().x(), c.expected.x(), 1e-9);
    EXPECT_NEAR(child->frame().y(), c.expected.y(), 1e-9);
    EXPECT_NEAR(child->frame().width(), c.expected.width(), 1e-9);
    EXPECT_NEAR(child->frame().height(), c.expected.height(), 1e-9);
  }
}

TEST(ViewTree, AutoresizingCascadesAndCanBeTurnedOff) {
  auto parent = std::make_shared<View>(Rect(0, 0, 200, 100));
  auto middle = std::make_shared<View>(Rect(0, 0, 200, 100));
  auto leaf = std::make_shared<View>(Rect(5, 5, 190, 10));
  middle->setAutoresizingMask(Autoresizing::widthSizable | Autoresizing::heightSizable);
  leaf->setAutoresizingMask(Autoresizing::widthSizable);
  parent->addSubview(middle);
  middle->addSubview(leaf);
  // The gain of 100 goes to middle and on to leaf: 190 + 100 = 290, with leaf's margins of 5 kept
  // on both sides.
  parent->setFrameSize({300, 100});
  EXPECT_EQ(leaf->frame(), Rect(5, 5, 290, 10));
  // The flag governs how a view treats its subviews, not how it follows its own parent. So middle
  // still grows to 400 while leaf stays at 290.
  middle->setAutoresizesSubviews(false);
  parent->setFrameSize({400, 100});
  EXPECT_EQ(middle->frame().width(), 400);
  EXPECT_EQ(leaf->frame().width(), 290);
}

TEST(ViewTree, ShrinkingNeverGivesANegativeSize) {
  auto parent = std::make_shared<View>(Rect(0, 0, 100, 100));
  auto child = std::make_shared<View>(Rect(10, 10, 20, 20));
  child->setAutoresizingMask(Autoresizing::widthSizable);
  parent->addSubview(child);
  // The parent loses 100 but the child has just 20 to give, so the plain sum would be 20 - 100 =
  // -80.
  parent->setFrameSize({0, 100});
  EXPECT_GE(child->frame().width(), 0);
}

TEST(ViewTree, LayerMaskFollowsItsOwnSprings) {
  auto v = std::make_shared<View>(Rect(0, 0, 400, 22));
  // The mask's springs act against the view's own size. A change from 400 x 22 to 300 x 30 gives
  // 390 - 100 = 290 and 22 + 8 = 30, with the side margins of 5 kept.
  v->layer().mask = LayerMask{Rect(5, 0, 390, 22), 4, Autoresizing::widthSizable | Autoresizing::heightSizable};
  v->setFrameSize({300, 30});
  EXPECT_EQ(v->layer().mask->frame, Rect(5, 0, 290, 30));
}

TEST(ViewTree, AppearanceIsInheritedAndChangesAreReported) {
  // Starting from a known look keeps the result independent of tests that ran earlier, and makes
  // the dark setting below a real change.
  Appearance::setSystem(Appearance::aqua());
  auto root = std::make_shared<View>(Rect(0, 0, 10, 10));
  auto child = std::make_shared<AppearanceWatcher>(Rect(0, 0, 5, 5));
  auto grandchild = std::make_shared<AppearanceWatcher>(Rect(0, 0, 5, 5));
  root->addSubview(child);
  child->addSubview(grandchild);
  EXPECT_FALSE(grandchild->effectiveAppearance().isDark());
  EXPECT_EQ(grandchild->changes, 0);

  // Neither watcher has a look of its own, so both inherit this one and each hears of it once.
  root->setAppearance(Appearance::darkAqua());
  EXPECT_TRUE(grandchild->effectiveAppearance().isDark());
  EXPECT_EQ(child->changes, 1);
  EXPECT_EQ(grandchild->changes, 1);

  // Setting the same look again reports nothing; a closer setting wins.
  root->setAppearance(Appearance::darkAqua());
  EXPECT_EQ(grandchild->changes, 1);
  child->setAppearance(Appearance::aqua());
  EXPECT_FALSE(grandchild->effectiveAppearance().isDark());
  EXPECT_EQ(grandchild->changes, 2);

  // Moving into a tree of another look reports the change.
  auto dark = std::make_shared<View>(Rect(0, 0, 10, 10));
  dark->setAppearance(Appearance::darkAqua());
  auto loose = std::make_shared<AppearanceWatcher>(Rect(0, 0, 5, 5));
  // While loose it followed the light system look; joining the dark tree changes what it inherits,
  // so it is told although nothing was set on it.
  dark->addSubview(loose);
  EXPECT_EQ(loose->changes, 1);

  Appearance contrast = Appearance::darkAqua();
  // The name stays dark and just the contrast differs. That still counts as a change, while
  // bestMatch goes on choosing the dark name.
  contrast.increaseContrast = true;
  dark->setAppearance(contrast);
  EXPECT_EQ(loose->changes, 2);
  EXPECT_EQ(loose->effectiveAppearance().bestMatch({AppearanceName::aqua, AppearanceName::darkAqua}),
            AppearanceName::darkAqua);
}

TEST(ViewTree, SystemAppearanceChangeReachesTheTree) {
  Appearance::setSystem(Appearance::aqua());
  auto root = std::make_shared<View>(Rect(0, 0, 10, 10));
  auto child = std::make_shared<AppearanceWatcher>(Rect(0, 0, 5, 5));
  root->addSubview(child);
  HeadlessHost host(root);
  // No view in the tree sets a look, so the system's applies down to the child, and the host has
  // to pass the news on to it.
  host.setSystemAppearance(Appearance::darkAqua());
  EXPECT_EQ(child->changes, 1);
  EXPECT_TRUE(child->effectiveAppearance().isDark());
  host.setSystemAppearance(Appearance::aqua());
  EXPECT_EQ(child->changes, 2);
}

TEST(ViewTree, FittingSizeFallsBackToTheFrame) {
  // A bare view has no content to measure, so its present size is the answer.
  View v(Rect(0, 0, 30, 40));
  EXPECT_EQ(v.fittingSize(), (Size{30, 40}));
}

TEST(ViewTree, RemovingTheFirstResponderClearsIt) {
  class Focusable : public View {
   public:
    using View::View;
    bool acceptsFirstResponder() const override { return true; }
  };
  auto root = std::make_shared<View>(Rect(0, 0, 10, 10));
  auto box = std::make_shared<View>(Rect(0, 0, 10, 10));
  auto f = std::make_shared<Focusable>(Rect(0, 0, 5, 5));
  root->addSubview(box);
  box->addSubview(f);
  EXPECT_TRUE(root->makeFirstResponder(f.get()));
  EXPECT_EQ(root->firstResponder(), f.get());
  // The focused view leaves along with its ancestor, not by its own removal. The root must still
  // let go of it, or it would point to a view outside its tree.
  box->removeFromSuperview();
  EXPECT_EQ(root->firstResponder(), nullptr);
  // A view of another tree cannot become this tree's responder.
  EXPECT_FALSE(root->makeFirstResponder(f.get()));
}

namespace {

// Counts its layouts; its layout may ask another view for one, as a stack view asks its arranged
// views.
class LayoutCounter : public View {
 public:
  using View::View;
  int layouts = 0;
  // Not owned: the view it points to must outlive the layouts that use it. Tests reset it to null
  // to stop further requests.
  View* alsoAsk = nullptr;
  void layout() override {
    ++layouts;
    // This sets a mark and lays nothing out at once. When the mark is served depends on where the
    // walk stands.
    if (alsoAsk) alsoAsk->setNeedsLayout();
  }
};

}  // namespace

TEST(ViewTree, LayoutAndDisplayMarksReachTheWalksFromAnyDepth) {
  // The walks after a draw skip clean branches; whatever asks, however deep, is still served.
  auto root = std::make_shared<View>(Rect(0, 0, 100, 100));
  auto branch = std::make_shared<View>(Rect(0, 0, 100, 50));
  auto deep = std::make_shared<LayoutCounter>(Rect(0, 0, 10, 10));
  auto sibling = std::make_shared<LayoutCounter>(Rect(0, 50, 10, 10));
  root->addSubview(branch);
  branch->addSubview(deep);
  root->addSubview(sibling);
  // New views start out needing layout, so the first walk brings each counter to 1.
  root->layoutSubtreeIfNeeded();
  root->clearNeedsDisplay();
  EXPECT_EQ(deep->layouts, 1);
  EXPECT_FALSE(root->subtreeNeedsDisplay());

  deep->setNeedsDisplay();
  EXPECT_TRUE(root->subtreeNeedsDisplay());
  root->clearNeedsDisplay();
  EXPECT_FALSE(deep->needsDisplay());
  EXPECT_FALSE(root->subtreeNeedsDisplay());

  deep->setNeedsLayout();
  root->layoutSubtreeIfNeeded();
  EXPECT_EQ(deep->layouts, 2);
  // A frame change lays the view out again.
  deep->setFrameSize({20, 20});
  root->layoutSubtreeIfNeeded();
  EXPECT_EQ(deep->layouts, 3);
  // Nothing was marked since the last walk, so the count must not move.
  root->layoutSubtreeIfNeeded();
  EXPECT_EQ(deep->layouts, 3);

  // A view added to a clean tree brings its own marks.
  auto added = std::make_shared<LayoutCounter>(Rect(0, 0, 5, 5));
  auto holder = std::make_shared<View>(Rect(0, 0, 5, 5));
  holder->addSubview(added);
  root->clearNeedsDisplay();
  branch->addSubview(holder);
  root->clearNeedsDisplay();
  // Clears the joined branch as well, so that the mark set next has to climb from added through
  // holder and branch to reach the root by itself.
  holder->clearNeedsDisplay();
  added->setNeedsDisplay();
  EXPECT_TRUE(root->subtreeNeedsDisplay());
  root->layoutSubtreeIfNeeded();
  EXPECT_EQ(added->layouts, 1);

  // A layout that asks for another in a branch the walk has passed is served by the next walk;
  // one that asks below itself in the same walk.
  sibling->alsoAsk = deep.get();
  sibling->setNeedsLayout();
  // Branch comes before sibling, so deep has been passed when sibling marks it. Its count stays 3
  // here and reaches 4 on the next walk.
  root->layoutSubtreeIfNeeded();
  EXPECT_EQ(deep->layouts, 3);
  sibling->alsoAsk = nullptr;
  root->layoutSubtreeIfNeeded();
  EXPECT_EQ(deep->layouts, 4);
  auto inner = std::make_shared<LayoutCounter>(Rect(0, 0, 1, 1));
  deep->addSubview(inner);
  root->layoutSubtreeIfNeeded();
  deep->alsoAsk = inner.get();
  deep->setNeedsLayout();
  // A view is laid out before its subviews, so the mark deep sets on inner is met further down in
  // this same walk.
  root->layoutSubtreeIfNeeded();
  EXPECT_EQ(inner->layouts, 2);
  // One that asks for itself again gets it on the next walk.
  const int before = sibling->layouts;
  sibling->alsoAsk = sibling.get();
  // The mark set inside layout() must outlast that call: the first walk adds one, the second
  // serves the request made during it, and the third finds nothing. Clearing alsoAsk after the
  // first walk keeps the second from asking again.
  sibling->setNeedsLayout();
  root->layoutSubtreeIfNeeded();
  sibling->alsoAsk = nullptr;
  root->layoutSubtreeIfNeeded();
  root->layoutSubtreeIfNeeded();
  EXPECT_EQ(sibling->layouts, before + 2);
}
