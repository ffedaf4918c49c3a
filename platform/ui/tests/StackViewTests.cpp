/*
 * Tests how stack views share out length, spacing and insets, using views of known intrinsic size
 * so that frames can be worked out by hand. A stack first reports the size it needs at a given
 * width, then gets a frame and places its children. Coordinates are relative to the parent with y
 * going up, so the first view of a vertical stack has the largest y. Hugging priorities decide who
 * takes spare length, and compression resistance decides who gives way when there is too little.
 */
#include <gtest/gtest.h>

#include "platform/ui/StackView.hpp"
#include "platform/ui/TextField.hpp"

using namespace platform;

namespace {

using O = UserInterfaceLayoutOrientation;

// A view with a given intrinsic size, as a button or a one-line label has.
class Sized : public View {
 public:
  explicit Sized(Size s) : size_(s) {}
  Size intrinsicContentSize() const override { return size_; }

 private:
  Size size_;
};

std::shared_ptr<Sized> sized(double w, double h) { return std::make_shared<Sized>(Size{w, h}); }

std::shared_ptr<StackView> stack(O o, std::vector<std::shared_ptr<View>> views, StackViewAlignment a, double spacing) {
  auto s = StackView::stackViewWithViews(std::move(views));
  s->setOrientation(o);
  s->setAlignment(a);
  s->setSpacing(spacing);
  return s;
}

// The non-modal alert's nesting: icon beside a column of title, message, drop-down row,
// checkbox and a button row with a spacer that pushes the buttons right.
struct AlertLayout {
  // The icon has no size of its own; its 72 by 72 comes entirely from the fixed lengths set below.
  std::shared_ptr<Sized> icon = sized(0, 0), title = sized(300, 17), message = sized(200, 14);
  std::shared_ptr<Sized> dropLabel = sized(60, 17), popUp = sized(120, 25), checkbox = sized(150, 18);
  std::shared_ptr<View> spacer = std::make_shared<View>();
  std::shared_ptr<Sized> second = sized(100, 21), first = sized(100, 21);
  std::shared_ptr<StackView> dropRow, buttonRow, column, root;

  AlertLayout() {
    icon->setFixedWidth(72);
    icon->setFixedHeight(72);
    icon->setContentHuggingPriority(LayoutPriority::required, O::horizontal);
    title->setContentCompressionResistancePriority(250, O::horizontal);
    dropLabel->setContentHuggingPriority(1000, O::horizontal);
    // Hugging less than the label's 1000, the pop-up is the one that takes up the row's spare
    // width.
    popUp->setContentHuggingPriority(250, O::horizontal);
    dropRow = stack(O::horizontal, {dropLabel, popUp}, StackViewAlignment::centerY, 6);
    buttonRow = stack(O::horizontal, {spacer, second, first}, StackViewAlignment::centerY, 8);
    // The inset adds to the height of the 21-point buttons, making the row 27 high.
    buttonRow->setEdgeInsets({.top = 6});
    buttonRow->setContentHuggingPriority(750, O::vertical);
    column = stack(O::vertical, {title, message, dropRow, checkbox, buttonRow}, StackViewAlignment::leading, 12);
    root = stack(O::horizontal, {icon, column}, StackViewAlignment::top, 12);
  }
  void layOut(double height) {
    // The origin is not zero, yet it does not show in the expected frames, since those are
    // relative to each view's parent.
    root->setFrame({20, 20, 500, height});
    root->layoutSubtreeIfNeeded();
  }
};

}  // namespace

