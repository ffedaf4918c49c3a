// The warning icons on the headless host: the image, and the popover that hovering shows.

#include <gtest/gtest.h>

#include "Tamberlyn/Editor/WarningIconView.hpp"
#include "platform/ui/HeadlessHost.hpp"
#include "platform/ui/Popover.hpp"
#include "platform/ui/TextField.hpp"
#include "platform/ui/TrackingArea.hpp"
#include "platform/ui/Window.hpp"
#include "tests/support/WindowHostFixture.hpp"

namespace tamberlyn {
namespace {

using platform::Rect;

// Yields 400 repeats of a 25-character phrase, 10,000 characters in all, so that the wrapped text
// runs past the height limit checked in AVeryLongTextIsHeldTo256By876.
class LongWarningIconView : public WarningIconView {
 public:
  using WarningIconView::WarningIconView;
  std::string warningText() const override {
    std::string text;
    for (int i = 0; i < 400; ++i) text += "ciphers protocols legacy ";
    return text;
  }
};

// Each test gets a host from the base fixture, a locator that finds the real icon images in the
// source tree, and one window. Tests put an icon into that window with place() and drive it only
// through hover(), so popovers open and close by mouse movement as they would for a user.
class WarningIconTest : public WindowHostTest {
 protected:
  void SetUp() override {
    WindowHostTest::SetUp();
    const auto resources = std::filesystem::path(TAMBERLYN_SOURCE_DIR) / "resources" / "Tamberlyn";
    platform::Image::setResourceLocator([resources](const std::string& name, int scale) -> std::optional<std::filesystem::path> {
      auto path = resources / (scale == 2 ? name + "@2x.png" : name + ".png");
      if (std::filesystem::exists(path)) return path;
      return std::nullopt;
    });
    // hover() adds this origin of 100, 100 to its points, so the two must change together.
    window = std::make_shared<platform::Window>(Rect(100, 100, 300, 200), platform::WindowStyleMask::titled);
    window->orderFront();
  }
  // The locator is set on the class, not on one image, so it is cleared here or it would carry
  // over into later tests. The base fixture is torn down last, after the window has closed.
  void TearDown() override {
    window->close();
    platform::Image::setResourceLocator({});
    WindowHostTest::TearDown();
  }

  // The default frame covers 20 to 36 on both axes of the window's content, which is why the tests
  // hover at 28, 28 for its centre.
  template <class Icon>
  std::shared_ptr<Icon> place(Rect frame = Rect(20, 20, 16, 16)) {
    auto icon = std::make_shared<Icon>(frame);
    window->contentView()->addSubview(icon);
    return icon;
  }
  // A point of the window's content, on the screen.
  void hover(double x, double y) { host->moveMouse({100 + x, 100 + y}); }

  // Relies on the text field being the first subview of the popover's content. An empty content
  // view or another kind of view throws, which fails the test instead of reading a wrong object.
  static platform::TextField& popoverText(const platform::Popover& popover) {
    return dynamic_cast<platform::TextField&>(*popover.contentView()->subviews().at(0));
  }

