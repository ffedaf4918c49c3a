// The settings window's panes on the live GTK host under a private Xvfb: "Settings…" opened
// from the status item and each toolbar item clicked with xdotool; each pane's view tree is
// the headless run's, and each pane is pictured from the screen with ImageMagick's import.
#include "tools/run/ApplicationRun.hpp"

#include "platform/ui/Toolbar.hpp"
#include "platform/ui/Window.hpp"
#include "tests/support/LiveHostFixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::testing::LiveHostTest;
using platform::testing::xdotoolLines;
using tamberlynrun::ApplicationRun;

// One row for each pane the first test clicks. The order follows the toolbar after "Connections",
// because the test pairs a row with its item's centre by index.
struct Pane {
    const char* label;
    // Keys the tree kept from the live run and names the picture, so it must differ from row to
    // row.
    const char* item;
    const char* marker;  // a text only that pane shows
    int height;          // the window's, once its animation has ended
};
const std::vector<Pane> panes{{"General", "general", "Check Now", 400},
                              {"Appearance", "appearance", "Traffic graph:", 360},
                              {"Advanced", "advanced", "TAP driver:", 450},
                              {"About", "about", "\"Help\"", 430}};

// Whether the tree is the pane's, at its own height.
bool settled(const std::string& tree, const Pane& pane)
{
    // The root view's line comes first in the tree and its height is the window's less the
    // toolbar, so for General the line must open with 720 by 400 minus the toolbar's height. The
    // cast to int keeps decimals out of the text compared.
    const std::string top = "View (0, 0, 720, " + std::to_string(pane.height - static_cast<int>(platform::Toolbar::height)) + ")\n";
    // Both tests are needed: the marker may already be there while the window is still changing
    // height, and a height passed through during the animation says nothing about the pane.
    return tree.rfind(top, 0) == 0 && tree.find(pane.marker) != std::string::npos;
}
// The toolbar's items from left to right. "Connections" has no row in `panes`, yet it must stand
// here since its width shifts the items after it.
const std::vector<std::string> labels{"Connections", "General", "Appearance", "Advanced", "About"};

// No reply gives an empty text, which `settled` refuses, so callers need no separate check for a
// missing answer.
std::string treeText(const std::optional<std::vector<std::string>>& lines)
{
    std::string text;
    for (const auto& line : lines.value_or(std::vector<std::string>{})) text += line + "\n";
    return text;
}

// The middle of each toolbar item, from the window's top-left corner, as the toolbar lays its
// items out in a window of the settings window's width.
std::vector<std::pair<int, int>> itemCentres()
{
    // Only measures: this window and its toolbar are built in the test's own process, apart from
    // the application under test. The width must match the real window's, or the centres would be
    // off.
    platform::Window window({{0, 0}, {720, 430}}, platform::WindowStyleMask::titled);
    auto bar = std::make_shared<platform::Toolbar>("measure");
    for (const auto& label : labels) {
        auto item = std::make_shared<platform::ToolbarItem>(label);
        item->setLabel(label);
        bar->addItem(item);
    }
    window.setToolbar(bar);
    window.setToolbarStyle(platform::WindowToolbarStyle::preference);
    std::vector<std::pair<int, int>> centres;
    for (int i = 0; i < static_cast<int>(labels.size()); ++i) {
        const platform::Rect r = bar->rectOfItem(i);
        // The toolbar's rectangles have y going up, while clicks count down from the window's top,
        // hence the subtraction: an item whose middle is 10 above the toolbar's bottom edge is
        // clicked at the toolbar's height minus 10.
        centres.emplace_back(static_cast<int>(r.midX()), static_cast<int>(platform::Toolbar::height - r.midY()));
    }
    return centres;
}

// Polls about a hundred times, 100 ms apart, so roughly ten seconds plus the time xdotool takes.
// An empty string means that no window with exactly the title "Settings" came up, and callers must
// check for it before clicking.
std::string settingsWindowOf(pid_t pid)
{
    for (int i = 0; i < 100; ++i) {
        for (const auto& window : platform::testing::visibleWindowsOf(pid))
            if (xdotoolLines({"getwindowname", window}) == std::vector<std::string>{"Settings"}) return window;
        std::this_thread::sleep_for(100ms);
    }
    return {};
}

