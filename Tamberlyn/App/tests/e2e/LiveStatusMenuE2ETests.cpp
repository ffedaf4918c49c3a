// The build's application on the live GTK host under a private Xvfb, against the real helper in
// a test root: its status item is on screen, a click injected with xdotool opens the status
// menu, the menu holds the rows of a headless run of the same library, and a click on its last
// row quits.
#include "tests/support/app/AppRootSupport.hpp"

#include "tests/support/LiveHostFixture.hpp"

using namespace approot;
using platform::testing::LiveHostTest;

// Fontconfig keeps its caches for the life of the process; sanitizer builds would report them.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

using platform::testing::clickWindowAt;
using platform::testing::visibleWindowsOf;
using platform::testing::windowSize;
using platform::testing::xdotoolLines;

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return condition();
}

TEST_F(LiveHostTest, TheStatusItemOpensTheMenuWithTheHeadlessRowsAndItsQuitRowEndsTheApplication)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (the helper runs in a test root)";
    if (platform::testing::findProgram("xdotool").empty()) GTEST_SKIP() << "xdotool is not installed";
    AppRoot root;
    root.installHelperOf("809");
    const fs::path program = root.bundle("app", "809") / "Contents/MacOS/Tamberlyn";
    fs::create_directories(root.root() / "home/MenuItems/Alpha.tamberlynmenuitem");
    std::ofstream(root.root() / "home/MenuItems/Alpha.tamberlynmenuitem/action.scpt") << "#!/bin/sh\n";

    std::vector<std::string> headlessRows;
    {
        Child headless({program.string()}, root.appEnvironment());
        auto rows = root.rowsOnceLaunched();
        ASSERT_TRUE(rows);
        headlessRows = *rows;
        EXPECT_EQ(root.control("choose Quit Tamberlyn"), std::optional(std::vector<std::string>{"OK"}));
        ASSERT_EQ(headless.waitFor(20s), 0);
    }

    // No host asked for: the display opens, so the live host serves.
    auto env = root.appEnvironment();
    env.erase("TAMBERLYN_UI_HOST");
    for (const char* name : {"DISPLAY", "GTK_CSD", "NO_AT_BRIDGE", "GSETTINGS_BACKEND", "GIO_USE_VFS"})
        if (const char* value = std::getenv(name)) env[name] = value;
    Child live({program.string()}, env);
    auto rows = root.rowsOnceLaunched();
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, headlessRows);
    EXPECT_EQ(root.control("choose Quit Tamberlyn"), std::optional(std::vector<std::string>{"REFUSED"}))
        << "the live host's rows are read, never chosen, through the socket";

    // Without a tray the status item stands alone on screen.
    std::vector<std::string> windows;
    ASSERT_TRUE(eventually([&] { return (windows = visibleWindowsOf(live.pid())).size() == 1; }, 10s))
        << windows.size() << " windows";
    const std::string strip = windows[0];
    ASSERT_TRUE(xdotoolLines({"mousemove", "--sync", "--window", strip, "13", "11", "click", "1"}).empty());
    std::string menu;
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto& window : visibleWindowsOf(live.pid()))
                if (window != strip) menu = window;
            return !menu.empty();
        },
        10s))
        << "the click opens the status menu";
    auto [width, height] = windowSize(menu);
    // Every row is at least a line of text high.
    EXPECT_GE(height, int(headlessRows.size()) * 8) << width << "x" << height;
    EXPECT_GT(width, 100);

    // The last row, just above the menu's bottom edge, is "Quit Tamberlyn".
    clickWindowAt(menu, width / 2, height - 13);
    EXPECT_EQ(live.waitFor(20s), 0) << "Quit ends the application";
}

} // namespace