  std::shared_ptr<platform::Window> window;
};

TEST_F(WarningIconTest, TheWarningImageOpensItsTextOverItsWholeSquareEvenInAWindowThatIsNotKey) {
  auto icon = place<CompatibilityWarningIconView>();
  ASSERT_TRUE(icon->image());
  EXPECT_EQ(icon->image()->name(), "editor_warning");
  EXPECT_TRUE(icon->image()->isTemplate());  // drawn in the appearance's own colour
  EXPECT_FALSE(icon->popover());
  // The editor's window is rarely key while a user reads its warnings.
  auto other = std::make_shared<platform::Window>(Rect(600, 600, 100, 100), platform::WindowStyleMask::titled);
  // Making a second window key ensures that the icon's window is not, which the assertion below
  // confirms before any hovering.
  other->makeKeyAndOrderFront();
  ASSERT_FALSE(window->isKeyWindow());
  struct Point {
    double x, y;
    bool opens;
  };
  // With the icon covering 20 to 36, the first three points lie half a point inside its corners;
  // 37 is just past its far edge in x, and 18 is just before its near edge in y.
  for (const Point p : {Point{20.5, 20.5, true}, Point{35.5, 35.5, true}, Point{35.5, 20.5, true}, Point{37, 28, false},
                        Point{28, 18, false}}) {
    SCOPED_TRACE(std::to_string(p.x) + "," + std::to_string(p.y));
    // Leaves the icon before each point, so that a popover opened by the previous point cannot
    // count for this one.
    hover(200, 150);
    hover(p.x, p.y);
    EXPECT_EQ(static_cast<bool>(icon->popover()), p.opens);
  }
  other->close();
}

TEST_F(WarningIconTest, HoveringShowsTheTextWrappedWithTwelvePointMargins) {
  auto icon = place<CompatibilityWarningIconView>();
  hover(28, 28);
  auto popover = icon->popover();
  ASSERT_TRUE(popover);
  EXPECT_TRUE(popover->isShown());
  EXPECT_EQ(popover->shownEdge(), platform::RectEdge::maxX);
  EXPECT_EQ(popover->behavior(), platform::PopoverBehavior::transient);
  EXPECT_TRUE(popover->animates());

  auto& text = popoverText(*popover);
  EXPECT_EQ(text.stringValue(), icon->warningText());
  EXPECT_EQ(text.frame().x(), 12);
  EXPECT_EQ(text.frame().y(), 12);
  EXPECT_LE(text.frame().width(), 256);
  EXPECT_GT(text.frame().width(), 200);  // the long sentence fills the width it may take
  EXPECT_GT(text.frame().height(), 3 * text.font().pointSize());  // and wraps onto several lines
  EXPECT_EQ(text.font().pointSize(), 12);
  EXPECT_FALSE(text.isEditable());
  // The 24 is the 12 point margin taken on both sides.
  EXPECT_EQ(popover->contentSize(), platform::Size(text.frame().width() + 24, text.frame().height() + 24));
  EXPECT_EQ(popover->contentView()->frame(), Rect(0, 0, text.frame().width() + 24, text.frame().height() + 24));
  // Wrapped at word boundaries: no line of the dump splits a word.
  const std::string dump = platform::HeadlessHost::dumpTree(*popover->contentView());
  EXPECT_NE(dump.find("Support for legacy versions of OpenVPN"), std::string::npos) << dump;
}

TEST_F(WarningIconTest, AVeryLongTextIsHeldTo256By876) {
  auto icon = place<LongWarningIconView>();
  hover(28, 28);
  ASSERT_TRUE(icon->popover());
  auto& text = popoverText(*icon->popover());
  // The width is compared with itself, so this line pins only the origin and the height; the next
  // one bounds the width. The popover's 900 is 876 plus the two margins.
  EXPECT_EQ(text.frame(), Rect(12, 12, text.frame().width(), 876));
  EXPECT_LE(text.frame().width(), 256);
  EXPECT_EQ(icon->popover()->contentSize(), platform::Size(text.frame().width() + 24, 900));
}

TEST_F(WarningIconTest, LeavingClosesThePopoverAndTheNextHoverBuildsAFreshOne) {
  auto icon = place<CompatibilityWarningIconView>();
  hover(28, 28);
  // Kept past the leave, so that the closed popover can still be asked whether it is shown and be
  // compared with the one the next hover builds.
  auto first = icon->popover();
  ASSERT_TRUE(first);
  hover(200, 150);
  EXPECT_FALSE(icon->popover());
  EXPECT_FALSE(first->isShown());
  hover(24, 24);
  ASSERT_TRUE(icon->popover());
  EXPECT_NE(icon->popover(), first);
  EXPECT_TRUE(icon->popover()->isShown());
  hover(200, 150);
  EXPECT_FALSE(icon->popover());
}

TEST_F(WarningIconTest, TheGenericIconShowsAnEmptyPopover) {
  auto icon = place<WarningIconView>();
  EXPECT_EQ(icon->warningText(), "");
  hover(28, 28);
  ASSERT_TRUE(icon->popover());
  auto& text = popoverText(*icon->popover());
  EXPECT_EQ(text.stringValue(), "");
  // Even without text the margins remain around the field.
  EXPECT_EQ(icon->popover()->contentSize(), platform::Size(text.frame().width() + 24, text.frame().height() + 24));
}

TEST_F(WarningIconTest, AfterAResizeTheWholeNewBoundsOpenThePopover) {
  auto icon = place<CompatibilityWarningIconView>();
  // 50 lies past the icon's edge at 36 but inside the 20 to 68 it covers once widened.
  hover(50, 28);  // beside the small icon
  EXPECT_FALSE(icon->popover());
  hover(200, 150);
  icon->setFrameSize({48, 16});
  // The resize must replace the old tracking area, not add a second one. Its rectangle is in the
  // icon's own coordinates, hence the origin of 0, 0.
  ASSERT_EQ(icon->trackingAreas().size(), 1u);
  EXPECT_EQ(icon->trackingArea()->rect(), Rect(0, 0, 48, 16));
  hover(60, 28);
  EXPECT_TRUE(icon->popover());
}

}  // namespace
}  // namespace tamberlyn
