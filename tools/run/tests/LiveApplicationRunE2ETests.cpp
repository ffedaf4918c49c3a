// The main job on the live GTK host: tamberlyn-run itself, given a private Xvfb as its display,
// connects through the status item's menu on screen (clicks by xdotool), pictures the menu and
// the details window from the screen, disconnects, quits and leaves nothing. And the displays
// the lab's network namespace cannot reach send the run to the headless host with the reason.
#include "tools/run/ApplicationRun.hpp"

#include "CorvantisCore/Core/Platform.hpp"
#include "tests/support/LiveHostFixture.hpp"

#include <gtest/gtest.h>

#include <fstream>

// Fontconfig keeps its caches for the life of the process; sanitizer builds would report them.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

namespace fs = std::filesystem;
using platform::testing::LiveHostTest;

TEST(FindLiveDisplay, DisplaysOutOfTheNamespacesReachGoHeadlessWithTheReason)
{
    struct Case {
        std::map<std::string, std::string> environment;
        std::string reason;
    };
    const std::vector<Case> cases{
        {{}, "no display is set"},
        {{{"WAYLAND_DISPLAY", "wayland-0"}}, "WAYLAND_DISPLAY comes without DISPLAY"},
        {{{"DISPLAY", "localhost:10.0"}}, "no local X server's socket"},
        {{{"DISPLAY", "192.168.1.4:0"}}, "no local X server's socket"},
        {{{"DISPLAY", ":x"}}, "no local X server's socket"},
        // No such server: at most an abstract socket, which a network namespace of its own cannot see.
        {{{"DISPLAY", ":987"}}, "no socket at /tmp/.X11-unix/X987"},
        {{{"DISPLAY", "unix:987.0"}}, "no socket at /tmp/.X11-unix/X987"},
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_FALSE(tamberlynrun::findLiveDisplay(c.environment, std::nullopt, why));
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }
}

TEST_F(LiveHostTest, TheMainJobRunsOnTheLiveHostThroughItsWindowsAndLeavesNothing)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (namespaces and a TUN device)";
    for (const char* tool : {"xdotool", "import"})
        if (platform::testing::findProgram(tool).empty()) GTEST_SKIP() << tool << " is not installed";

    // The session bus of the fixture's process is none, so the status item takes a strip of its own.
    const fs::path out = fs::temp_directory_path() / ("tamberlyn-live-run-" + std::to_string(::getpid()));
    struct Removed {
        fs::path path;
        ~Removed()
        {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } removed{out};
    // The server takes any client; the cookie file only has to reach the application's copy.
    fs::create_directories(out);
    const fs::path cookie = out / "xauthority";
    std::ofstream(cookie, std::ios::binary) << std::string("\x01\x00\x00\x04test\x00\x01" "0", 11);
    auto environment = std::map<std::string, std::string>{{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
                                                          {"DISPLAY", std::getenv("DISPLAY")},
                                                          {"XAUTHORITY", cookie.string()}};
    auto result = corvantis::Platform::runProcess(TAMBERLYN_RUN_PROGRAM, std::vector<std::string>{"--out", out.string()},
                                                  std::nullopt, environment, 100, true);
    std::string printed;
    for (const auto& line : result.output.value_or(std::vector<std::string>{})) printed += line + "\n";
    EXPECT_EQ(result.status, 0) << printed;
    EXPECT_NE(printed.find("On the live GTK3 host, display " + std::string(std::getenv("DISPLAY"))), std::string::npos)
        << printed;
    EXPECT_EQ(printed.find("The live host is not used"), std::string::npos) << printed;
    EXPECT_NE(printed.find("Connected."), std::string::npos) << printed;
    EXPECT_NE(printed.find("Initialization Sequence Completed"), std::string::npos) << printed;
    EXPECT_NE(printed.find("Done: nothing it made is left."), std::string::npos) << printed;
    // The pictures are taken from the screen: the menu's and the details window's sizes.
    for (const char* picture : {"status-menu.png", "details-window.png"}) {
        const fs::path path = out / picture;
        const auto size = tamberlynrun::pngSize(path);
        ASSERT_TRUE(size) << picture << "\n" << printed;
        EXPECT_GT(size->first, 100u) << picture;
        EXPECT_GT(size->second, 50u) << picture;
    }
}

// A library taller than the screen on the live host: the run wheels the menu on screen to its
// last row, and a click there quits.
TEST_F(LiveHostTest, WithFiveHundredConnectionsTheMenuOnScreenScrollsToQuitAndQuits)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (namespaces and a TUN device)";
    if (platform::testing::findProgram("xdotool").empty()) GTEST_SKIP() << "xdotool is not installed";
    std::string why;
    auto live = tamberlynrun::findLiveDisplay({{"DISPLAY", std::getenv("DISPLAY")}}, std::nullopt, why);
    ASSERT_TRUE(live) << why;
    std::vector<std::string> leftovers;
    {
        // The X server's sockets stay in sight in the private /tmp.
        helperroot::PrivateEtc etc({live->socketFolder});
        ASSERT_TRUE(etc.error().empty()) << etc.error();
        tamberlynrun::ApplicationRun run(
            {.labName = "tmb-" + std::to_string(::getpid()) + "-lmany", .live = live, .spareConnections = 499});
        ASSERT_TRUE(run.start()) << run.error();
        ASSERT_TRUE(run.click("Quit Tamberlyn"));
        // Five hundred rows take a while to come down on a busy machine.
        EXPECT_EQ(run.waitForApplication(std::chrono::seconds(60)), 0);
        EXPECT_TRUE(run.endHelper());
        run.finish();
        leftovers = run.leftovers();
    }
    EXPECT_TRUE(leftovers.empty()) << ::testing::PrintToString(leftovers);
}

} // namespace
