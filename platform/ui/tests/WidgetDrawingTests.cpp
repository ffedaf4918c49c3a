/*
 * Renders widgets without a screen and checks what they draw, by golden image, by pixel or by the
 * order in which their drawing hooks were called. Button, pop-up and text field subclasses
 * override those hooks, either to draw differently or to note each call before, or instead of,
 * passing it to the base class. Separate cases check that window delegates can refuse a resize or
 * a zoom, and draw an outline, a tab strip and a toolbar. Widgets are fully set up before each
 * render, because the image or the recorded calls reflect their state at that moment.
 */
#include <gtest/gtest.h>

#include "platform/ui/BezierPath.hpp"
#include "platform/ui/Button.hpp"
#include "platform/ui/GraphicsContext.hpp"
#include "platform/ui/HeadlessHost.hpp"
#include "platform/ui/Image.hpp"
#include "platform/ui/OutlineView.hpp"
#include "platform/ui/PopUpButton.hpp"
#include "platform/ui/TabView.hpp"
#include "platform/ui/TextField.hpp"
#include "platform/ui/Toolbar.hpp"
#include "platform/ui/Window.hpp"
#include "tests/support/GoldenImage.hpp"
#include "tests/support/WindowHostFixture.hpp"

using namespace platform;
using platform::testing::expectMatchesGolden;

namespace {

// A flat square bezel with a faint gradient and a one-point frame, as the preference panes'
// compact buttons have.
class SquareButton : public Button {
 public:
  using Button::Button;
  void drawBezel(GraphicsContext& c, const Rect& f) override {
    // A 30 x 23 frame at the origin gives (1, 1.5, 28, 20). A stroke is centred on its path, so
    // the inset leaves room for the half point of line that falls outside r.
    Rect r{f.x() + 1, f.y() + 1.5, f.width() - 2, f.height() - 3};
    // Taken from the context being drawn into, so the colours follow the look of this rendering.
    bool dark = c.appearance().isDark();
    Color fill = dark ? Color::rgba(0.2, 0.2, 0.2) : Color::controlBackgroundColor();
    Color frame = dark ? Color::rgba(0.4, 0.4, 0.4) : Color::rgba(0.6, 0.6, 0.6);
    double alpha = dark ? 0.04 : 0.05;
    // Disabled is tested first, so a button that is both disabled and highlighted is faded and
    // does not get the pressed fill.
    if (!isEnabled()) {
      fill = fill.withAlphaComponent(0.5);
      frame = frame.withAlphaComponent(0.5);
    } else if (isHighlighted()) {
      // The fill takes the frame's colour, so a pressed button reads as one solid block.
      fill = frame;
    }
    BezierPath path = BezierPath::rect(r);
    c.setFillColor(fill);
    path.fill(c);
    // A thin veil from white to black laid over the fill. It must come after the fill, which would
    // cover it, and before the stroke, so that the frame line lies on top.
    Gradient(Color::white(1, alpha), Color::white(0, alpha)).draw(c, r, 90);
    c.setStrokeColor(frame);
    path.setLineWidth(1);
    path.stroke(c);
  }
};

// Records the order of the drawing hooks and where the title went.
class RecordingButton : public Button {
 public:
  using Button::Button;
  // Grows across renders, so a test clears it before checking a second one.
  std::vector<std::string> calls;
  Rect titleFrame;
  void drawBezel(GraphicsContext& c, const Rect& f) override { calls.push_back("bezel"), Button::drawBezel(c, f); }
  void drawImage(GraphicsContext& c, const Image& i, const Rect& f) override {
    calls.push_back("image"), Button::drawImage(c, i, f);
  }
  Rect drawTitle(GraphicsContext& c, const AttributedString& t, const Rect& f) override {
    calls.push_back("title " + t.string());
    // The base class returns the rectangle it used for the title. It is kept for the test and
    // still handed to the caller.
    return titleFrame = Button::drawTitle(c, t, f);
  }
};

// Unlike RecordingButton, it draws neither bezel nor image and just notes the calls; the title
// still goes to the base class, whose rectangle the caller expects back.
class RecordingPopUp : public PopUpButton {
 public:
  using PopUpButton::PopUpButton;
  std::vector<std::string> calls;
  void drawBezel(GraphicsContext&, const Rect&) override { calls.push_back("bezel"); }
  // The hook is called even when there is no image, and the entry tells the two cases apart.
  void drawImage(GraphicsContext&, const Rect&) override { calls.push_back(image() ? "image" : "no image"); }
  Rect drawTitle(GraphicsContext& c, const AttributedString& t, const Rect& f) override {
    calls.push_back("title " + t.string());
    return PopUpButton::drawTitle(c, t, f);
  }
};

// A text cell whose text sits lower in its row.
class LoweredText : public TextField {
 public:
  using TextField::TextField;
  // Keeps the origin and takes 6 points off the height, which with y running up brings the top
  // edge 6 points down.
  void drawInterior(GraphicsContext& c, const Rect& f) override { TextField::drawInterior(c, {f.x(), f.y(), f.width(), f.height() - 6}); }
};

// The first pixel row from the top with anything drawn in it.
int firstInkRow(const Image& image, int width, int height) {
  // Works in pixels, so width and height must match the rendered image, and the background must be
  // transparent or row 0 would match at once. The alpha threshold skips faint edge pixels.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      if (image.pixel(x, y).alpha > 0.2) return y;
  // Nothing was drawn; callers have to rule this out before comparing rows.
  return -1;
}

}  // namespace