TEST(StackView, AlertNestingPlacesEveryViewWithItsSpacingsAndInsets) {
  AlertLayout a;
  // The column needs 17 + 14 + 25 + 18 + 27 = 101 points plus four gaps of 12, which makes 149,
  // more than the icon's 72.
  EXPECT_EQ(a.root->fittingSizeForWidth(500), Size(500, 149));
  a.layOut(149);
  struct Case {
    const char* name;
    View* view;
    Rect frame;
  };
  // The column gets 500 - 72 - 12 = 416 across. Down from 149, the title sits at 149 - 17 = 132
  // and the message at 132 - 12 - 14 = 106. The pop-up gets 416 - 60 - 6 = 350, and the spacer 416
  // - 2 * 100 - 2 * 8 = 200. The label is centred in its row at (25 - 17) / 2 = 4.
  const Case cases[] = {
      {"icon", a.icon.get(), {0, 77, 72, 72}},
      {"column", a.column.get(), {84, 0, 416, 149}},
      {"title", a.title.get(), {0, 132, 300, 17}},
      {"message", a.message.get(), {0, 106, 200, 14}},
      {"drop-down row", a.dropRow.get(), {0, 69, 416, 25}},
      {"drop-down label", a.dropLabel.get(), {0, 4, 60, 17}},
      {"pop-up takes the spare width", a.popUp.get(), {66, 0, 350, 25}},
      {"checkbox", a.checkbox.get(), {0, 39, 150, 18}},
      {"button row", a.buttonRow.get(), {0, 0, 416, 27}},
      {"spacer", a.spacer.get(), {0, 0, 200, 21}},
      {"second button", a.second.get(), {208, 0, 100, 21}},
      {"first button at the right edge", a.first.get(), {316, 0, 100, 21}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.view->frame(), c.frame) << c.name;
}

TEST(StackView, HiddenDropDownRowTakesNoSpaceAndComesBackWhenShown) {
  AlertLayout a;
  a.dropRow->setHidden(true);
  // Hiding the row removes its 25 points and also one gap of 12: 149 - 37 = 112.
  EXPECT_EQ(a.root->fittingSizeForWidth(500), Size(500, 112));
  a.layOut(112);
  EXPECT_EQ(a.icon->frame(), Rect(0, 40, 72, 72));
  EXPECT_EQ(a.message->frame(), Rect(0, 69, 200, 14));
  EXPECT_EQ(a.checkbox->frame(), Rect(0, 39, 150, 18));  // right under the message
  EXPECT_EQ(a.buttonRow->frame(), Rect(0, 0, 416, 27));

  a.dropRow->setHidden(false);
  EXPECT_EQ(a.root->fittingSizeForWidth(500), Size(500, 149));
  a.layOut(149);
  EXPECT_EQ(a.dropRow->frame(), Rect(0, 69, 416, 25));
  EXPECT_EQ(a.checkbox->frame(), Rect(0, 39, 150, 18));
}

TEST(StackView, PrioritiesDecideWhichViewStretchesOrShrinks) {
  struct Case {
    const char* name;
    O orientation;
    double length;  // of the stack along its orientation
    float priorityA, priorityB;  // hugging with room to spare, compression resistance without
    bool fixedA;
    double expectA, expectB;
  };
  // Both views want 50 points, with 10 between them: 110 is an exact fit.
  const Case cases[] = {
      {"spare goes to the weaker hugger", O::horizontal, 150, 250, 750, false, 90, 50},
      {"spare goes to the weaker hugger, other order", O::horizontal, 150, 750, 250, false, 50, 90},
      {"equal hugging: the first stretches", O::horizontal, 150, 250, 250, false, 90, 50},
      {"a fixed length never stretches", O::horizontal, 150, 1, 750, true, 50, 90},
      {"shortfall comes from the weaker resister", O::horizontal, 90, 250, 750, false, 30, 50},
      {"past its length the next one gives", O::horizontal, 30, 250, 750, false, 0, 20},
      {"a fixed length never shrinks", O::horizontal, 90, 1, 750, true, 50, 30},
      {"vertical spare", O::vertical, 150, 750, 250, false, 50, 90},
      {"vertical shortfall", O::vertical, 90, 750, 250, false, 50, 30},
  };
  // At 150 there are 40 points to spare, so the stretching view grows from 50 to 90. At 30 the gap
  // leaves 20 for both: the weaker resister gives all its 50 and the other the remaining 30,
  // ending at 0 and 20. A fixed view keeps its 50 even with priority 1.
  for (const auto& c : cases) {
    auto a = sized(50, 50), b = sized(50, 50);
    bool spare = c.length > 110;
    // Each case sets one kind of priority, the kind that its length brings into play; the other
    // stays at its default.
    for (auto [v, p] : {std::pair{a, c.priorityA}, std::pair{b, c.priorityB}}) {
      if (spare)
        v->setContentHuggingPriority(p, c.orientation);
      else
        v->setContentCompressionResistancePriority(p, c.orientation);
    }
    if (c.fixedA) (c.orientation == O::horizontal ? a->setFixedWidth(50) : a->setFixedHeight(50));
    // The alignment does not affect the outcome, because just the length along the orientation is
    // compared.
    auto s = stack(c.orientation, {a, b}, StackViewAlignment::top, 10);
    bool h = c.orientation == O::horizontal;
    s->setFrame(h ? Rect(0, 0, c.length, 50) : Rect(0, 0, 50, c.length));
    s->layoutSubtreeIfNeeded();
    EXPECT_EQ(h ? a->frame().width() : a->frame().height(), c.expectA) << c.name;
    EXPECT_EQ(h ? b->frame().width() : b->frame().height(), c.expectB) << c.name;
  }
}

TEST(StackView, WrappingLabelIsMeasuredAtTheWidthItGets) {
  auto label = TextField::wrappingLabelWithString(
      "A long explanation that cannot fit on one line of a narrow column and so wraps onto more lines.");
  auto column = stack(O::vertical, {label}, StackViewAlignment::leading, 0);
  // Without a width limit the label is measured unwrapped, giving a height that the wrapped one
  // must exceed.
  double oneLine = label->cellSizeForWidth(std::nullopt).height;
  Size narrow = column->fittingSizeForWidth(120);
  EXPECT_EQ(narrow.width, 120);
  // With no spacing or insets the column is exactly as high as its label at 120 points, so
  // measuring at any other width would show up here.
  EXPECT_EQ(narrow.height, label->cellSizeForWidth(120).height);
  EXPECT_GT(narrow.height, oneLine);
  column->setFrame({0, 0, 120, narrow.height});
  column->layoutSubtreeIfNeeded();
  EXPECT_EQ(label->frame(), Rect(0, 0, 120, narrow.height));
}