TEST_F(LiveHostTest, EachSettingsPaneClickedOnScreenShowsTheHeadlessTreeAndIsPictured)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (namespaces and a TUN device)";
    for (const char* tool : {"xdotool", "import"})
        if (platform::testing::findProgram(tool).empty()) GTEST_SKIP() << tool << " is not installed";
    const std::string tag = "tmb-" + std::to_string(::getpid());

    // Filled by the live run and read by the headless one, so it lives outside both blocks.
    std::map<std::string, std::string> onScreen;
    std::vector<std::string> leftovers;
    std::string why;
    auto live = tamberlynrun::findLiveDisplay({{"DISPLAY", std::getenv("DISPLAY")}}, std::nullopt, why);
    ASSERT_TRUE(live) << why;
    const auto centres = itemCentres();
    {
        // Declared before the run so that it is destroyed after it. The display's socket folder is
        // passed in because the application has to reach the X server from inside.
        helperroot::PrivateEtc etc({live->socketFolder});
        ASSERT_TRUE(etc.error().empty()) << etc.error();
        ApplicationRun run({.labName = tag + "-lpanes", .live = live});
        ASSERT_TRUE(run.start()) << run.error();
        ASSERT_TRUE(run.click("Settings…"));
        const std::string window = settingsWindowOf(run.application().pid());
        ASSERT_FALSE(window.empty()) << "the Settings window is on screen";
        for (std::size_t i = 0; i < panes.size(); ++i) {
            const auto& pane = panes[i];
            // Skips "Connections": row 0, General, is at centre 1.
            const auto [x, y] = centres[i + 1];
            platform::testing::clickWindowAt(window, x, y);
            // The pane's tree once it holds the pane's own controls.
            auto tree = run.waitForReply(
                "tree Settings", [&](const auto& lines) { return settled(treeText(lines), pane); }, 10s);
            onScreen[pane.item] = treeText(tree);
            // The reply is tested again because getting one does not prove that the wait's
            // condition was met. A failure here lets the loop go on to the other panes, whereas a
            // missing picture ends the test, as its size is read next.
            EXPECT_TRUE(settled(onScreen[pane.item], pane)) << onScreen[pane.item];
            auto picture = run.picture("Settings", std::string("settings-") + pane.item + ".png");
            ASSERT_TRUE(picture) << pane.label;
            const auto size = tamberlynrun::pngSize(*picture);
            ASSERT_TRUE(size) << pane.label;
            EXPECT_EQ(size->first, 720u) << pane.label;
        }
        // The run is finished before its leftovers are asked for, and both happen while the
        // private /etc still stands.
        run.finish();
        leftovers = run.leftovers();
    }
    EXPECT_TRUE(leftovers.empty()) << ::testing::PrintToString(leftovers);

    // The same steps headless give the same trees.
    {
        // No socket folder and no `live` this time: the run stays headless and needs no X server.
        helperroot::PrivateEtc etc;
        ASSERT_TRUE(etc.error().empty()) << etc.error();
        ApplicationRun run({.labName = tag + "-hpanes"});
        ASSERT_TRUE(run.start()) << run.error();
        ASSERT_TRUE(run.click("Settings…"));
        const auto shown = run.waitForReply(
            "windows", [](const auto& titles) { return std::find(titles.begin(), titles.end(), "Settings") != titles.end(); },
            10s);
        ASSERT_TRUE(shown && std::find(shown->begin(), shown->end(), "Settings") != shown->end());
        for (const auto& pane : panes) {
            ASSERT_EQ(run.control(std::string("press Settings\t") + pane.label), std::optional(std::vector<std::string>{"OK"}));
            auto tree = run.waitForReply(
                "tree Settings", [&](const auto& lines) { return settled(treeText(lines), pane); }, 10s);
            // Compared as whole text, so a frame that differs by one unit fails. A match with a
            // tree that passed above also shows that this one has settled.
            EXPECT_EQ(treeText(tree), onScreen[pane.item]) << pane.label;
        }
        run.finish();
        leftovers = run.leftovers();
    }
    EXPECT_TRUE(leftovers.empty()) << ::testing::PrintToString(leftovers);
}

// X and Y of a window as xdotool reports them.
std::pair<int, int> windowPosition(const std::string& window)
{
    // A coordinate stays -1 when xdotool prints no line for it, as for a window that has gone.
    int x = -1, y = -1;
    for (const auto& line : xdotoolLines({"getwindowgeometry", "--shell", window})) {
        if (line.rfind("X=", 0) == 0) x = std::atoi(line.c_str() + 2);
        if (line.rfind("Y=", 0) == 0) y = std::atoi(line.c_str() + 2);
    }
    return {x, y};
}

