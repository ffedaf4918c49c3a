// Where the live run clicks: a row's place in the status menu's view tree.
#include "tools/demo/MenuTree.hpp"

#include <gtest/gtest.h>

namespace {

using tamberlynrun::rowSpot;

const std::vector<std::string> menu{
    "TamberlynMenu (0, 0, 220, 180) flipped",
    "  TamberlynMenuItem (0, 0, 220, 44) flipped",
    "    TextField (30, 4, 100, 17) label=\"client\"",
    "    TextField (30, 24, 100, 14) label=\"10.8.0.2 | client traffic\"",
    "  TamberlynMenuItemSeparator (0, 44, 220, 11) flipped",
    "  TamberlynMenuItem (0, 55, 220, 22) hidden flipped",
    "    TextField (30, 2, 100, 17) label=\"Details…\"",
    "  TamberlynMenuItem (0, 77.5, 220, 22) flipped",
    "    TextField (30, 2, 100, 17) label=\"Quit Tamberlyn\"",
};

TEST(MenuTree, FindsTheShownRowWhoseSubtreeHoldsTheTitle)
{
    struct Case {
        std::string title;
        std::optional<std::pair<double, double>> topAndHeight;
    };
    const std::vector<Case> cases{
        {"client", std::pair(0.0, 44.0)},
        {"Quit Tamberlyn", std::pair(77.5, 22.0)},
        // A hidden row is not clicked; a title is matched whole, never inside another text.
        {"Details…", std::nullopt},
        {"client traffic", std::nullopt},
        {"Tamberlyn", std::nullopt},
    };
    for (const auto& c : cases) {
        auto spot = rowSpot(menu, c.title);
        ASSERT_EQ(spot.has_value(), c.topAndHeight.has_value()) << c.title;
        if (!spot) continue;
        EXPECT_EQ(spot->top, c.topAndHeight->first) << c.title;
        EXPECT_EQ(spot->height, c.topAndHeight->second) << c.title;
        EXPECT_EQ(spot->menuHeight, 180) << c.title;
    }
}

TEST(MenuTree, LinesWithoutAFrameAreNoRows)
{
    EXPECT_FALSE(rowSpot({"TamberlynMenu (0, 0, 220, 180)", "  Row label=\"client\"", "    Text label=\"client\""}, "client"));
    EXPECT_FALSE(rowSpot({"TamberlynMenu (0, 0, 220, 180)", "  Row (0, x, 1, 2) label=\"client\""}, "client"));
    EXPECT_FALSE(rowSpot({"TamberlynMenu (0, 0, 220, 180)", "  Row (0, 1, 2, 3, 4) label=\"client\""}, "client"));
    EXPECT_FALSE(rowSpot({"  Row (0, 1, 2, 3"}, "client"));
}

} // namespace