TEST(WidgetDrawing, SquareButtonCellDrawsItsOwnBezel) {
  auto root = std::make_shared<View>(Rect(0, 0, 110, 30));
  const struct {
    double x;
    bool enabled, highlighted;
  } looks[] = {{5, true, false}, {40, true, true}, {75, false, true}};  // disabled wins over highlighted
  for (auto& l : looks) {
    // Each button is 30 wide and starts 35 after the last, leaving gaps of 5 and ending at 105
    // within the 110 wide root.
    auto b = std::make_shared<SquareButton>(Rect(l.x, 4, 30, 23));
    b->setBezelStyle(BezelStyle::smallSquare);
    b->setImage(Image::systemImageNamed("NSAddTemplate"));
    b->setImagePosition(ImagePosition::imageOnly);
    b->setEnabled(l.enabled);
    b->setHighlighted(l.highlighted);
    root->addSubview(b);
  }
  expectMatchesGolden(*HeadlessHost::renderView(*root, 2), "square-button-cell", 2);
}

TEST(WidgetDrawing, ButtonAndPopUpCallTheirHooksInOrder) {
  RecordingButton button(Rect(0, 0, 120, 24));
  button.setTitle("Connect");
  button.setImage(Image::systemImageNamed("NSAddTemplate"));
  button.setImagePosition(ImagePosition::imageLeft);
  HeadlessHost::renderView(button);
  EXPECT_EQ(button.calls, (std::vector<std::string>{"bezel", "image", "title Connect"}));
  EXPECT_GT(button.titleFrame.x(), 14 + 7);  // after the image
  EXPECT_LT(button.titleFrame.maxX(), 120);

  button.calls.clear();
  // The title is still set, but with this position its hook must not be called at all.
  button.setImagePosition(ImagePosition::imageOnly);
  HeadlessHost::renderView(button);
  EXPECT_EQ(button.calls, (std::vector<std::string>{"bezel", "image"}));

  RecordingPopUp popUp(Rect(0, 0, 150, 24));
  popUp.addItemsWithTitles({"Home", "Office"});
  popUp.selectItemAtIndex(1);
  HeadlessHost::renderView(popUp);
  EXPECT_EQ(popUp.calls, (std::vector<std::string>{"bezel", "no image", "title Office"}));
  popUp.calls.clear();
  // The pop-up shows the selected item's image, so setting it on item 1, the selected one, turns
  // "no image" into "image".
  popUp.itemAtIndex(1)->image = Image::systemSymbolNamed("gear");
  HeadlessHost::renderView(popUp);
  EXPECT_EQ(popUp.calls[1], "image");
}

TEST(WidgetDrawing, TextFieldInteriorCanBeMovedLower) {
  auto plain = TextField::labelWithString("Hg");
  auto lowered = std::make_shared<LoweredText>();
  lowered->setStringValue("Hg");
  // Both fields get the same frame, so a difference in the first inked row can come just from the
  // lowered interior. The cast gives the list a single pointer type.
  for (auto* f : {plain.get(), static_cast<TextField*>(lowered.get())}) f->setFrame({0, 0, 40, 20});
  int plainTop = firstInkRow(*HeadlessHost::renderView(*plain, 1, Color::clearColor()), 40, 20);
  int loweredTop = firstInkRow(*HeadlessHost::renderView(*lowered, 1, Color::clearColor()), 40, 20);
  // A blank rendering gives -1, which would let the last comparison pass without any text to
  // compare.
  ASSERT_GE(plainTop, 0);
  // The interior starts 6 rows down at one pixel per point, so no ink may appear above row 6.
  EXPECT_GE(loweredTop, 6);
  EXPECT_GT(loweredTop, plainTop);
}

using WindowDelegateTest = WindowHostTest;