// The frame of the first view whose line holds `marker`, from the window's top-left corner: the
// tree gives each view's frame in its parent's coordinates, y up (no flipped view on the way),
// two spaces of indent a level.
std::optional<platform::Rect> viewFromTopLeft(const std::vector<std::string>& tree, const std::string& marker)
{
    // The frames from the root down to the current line's view, each already moved into the root's
    // coordinates; the index is the depth.
    std::vector<platform::Rect> chain;
    double rootHeight = 0;
    for (const auto& line : tree) {
        const auto open = line.find(" ("), close = line.find(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        double x, y, w, h;
        if (std::sscanf(line.c_str() + open + 2, "%lf, %lf, %lf, %lf", &x, &y, &w, &h) != 4) continue;
        const std::size_t depth = line.find_first_not_of(' ') / 2;
        // Drops the previous view and its descendants when the tree steps back up: after a line at
        // depth 3, one at depth 1 keeps just the root as its parent. This relies on depth growing
        // by at most one from line to line.
        chain.resize(depth);
        const platform::Point base = depth ? chain.back().origin : platform::Point{0, 0};
        // A child at (5, 10) in a parent whose summed origin is (20, 30) is stored at (25, 40).
        chain.push_back({{base.x + x, base.y + y}, {w, h}});
        if (depth == 0) rootHeight = h;
        if (line.find(marker) != std::string::npos) {
            const platform::Rect r = chain.back();
            // Turns y around and adds the toolbar, which lies above the root view. With a root 400
            // high, a view from y 300 to 350 starts 50 below the root's top, so 50 plus the
            // toolbar's height below the window's.
            return platform::Rect{{r.x(), platform::Toolbar::height + rootHeight - r.maxY()}, r.size};
        }
    }
    return std::nullopt;
}

TEST_F(LiveHostTest, TheConnectionsPanesButtonMenusOpenAtTheirButtonsOnScreen)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (namespaces and a TUN device)";
    if (platform::testing::findProgram("xdotool").empty()) GTEST_SKIP() << "xdotool is not installed";
    const std::string tag = "tmb-" + std::to_string(::getpid());
    std::vector<std::string> leftovers;
    std::string why;
    auto live = tamberlynrun::findLiveDisplay({{"DISPLAY", std::getenv("DISPLAY")}}, std::nullopt, why);
    ASSERT_TRUE(live) << why;
    {
        helperroot::PrivateEtc etc({live->socketFolder});
        ASSERT_TRUE(etc.error().empty()) << etc.error();
        ApplicationRun run({.labName = tag + "-lmenu", .live = live});
        ASSERT_TRUE(run.start()) << run.error();
        ASSERT_TRUE(run.click("Settings…"));
        const std::string window = settingsWindowOf(run.application().pid());
        ASSERT_FALSE(window.empty()) << "the Settings window is on screen";
        // No toolbar item is clicked first: the test counts on the window opening with the
        // Connections pane. The frames in this tree also serve for the clicks further down, after
        // the row is selected.
        const auto tree = run.waitForReply(
            "tree Settings", [](const auto& lines) { return treeText(lines).find("title=\"+\"") != std::string::npos; }, 10s);
        ASSERT_TRUE(tree);
        // The connection's row selected, so that the other actions' button is enabled.
        const auto list = viewFromTopLeft(*tree, "ScrollView (");
        ASSERT_TRUE(list) << treeText(tree);
        platform::testing::clickWindowAt(window, static_cast<int>(list->x() + 100), static_cast<int>(list->y() + 15));
        ASSERT_TRUE(run.waitForReply(
            "tree Settings", [](const auto& lines) { return treeText(lines).find("title=\"…\" disabled") == std::string::npos; },
            10s));
        const auto [wx, wy] = windowPosition(window);
        for (const char* title : {"+", "…"}) {
            const auto button = viewFromTopLeft(*tree, std::string("title=\"") + title + "\"");
            ASSERT_TRUE(button) << treeText(tree);
            // Taken before the click, since the menu is recognised as the window missing from this
            // list.
            const auto before = platform::testing::visibleWindowsOf(run.application().pid());
            platform::testing::clickWindowAt(window, static_cast<int>(button->midX()), static_cast<int>(button->midY()));
            // The menu is the window that comes.
            std::string menu;
            for (int i = 0; i < 50 && menu.empty(); ++i) {
                for (const auto& w : platform::testing::visibleWindowsOf(run.application().pid()))
                    if (std::find(before.begin(), before.end(), w) == before.end()) menu = w;
                if (menu.empty()) std::this_thread::sleep_for(100ms);
            }
            ASSERT_FALSE(menu.empty()) << title << ": the menu is on screen";
            const auto [mx, my] = windowPosition(menu);
            const int menuWidth = platform::testing::windowSize(menu).first;
            // Its top-left corner at the button's bottom-left corner, give or take the menu's margin;
            // a menu that would pass the screen's right edge slides left to end there.
            const auto display = xdotoolLines({"getdisplaygeometry"});  // "WIDTH HEIGHT"
            ASSERT_FALSE(display.empty());
            // atoi stops at the space, so "1280 1024" gives 1280.
            const int screenWidth = std::atoi(display.front().c_str());
            // On a screen 1024 wide, a menu 200 wide under a button at 900 is expected at 824;
            // under a button at 300 it stays at 300.
            const int x = std::min(static_cast<int>(wx + button->x()), screenWidth - menuWidth);
            EXPECT_NEAR(mx, x, 8) << title << " in a window at " << wx << "," << wy << " on a screen " << screenWidth
                                  << " wide, the menu " << menuWidth << " wide";
            // The button's rectangle counts y downwards here, so maxY is its bottom edge.
            EXPECT_NEAR(my, wy + button->maxY(), 8) << title << " in a window at " << wx << "," << wy;
            xdotoolLines({"key", "Escape"});
            // Gives the menu up to about five seconds to go, so that it is neither in the way of
            // the next button's click nor in the next list of windows.
            for (int i = 0; i < 50; ++i) {
                const auto now = platform::testing::visibleWindowsOf(run.application().pid());
                if (std::find(now.begin(), now.end(), menu) == now.end()) break;
                std::this_thread::sleep_for(100ms);
            }
        }
        run.finish();
        leftovers = run.leftovers();
    }
    EXPECT_TRUE(leftovers.empty()) << ::testing::PrintToString(leftovers);
}

} // namespace
