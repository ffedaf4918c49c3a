// The launch's helper check: each status of the installed helper leads to its action.
#include "Tamberlyn/App/TamberlynAppDelegate.hpp"
#include "tests/support/app/HelperRootTestSupport.hpp"

using namespace shelltest;
using tamberlyn::ScopedAppDelegate;
using tamberlyn::TamberlynAppDelegate;

// Each case builds a fresh helper root, brings the installed helper into one state, scripts the
// user's alert answer and runs checkHelperInstallation() on a delegate with fake services. The
// return value says whether the launch goes on; where it does not, one exit with status 0 must be
// recorded. The last alert, its buttons and the printed text are then compared, and no channel to
// a helper may have been opened.
TEST(CheckHelperInstallation, EachStatusLeadsToItsAction)
{
    struct Case {
        const char* name;
        bool installed;
        bool masked;
        // Index of the button pressed: with the buttons "Install" and "Quit", 1 is Quit.
        int answer;
        const char* title;
        std::vector<std::string> buttons;
        bool goesOn;
        const char* printed;
    };
    const Case cases[] = {
        {"up to date", true, false, 0, nullptr, {}, true, ""},
        {"missing helper, the user quits", false, false, 1, "Tamberlyn Helper Tool Installation", {"Install", "Quit"}, false,
         ""},
        {"missing helper, installation refused", false, false, 0, "Tamberlyn Helper Tool Installation Failed",
         {"Quit"}, false, "AuthorizationCopyRights() error for "},
        {"disabled, settings chosen", true, true, 0, "Error: Tamberlyn Helper Tool Disabled",
         {"Open System Settings", "Quit", "Help"}, false, "systemctl enable --now com.corvantis.TamberlynHelper.socket"},
        {"disabled, quit", true, true, 1, "Error: Tamberlyn Helper Tool Disabled", {"Open System Settings", "Quit", "Help"},
         false, ""},
    };
    for (const auto& c : cases) {
        HelperRoot root;
        root.sign(root.packaged(), "809");
        if (c.installed) {
            root.sign(root.installed(), "809");
            root.writeUnits(root.installed().string());
            if (c.masked) root.maskSocket();
        }
        // Refuses authorization, so choosing Install ends in the failure alert, which is then the
        // last one recorded.
        ScopedAuthority refusing(std::make_shared<ScriptedAuthority>(false));
        FakeShellServices fake;
        fake.alertAnswer = c.answer;
        auto delegate = std::make_shared<TamberlynAppDelegate>(fake.services);
        ScopedAppDelegate installed(delegate);
        testing::internal::CaptureStdout();
        EXPECT_EQ(delegate->checkHelperInstallation(), c.goesOn) << c.name;
        const std::string printed = testing::internal::GetCapturedStdout();
        // An empty expected text is found at position 0, so those cases put no demand on the
        // output.
        EXPECT_NE(printed.find(c.printed), std::string::npos) << c.name << ": " << printed;
        EXPECT_EQ(fake.exits, c.goesOn ? std::vector<int>{} : std::vector<int>{0}) << c.name;
        ASSERT_EQ(fake.alerts.empty(), c.title == nullptr) << c.name;
        if (c.title) {
            EXPECT_EQ(fake.alerts.back().title, c.title) << c.name;
            EXPECT_EQ(fake.alerts.back().buttons, c.buttons) << c.name;
        }
        EXPECT_TRUE(fake.channels.empty()) << c.name << ": nothing was asked of a helper";
    }
}
