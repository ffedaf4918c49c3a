// Where the live run clicks: a row's place in the status menu's view tree.
#include "tools/run/MenuTree.hpp"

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

// A menu taller than its panel says what of it is in sight; a row is in reach only whole and
// clear of the scroll arrows' bands.
TEST(MenuTree, AScrolledMenuSaysWhichRowsAreInSight)
{
    const std::vector<std::string> scrolled{
        "TamberlynMenu (0, 0, 220, 11625) flipped open visible=(500, 861) shows=(517, 1344)",
        "  TamberlynMenuItem (0, 0, 220, 23.25) flipped",
        "    TextField (30, 2, 100, 17) label=\"first\"",
        "  TamberlynMenuItem (0, 1000, 220, 23.25) flipped",
        "    TextField (30, 2, 100, 17) label=\"shown\"",
        "  TamberlynMenuItem (0, 1330, 220, 23.25) flipped",
        "    TextField (30, 2, 100, 17) label=\"under the band\"",
    };
    struct Case {
        std::string title;
        bool inSight;
    };
    for (const Case& c : {Case{"first", false}, Case{"shown", true}, Case{"under the band", false}}) {
        auto spot = rowSpot(scrolled, c.title);
        ASSERT_TRUE(spot && spot->sight) << c.title;
        EXPECT_EQ(spot->sight->visibleTop, 500) << c.title;
        EXPECT_EQ(spot->sight->visibleHeight, 861) << c.title;
        EXPECT_EQ(spot->sight->shownTop, 517) << c.title;
        EXPECT_EQ(spot->sight->shownBottom, 1344) << c.title;
        EXPECT_EQ(spot->inSight(), c.inSight) << c.title;
    }
    // A menu that fits says nothing of it; every shown row is in reach.
    auto fits = rowSpot(menu, "Quit Tamberlyn");
    ASSERT_TRUE(fits);
    EXPECT_FALSE(fits->sight);
    EXPECT_TRUE(fits->inSight());
    // Half a sight is none.
    auto half = rowSpot({"TamberlynMenu (0, 0, 220, 180) visible=(0, 100)", "  Row (0, 0, 220, 22)", "    T label=\"a\""}, "a");
    ASSERT_TRUE(half);
    EXPECT_FALSE(half->sight);
}

TEST(MenuTree, LinesWithoutAFrameAreNoRows)
{
    EXPECT_FALSE(rowSpot({"TamberlynMenu (0, 0, 220, 180)", "  Row label=\"client\"", "    Text label=\"client\""}, "client"));
    EXPECT_FALSE(rowSpot({"TamberlynMenu (0, 0, 220, 180)", "  Row (0, x, 1, 2) label=\"client\""}, "client"));
    EXPECT_FALSE(rowSpot({"TamberlynMenu (0, 0, 220, 180)", "  Row (0, 1, 2, 3, 4) label=\"client\""}, "client"));
    EXPECT_FALSE(rowSpot({"  Row (0, 1, 2, 3"}, "client"));
}

TEST(MenuTree, AMenuTakesClicksUnlessItBlinksOrFades)
{
    struct Case {
        const char* menuLine;
        bool takes;
    };
    for (const Case& c : {Case{"TamberlynMenu (0, 0, 220, 180) open", true}, Case{"TamberlynMenu (0, 0, 220, 180)", true},
                          Case{"TamberlynMenu (0, 0, 220, 180) open ignoresMouse", false},
                          Case{"TamberlynMenu (0, 0, 220, 180) fading", false}}) {
        SCOPED_TRACE(c.menuLine);
        // A row's own words do not count.
        EXPECT_EQ(tamberlynrun::menuTakesClicks({c.menuLine, "  Row (0, 0, 220, 22) label=\"fading\""}), c.takes);
    }
    EXPECT_TRUE(tamberlynrun::menuTakesClicks({}));
}

} // namespace
