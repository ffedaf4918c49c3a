// The build's application in its command mode for a secure setting, against the real helper
// installed in a test root but not running: nothing but the application starts it.
#include "tests/support/app/AppRootSupport.hpp"
#include "platform/launch/ServiceManagement.hpp"

using namespace approot;

namespace {

TEST(CommandModeRoot, ChangingASecureSettingStartsTheIdleHelperForItsAuthorization)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    AppRoot root;
    // Installed as the application installs it, then ended: installed, not running.
    root.installHelperOf("809");
    for (pid_t pid : runningHelpers(root)) ::kill(pid, SIGKILL);
    for (int i = 0; i < 100 && !runningHelpers(root).empty(); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(runningHelpers(root).empty());
    ASSERT_FALSE(platform::socketIsListening(root.socketPath()));

    const fs::path bundle = root.bundle("app", "809");
    auto environment = root.environment();
    // polkit's place in a root without a system bus: every right is granted.
    environment["TAMBERLYN_TEST_GRANT_RIGHTS"] = "1";
    Child mode({(bundle / "Contents/MacOS/Tamberlyn").string(), "-setSecureGlobalSetting", "YES", "-setting",
                "AllowOpenVPNScripts", "-value", "YES"},
               environment);
    std::vector<std::string> lines;
    while (auto line = mode.readLine(30s)) lines.push_back(*line);
    EXPECT_EQ(mode.waitFor(10s), 0) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines, std::vector<std::string>{"The setting was changed successfully"});
    EXPECT_FALSE(runningHelpers(root).empty()) << "the helper runs after";
    EXPECT_TRUE(platform::socketIsListening(root.socketPath()));
}

} // namespace
