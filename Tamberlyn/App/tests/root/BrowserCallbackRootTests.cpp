// The browser login's callback link from the desktop: xdg-open runs the handler entry made for
// the build's application, and the start it makes hands the link to the running application
// on the headless host in a test root.
#include "tests/support/app/AppRootSupport.hpp"
#include "platform/web/BrowserAuthenticationSession.hpp"
#include "tests/support/DesktopTree.hpp"

using namespace approot;

namespace {

using Entry = platform::BrowserAuthenticationSession::HandlerEntry;

class BrowserCallbackRoot : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        root.installHelperOf("809");
        bundle = root.bundle("app", "809");
    }
    AppRoot root;
    fs::path bundle;
};

// Lines of the application until one equals `wanted`; false when the time is up first.
bool sawLine(Child& app, const std::string& wanted, std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto line = app.readLine(std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()));
        if (!line) return false;
        if (*line == wanted) return true;
    }
    return false;
}

TEST_F(BrowserCallbackRoot, XdgOpenOfTheCallbackLinkReachesTheRunningApplicationUnlessAnotherProgramHandlesIt)
{
    platform::webtest::DesktopTree desktop;
    auto environment = root.appEnvironment();
    for (const auto& [name, value] : desktop.environment()) environment[name] = value;
    // xdg-open's generic way wants a display named; nothing here opens it.
    environment["DISPLAY"] = ":99";
    const fs::path program = bundle / "Contents/MacOS/Tamberlyn";
    Child app({program.string()}, environment);
    ASSERT_TRUE(root.rowsOnceLaunched());

    ASSERT_EQ(platform::BrowserAuthenticationSession::installHandlerEntry("openvpn", program), Entry::installed);
    {
        Child open({"/usr/bin/xdg-open", "openvpn://done"}, environment);
        EXPECT_EQ(open.waitFor(20s), 0);
    }
    EXPECT_TRUE(sawLine(app, "Link received: openvpn://done", 20s));

    // Another program made the handler stays it, and its links go there.
    const fs::path other = desktop.recorder("other-vpn");
    ASSERT_TRUE(desktop.makeDefault("other-vpn.desktop", other, "x-scheme-handler/openvpn"));
    EXPECT_EQ(platform::BrowserAuthenticationSession::installHandlerEntry("openvpn", program), Entry::leftAlone);
    {
        Child open({"/usr/bin/xdg-open", "openvpn://elsewhere"}, environment);
        EXPECT_EQ(open.waitFor(20s), 0);
    }
    EXPECT_EQ(desktop.log(other), "openvpn://elsewhere\n--\n");
    EXPECT_FALSE(sawLine(app, "Link received: openvpn://elsewhere", 1s));

    EXPECT_EQ(root.control("choose Quit Tamberlyn"), std::optional(std::vector<std::string>{"OK"}));
    EXPECT_EQ(app.waitFor(20s), 0);
}

} // namespace
