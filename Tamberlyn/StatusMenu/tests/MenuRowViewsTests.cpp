/*
 * Checks the building blocks of a menu row on their own: the label made by makeMenuLabel, the icon
 * view and the highlight view. The label and icon are built directly with fixed frames, so their
 * getters or a text dump of the view can be compared with literal values. The highlight view is
 * reached through a whole row, because changing its mode also recolours that row's title. The
 * tests share no state of their own; they use the StatusMenuTest fixture under another name, and
 * expected sizes depend on the menu font that it pins.
 */
#include <gtest/gtest.h>

#include "Tamberlyn/Shell/MenuRowViews.hpp"
#include "tests/support/app/statusmenu/StatusMenuTestSupport.hpp"
#include "platform/ui/HeadlessHost.hpp"

using namespace tamberlyn;
using namespace tamberlyn::testing;
using platform::Color;
using platform::Rect;

namespace {

using MenuRowViewsTest = StatusMenuTest;

TEST_F(MenuRowViewsTest, TheLabelIsAPlainSingleLineFieldInTheMenuFont) {
  auto label = makeMenuLabel("Office", Rect(12, 2, 300, 19));
  EXPECT_EQ(label->className(), "ConnectionMenuTextFieldCell");
  EXPECT_EQ(label->font(), platform::Font::menuBarFont(0));
  EXPECT_FALSE(label->isBezeled());
  EXPECT_FALSE(label->drawsBackground());
  EXPECT_FALSE(label->isEditable());
  EXPECT_FALSE(label->isSelectable());
  EXPECT_TRUE(label->usesSingleLineMode());
  EXPECT_EQ(label->autoresizingMask(), platform::Autoresizing::widthSizable);
  EXPECT_EQ(label->textColor(), Color::labelColor());
  EXPECT_EQ(label->stringValue(), "Office");
}

// The text band starts round(height / 2 - lineHeight / 2 - 1) below the top edge, halves away
// from zero, whatever the bounds' x; the height is not reduced. DejaVu Sans at 14 points has a
// default line height of 16.296875, so that 9.1484375 is taken from half the height.
TEST_F(MenuRowViewsTest, TheLabelCentresItsLineVertically) {
  struct Case {
    double boundsHeight, offset;
  };
  auto label = makeMenuLabel("x", Rect(0, 0, 100, 22));
  ASSERT_EQ(label->font().defaultLineHeight(), 16.296875) << "the menu font is pinned to DejaVu Sans 14";
  // Half the height less 9.1484375 gives 1.85 for height 22, rounded to 2, and 10.85 for 40,
  // rounded to 11. The last two heights are chosen to land exactly on a half: 19.296875 gives 0.5
  // and must become 1, while 17.296875 gives -0.5 and must become -1. Rounding halves to even or
  // upwards would fail one of them.
  for (Case c : {Case{22, 2}, Case{40, 11}, Case{19, 0}, Case{17, -1}, Case{19.296875, 1}, Case{17.296875, -1}}) {
    Rect r = label->drawingRectForBounds(Rect(40, 0, 100, c.boundsHeight));
    EXPECT_EQ(r.height(), c.boundsHeight);
    // The y axis points up here, so the distance from the top edge is the height less maxY. A
    // negative offset means the text band starts above the bounds.
    EXPECT_EQ(c.boundsHeight - r.maxY(), c.offset) << "height " << c.boundsHeight;
    EXPECT_EQ(r.x(), 2) << "the bounds' x is not used";
  }
}

TEST_F(MenuRowViewsTest, TheIconDimsWhileDisabledAndSwapsWhileHighlighted) {
  auto normal = platform::Image::named("menu_connected");
  auto dark = platform::Image::named("menu_disconnected");
  ASSERT_TRUE(normal && dark);
  struct Case {
    bool withDark, enabled, highlighted;
    const char* expected;
  };
  for (Case c : {
           Case{true, true, false, "TamberlynMenuItemIcon (14, 2, 20, 19) image=\"menu_connected\" tint=labelColor\n"},
           Case{true, true, true,
                "TamberlynMenuItemIcon (14, 2, 20, 19) image=\"menu_disconnected\" tint=#ffffffff highlighted\n"},
           Case{false, true, true,
                "TamberlynMenuItemIcon (14, 2, 20, 19) image=\"menu_connected\" tint=#ffffffff highlighted\n"},
           Case{true, false, false,
                "TamberlynMenuItemIcon (14, 2, 20, 19) image=\"menu_connected\" alpha=0.50 tint=labelColor disabled\n"},
       }) {
    auto icon = std::make_shared<TamberlynMenuItemIcon>(normal, c.withDark ? dark : nullptr, Rect(14, 2, 20, 19));
    icon->setImage(normal);
    // Both flags are first driven to the opposite or active value and then to the one under test.
    // A dimmed alpha or white tint left over from the earlier state would show up in the dump.
    icon->setEnabled(false);
    icon->setEnabled(c.enabled);
    icon->setHighlighted(true);
    icon->setHighlighted(c.highlighted);
    // The dump lists alpha and the disabled or highlighted words just when they apply, so
    // comparing the whole string also proves that nothing extra is set. Without a dark image the
    // highlighted icon keeps its normal picture and changes its tint alone.
    EXPECT_EQ(platform::HeadlessHost::dumpTree(*icon), c.expected);
    EXPECT_EQ(icon->imageAlignment(), platform::ImageAlignment::left);
    EXPECT_EQ(icon->imageScaling(), platform::ImageScaling::none);
  }
}

TEST_F(MenuRowViewsTest, TheHighlightViewSwitchesMaterialAndTheRowColoursOnlyOnAChange) {
  auto row = TamberlynMenuItem::create("Office", nullptr, nullptr);
  auto& highlight = *row->highlightView();
  EXPECT_TRUE(highlight.isHidden());
  EXPECT_EQ(highlight.material(), platform::Material::selection);
  EXPECT_TRUE(highlight.isEmphasized());
  EXPECT_EQ(highlight.state(), platform::VisualEffectState::active);
  EXPECT_EQ(highlight.autoresizingMask(), 18u);

  // The row has to be highlighted first, since the title colours checked below are those of a row
  // with its highlight on show.
  row->showHighlight();
  EXPECT_EQ(row->titleField()->textColor(), Color::whiteColor());
  highlight.setMode(TamberlynMenuHighlightView::Mode::selection);
  EXPECT_EQ(highlight.material(), platform::Material::paleSelection);
  EXPECT_FALSE(highlight.isEmphasized());
  EXPECT_EQ(row->titleField()->textColor(), Color::labelColor()) << "the paler look keeps the row's own colours";

  // The same mode again: neither the material nor the row's colours are touched.
  row->titleField()->setTextColor(Color::systemBlueColor());
  // 99 is a marker that setMode would overwrite if it applied the mode again. Together with the
  // blue title it shows that repeating a mode returns before touching either.
  highlight.setMaterial(99);
  highlight.setMode(TamberlynMenuHighlightView::Mode::selection);
  EXPECT_EQ(highlight.material(), 99);
  EXPECT_EQ(row->titleField()->textColor(), Color::systemBlueColor());

  highlight.setMode(TamberlynMenuHighlightView::Mode::highlight);
  EXPECT_EQ(highlight.material(), platform::Material::selection);
  EXPECT_TRUE(highlight.isEmphasized());
  EXPECT_EQ(row->titleField()->textColor(), Color::whiteColor());
}

}  // namespace
