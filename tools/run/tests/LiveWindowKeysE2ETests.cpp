// Escape and Control+W on the live GTK host under a private Xvfb close the settings and the
// details windows: each opened from the status item's menu on screen, the key typed by xdotool
// with the pointer over the window, and the window gone from the application's list.
#include "tools/run/ApplicationRun.hpp"

#include "tests/support/LiveHostFixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace std::chrono_literals;
using platform::testing::LiveHostTest;
using platform::testing::xdotoolLines;
using tamberlynrun::ApplicationRun;

std::string windowNamed(pid_t pid, const std::string& title)
{
    for (int i = 0; i < 100; ++i) {
        for (const auto& window : platform::testing::visibleWindowsOf(pid))
            if (xdotoolLines({"getwindowname", window}) == std::vector<std::string>{title}) return window;
        std::this_thread::sleep_for(100ms);
    }
    return {};
}

bool shows(const std::optional<std::vector<std::string>>& titles, const std::string& title)
{
    return titles && std::find(titles->begin(), titles->end(), title) != titles->end();
}

TEST_F(LiveHostTest, EscapeAndControlWCloseTheSettingsAndDetailsWindowsOnScreen)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (namespaces and a TUN device)";
    if (platform::testing::findProgram("xdotool").empty()) GTEST_SKIP() << "xdotool is not installed";
    std::string why;
    auto live = tamberlynrun::findLiveDisplay({{"DISPLAY", std::getenv("DISPLAY")}}, std::nullopt, why);
    ASSERT_TRUE(live) << why;
    std::vector<std::string> leftovers;
    {
        helperroot::PrivateEtc etc({live->socketFolder});
        ASSERT_TRUE(etc.error().empty()) << etc.error();
        ApplicationRun run({.labName = "tmb-" + std::to_string(::getpid()) + "-lkeys", .live = live});
        ASSERT_TRUE(run.start()) << run.error();
        const std::vector<std::pair<std::string, std::string>> windows{{"Settings…", "Settings"},
                                                                       {"Details…", "Tamberlyn Details"}};
        for (const auto& [row, title] : windows) {
            for (const char* key : {"Escape", "ctrl+w"}) {
                SCOPED_TRACE(title + ", " + key);
                ASSERT_TRUE(run.click(row));
                const std::string window = windowNamed(run.application().pid(), title);
                ASSERT_FALSE(window.empty()) << "the window is on screen";
                ASSERT_TRUE(shows(run.waitForReply("windows", [&](const auto& t) { return shows(t, title); }, 10s), title));
                // The pointer over the window's bottom-left corner, away from its controls.
                const auto [width, height] = platform::testing::windowSize(window);
                ASSERT_GT(height, 10);
                platform::testing::clickWindowAt(window, 4, height - 4);
                xdotoolLines({"key", key});
                const auto after = run.waitForReply("windows", [&](const auto& t) { return !shows(t, title); }, 10s);
                EXPECT_TRUE(after && !shows(after, title)) << ::testing::PrintToString(after);
            }
        }
        run.finish();
        leftovers = run.leftovers();
    }
    EXPECT_TRUE(leftovers.empty()) << ::testing::PrintToString(leftovers);
}

} // namespace