TEST_F(WindowDelegateTest, WillResizeAndShouldZoomDecideWhatTheUserGets) {
  auto window = std::make_shared<Window>(Rect(100, 100, 600, 400), WindowStyleMask::titled | WindowStyleMask::resizable);
  bool allowResize = false;
  // Returning the window's present size refuses the resize, returning the proposed one grants it.
  // The flag is captured by reference, so changing it later changes the answer.
  window->delegate().windowWillResize = [&](Window& w, Size proposed) { return allowResize ? proposed : w.frame().size; };
  // The resize indicator serves as the switch here: hiding it below makes the delegate refuse the
  // zoom.
  window->delegate().windowShouldZoom = [](Window& w, const Rect&) { return w.showsResizeIndicator(); };

  EXPECT_EQ(window->frameForUserResize({100, 50, 700, 450}), Rect(100, 100, 600, 400));
  allowResize = true;
  // The top edge (at 500) stays where the user's drag left it.
  EXPECT_EQ(window->frameForUserResize({100, 50, 700, 450}), Rect(100, 50, 700, 450));
  // The next drag asks for a height of 300 with its top at 50 + 300 = 350. The height is raised to
  // 420, so the origin drops to 350 - 420 = -70.
  window->setContentMinSize({300, 420});
  EXPECT_EQ(window->frameForUserResize({100, 50, 700, 300}), Rect(100, -70, 700, 420));  // top stays at 350

  window->setShowsResizeIndicator(false);
  EXPECT_FALSE(window->performZoom());
  EXPECT_EQ(window->frame(), Rect(100, 100, 600, 400));
  window->setShowsResizeIndicator(true);
  EXPECT_TRUE(window->performZoom());
  EXPECT_EQ(window->frame(), Rect(0, 0, 1440, 876));
  // Zooming again returns to the frame held before. Its height of 400 is now under the minimum and
  // becomes 420; the origin stays at 100, so the top rises from 500 to 520.
  EXPECT_TRUE(window->performZoom());  // and back
  EXPECT_EQ(window->frame(), Rect(100, 100, 600, 420));  // within the minimum set meanwhile
}

TEST(WidgetDrawing, OutlineDisclosureTrianglesTabStripAndToolbar) {
  // An outline with an open folder, a closed one and a selected row.
  struct Node {
    std::string name;
    std::vector<std::shared_ptr<Node>> children;
  };
  auto leafA = std::make_shared<Node>(Node{"Berlin", {}});
  auto open = std::make_shared<Node>(Node{"Work", {leafA}});
  auto closed = std::make_shared<Node>(Node{"Travel", {std::make_shared<Node>(Node{"Hotel", {}})}});
  auto home = std::make_shared<Node>(Node{"Home", {}});
  auto top = std::make_shared<Node>(Node{"", {open, closed, home}});
  auto outline = std::make_shared<OutlineView>(Rect(0, 0, 160, 88));
  outline->addTableColumn(std::make_shared<TableColumn>("name", 160));
  outline->setRowHeight(22);
  // An empty item stands for the root, which has no row of its own; mapping it to top lets the
  // callbacks treat every level alike. Capturing top by value keeps the nodes alive.
  auto node = [top](const OutlineItem& i) { return i ? i.get<Node>() : top; };
  outline->dataSource().numberOfChildrenOfItem = [node](OutlineView&, const OutlineItem& i) {
    return static_cast<int>(node(i)->children.size());
  };
  outline->dataSource().child = [node](OutlineView&, int n, const OutlineItem& i) -> OutlineItem {
    return node(i)->children[static_cast<size_t>(n)];
  };
  outline->dataSource().isItemExpandable = [](OutlineView&, const OutlineItem& i) { return !i.get<Node>()->children.empty(); };
  outline->dataSource().objectValueFor = [](OutlineView&, TableColumn*, const OutlineItem& i) -> std::any {
    return i.get<Node>()->name;
  };
  outline->reloadData();
  // Must follow reloadData, since the rows have to be known before one is opened. It makes the
  // rows Work, Berlin, Travel, Home: four of 22 points, which fill the 88 point frame.
  outline->expandItem(open);
  // Row 2 is Travel, the closed folder, so its triangle is drawn on a selected row. Without the
  // expansion above it would be Home.
  outline->selectRowIndexes({2}, false);
  expectMatchesGolden(*HeadlessHost::renderView(*outline, 2), "outline-disclosure", 2);

  auto tabs = std::make_shared<TabView>(Rect(0, 0, 260, 80));
  for (auto label : {"Scripts", "Credentials", "Other"}) {
    auto item = std::make_shared<TabViewItem>(label);
    item->setLabel(label);
    tabs->addTabViewItem(item);
  }
  // The middle tab is chosen so that the image shows an unselected tab on either side of the
  // selected one.
  tabs->selectTabViewItemAtIndex(1);
  expectMatchesGolden(*HeadlessHost::renderView(*tabs, 2), "tab-strip", 2);

  auto toolbar = std::make_shared<Toolbar>("prefs");
  const std::pair<const char*, const char*> items[] = {{"connections", "gear"}, {"general", "info.circle"}, {"about", "macwindow"}};
  for (auto [id, symbol] : items) {
    auto item = std::make_shared<ToolbarItem>(id);
    item->setLabel(id);
    item->setImage(Image::systemSymbolNamed(symbol, {}, 20));
    toolbar->addItem(item);
  }
  toolbar->setSelectedItemIdentifier("general");
  auto window = std::make_shared<Window>(Rect(0, 0, 300, 80), WindowStyleMask::titled);
  window->setToolbar(toolbar);
  window->setToolbarStyle(WindowToolbarStyle::preference);
  // The toolbar is drawn as part of its window, so the whole window is rendered instead of a
  // single view.
  expectMatchesGolden(*HeadlessWindowHost::renderWindow(*window, 2), "toolbar", 2);
}
