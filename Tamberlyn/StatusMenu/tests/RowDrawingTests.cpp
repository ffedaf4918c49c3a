// Golden images where drawing is what the rows do: the highlight in its two looks, the submenu
// arrow and a template symbol icon in light and dark, and the separator line.
#include <gtest/gtest.h>

#include "Tamberlyn/StatusMenu/TamberlynMenuItem.hpp"
#include "tests/support/app/statusmenu/StatusMenuTestSupport.hpp"
#include "platform/ui/HeadlessHost.hpp"
#include "tests/support/GoldenImage.hpp"

using namespace tamberlyn;
using namespace tamberlyn::testing;
using platform::HeadlessHost;
using platform::testing::expectMatchesGolden;

namespace {

using RowDrawingTest = StatusMenuTest;

// Builds the row used by the drawing tests. Attaching a submenu is what gives it an arrow, and the
// fixed width of 220 places that arrow at the same spot regardless of the title's own width. The
// height stays as the row chose it.
std::shared_ptr<TamberlynMenuItem> folderRow() {
  auto row = TamberlynMenuItem::create("Settings\u2026", nullptr, nullptr);
  row->setIcon("gear");
  auto sub = std::make_shared<RecordingMenu>();
  row->setSubMenu(sub);
  row->setFrameSize({220, row->frame().height()});
  return row;
}

TEST_F(RowDrawingTest, IconAndArrowInLightAndDark) {
  for (auto [appearance, name] : {std::pair{platform::Appearance::aqua(), "row-light"},
                                  std::pair{platform::Appearance::darkAqua(), "row-dark"}}) {
    // A new row is made for each appearance, so nothing cached or coloured for light can reach the
    // dark image.
    auto row = folderRow();
    row->setAppearance(appearance);
    expectMatchesGolden(*HeadlessHost::renderView(*row, 2), name, 2);
  }
}

TEST_F(RowDrawingTest, HighlightAndSelectionLooks) {
  for (auto [mode, name] : {std::pair{TamberlynMenuHighlightView::Mode::highlight, "row-highlight"},
                            std::pair{TamberlynMenuHighlightView::Mode::selection, "row-selection"}}) {
    auto row = folderRow();
    // The highlight has to be shown before its mode is changed. The view starts hidden, and
    // setting a mode chooses its look, so without this call there would be no highlight to draw.
    row->showHighlight();
    row->highlightView()->setMode(mode);
    expectMatchesGolden(*HeadlessHost::renderView(*row, 2), name, 2);
  }
}

TEST_F(RowDrawingTest, SeparatorLine) {
  for (auto [appearance, name] : {std::pair{platform::Appearance::aqua(), "separator-light"},
                                  std::pair{platform::Appearance::darkAqua(), "separator-dark"}}) {
    auto separator = TamberlynMenuItemSeparator::create();
    // The width is fixed for a stable image size, while the height stays the separator's own and
    // is therefore covered by the golden image too.
    separator->setFrameSize({120, separator->frame().height()});
    separator->setAppearance(appearance);
    expectMatchesGolden(*HeadlessHost::renderView(*separator, 2), name, 2);
  }
}

}  // namespace
