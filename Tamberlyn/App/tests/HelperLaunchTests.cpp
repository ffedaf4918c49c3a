// The launch's connection to the helper and its tools update, against fake helpers.
#include "tests/support/app/FakeShellServices.hpp"
#include "tests/support/app/ShellTestSupport.hpp"

#include "Tamberlyn/App/TamberlynAppDelegate.hpp"

#include <sys/stat.h>
#include <unistd.h>

using namespace shelltest;
using namespace std::chrono_literals;
using platform::PropertyList;
using tamberlyn::ScopedAppDelegate;
using tamberlyn::TamberlynAppDelegate;
using tamberlyn::testing::FakeHelper;

// The fake services hand out a new channel per attempt and record sleeps, alerts and exits instead
// of performing them, so the twelve-attempt case runs without real waiting and the test survives
// the "termination".
TEST(ConnectToHelper, AttemptsUntilTheHelperAnswersOrGivesUpAfterTwelve)
{
    struct Case {
        const char* name;
        int answeringAttempt;  // 0-based; -1 never
        int channels;
        bool connected;
    };
    for (const auto& c : {Case{"answers on the third attempt", 2, 3, true}, Case{"never answers", -1, 12, false}}) {
        FakeShellServices fake;
        // n is the attempt's 0-based number. A helper given no answer to "ping" stands for one
        // that does not respond, so with answeringAttempt 2 the first two channels fail and the
        // third connects; -1 matches no attempt.
        fake.channel = [&](int n) {
            auto helper = FakeHelper::make();
            if (n == c.answeringAttempt) helper->answer("ping", FakeHelper::reply(FakeHelper::ok()));
            return helper;
        };
        auto delegate = std::make_shared<TamberlynAppDelegate>(fake.services);
        ScopedAppDelegate installed(delegate);
        EXPECT_EQ(delegate->connectToHelper(), c.connected) << c.name;

        // An assertion rather than an expectation, because the loop and the back() below rely on
        // the channels being there.
        ASSERT_EQ(fake.channels.size(), std::size_t(c.channels)) << c.name;
        // The job is started once, however many attempts follow.
        EXPECT_EQ(fake.startedJobs, std::vector<std::string>{"com.corvantis.TamberlynHelper"}) << c.name;
        for (std::size_t i = 0; i < fake.channels.size(); ++i) {
            EXPECT_EQ(fake.serviceNames[i], "com.corvantis.TamberlynHelper");
            EXPECT_TRUE(fake.validated[i]) << "the helper's signature is checked";
            const bool last = i + 1 == fake.channels.size();
            // Channels given up must be closed. With an answer on the third attempt, channels 0
            // and 1 are disconnected and 2 stays open; with no answer, all twelve are
            // disconnected.
            EXPECT_EQ(fake.channels[i]->isDisconnected(), !(c.connected && last)) << c.name << " channel " << i;
        }
        // A pause follows each failed attempt, the last one included: two failures give two pauses
        // of 500 ms, twelve failures give twelve.
        EXPECT_EQ(fake.sleeps, std::vector<std::chrono::nanoseconds>(c.connected ? 2 : 12, 500ms)) << c.name;
        // The context holds the latest channel even after giving up, when that channel is already
        // disconnected. A non-null channel is therefore no proof of a connection.
        EXPECT_EQ(delegate->context()->tamberlynIPC, fake.channels.back()) << c.name;
        if (c.connected) {
            EXPECT_NE(delegate->context()->tamberlynIPC->delegate(), nullptr) << "a lost helper reaches the application";
            EXPECT_TRUE(fake.alerts.empty());
            EXPECT_TRUE(fake.exits.empty());
        } else {
            ASSERT_EQ(fake.alerts.size(), 1u);
            EXPECT_EQ(fake.alerts[0].title, "Tamberlyn Helper Connection Failed");
            EXPECT_EQ(fake.alerts[0].message,
                      "Tamberlyn was unable to connect to its helper tool and must now quit. Please ensure that "
                      "Tamberlyn has been correctly installed and isn't being blocked by any network security "
                      "software, and then reopen Tamberlyn to try again.");
            EXPECT_EQ(fake.alerts[0].buttons, std::vector<std::string>{"Quit"});
            EXPECT_EQ(fake.exits, std::vector<int>{0}) << "termination follows the alert";
        }
    }
}

// installHelperTools returns false just for an ERROR status that comes with output. An ERROR
// without output, or no reply at all, shows no alert and lets the launch go on.
TEST(InstallHelperTools, OnlyAnErrorWithItsOutputEndsTheApplication)
{
    struct Case {
        const char* name;
        std::optional<corvantis::IPCDictionary> reply;
        bool terminates;
    };
    const Case cases[] = {
        {"error with output", corvantis::IPCDictionary{{"status", PropertyList("ERROR")}, {"output", PropertyList("boom")}}, true},
        {"error without output", corvantis::IPCDictionary{{"status", PropertyList("ERROR")}}, false},
        {"installed", corvantis::IPCDictionary{{"status", PropertyList("OK")}, {"output", PropertyList("")}}, false},
        {"no reply", std::nullopt, false},
    };
    for (const auto& c : cases) {
        FakeShellServices fake;
        auto delegate = std::make_shared<TamberlynAppDelegate>(fake.services);
        ScopedAppDelegate installed(delegate);
        auto helper = FakeHelper::make();
        helper->answer("installHelperTools", c.reply ? FakeHelper::reply(*c.reply) : FakeHelper::noReply());
        // The channel is set directly instead of through connectToHelper, so no "ping" is sent and
        // the count of one sent command below holds.
        delegate->context()->tamberlynIPC = helper;
        EXPECT_EQ(delegate->installHelperTools(), !c.terminates) << c.name;

        const auto sent = helper->sent();
        ASSERT_EQ(sent.size(), 1u) << c.name;
        EXPECT_EQ(sent[0].command, "installHelperTools");
        EXPECT_TRUE(sent[0].wait);
        EXPECT_EQ(sent[0].timeout, 0) << "no time limit";
        EXPECT_EQ(sent[0].content.count("appBundlePath"), 1u);
        EXPECT_EQ(fake.exits.size(), c.terminates ? 1u : 0u) << c.name;
        ASSERT_EQ(fake.alerts.size(), c.terminates ? 1u : 0u) << c.name;
        if (c.terminates) {
            EXPECT_EQ(fake.alerts[0].title, "Helper Tools Installation Failed");
            // The helper's own output is appended to the fixed text after a blank line and "Error:
            // ", so "boom" must close the message.
            EXPECT_TRUE(fake.alerts[0].message.ends_with("try again.\n\nError: boom")) << fake.alerts[0].message;
            EXPECT_EQ(fake.alerts[0].buttons, std::vector<std::string>{"Quit"});
        }
    }

    // This delegate gets no channel. The call must cope with that and report success rather than
    // fail the launch.
    FakeShellServices fake;
    auto delegate = std::make_shared<TamberlynAppDelegate>(fake.services);
    EXPECT_TRUE(delegate->installHelperTools()) << "without a channel nothing is sent";
}

namespace {

// A tools folder in a test root, root's and intact when the test runs as root, and a main
// bundle with its own tools list.
class ToolsRoot {
public:
    ToolsRoot()
    {
        // Points the system tools folder into the test root, so the checks and the chmod calls do
        // not touch installed tools.
        root.setEnvironment("TAMBERLYN_SYSTEM_DIR", (root.path() / "system").string());
        fs::create_directories(root.path() / "system");
        ::chmod((root.path() / "system").c_str(), 0755);
        // The modes are set explicitly because a file made by ofstream has no execute bits and its
        // other bits depend on the umask.
        for (const char* tool : {"tamberlyn_openvpn", "tamberlyn_openvpn_aws"}) {
            std::ofstream(root.path() / "system" / tool) << "#!/bin/sh\n";
            ::chmod((root.path() / "system" / tool).c_str(), 0755);
        }
        const fs::path contents = root.path() / "Tamberlyn.app/Contents";
        writeInfo(contents / "Info.plist", {{"CFBundleIdentifier", PropertyList("com.tamberlynvpn.Tamberlyn")}});
        platform::Bundle::setMain(contents / "Resources", contents / "Info.plist");
    }
    // Writes the installed list to the system folder and the shipped one to the main bundle's
    // resources. An absent value does not leave the key out: it writes Version as the string "2",
    // to test a value of the wrong type.
    void setVersions(std::optional<std::int64_t> installed, std::optional<std::int64_t> shipped)
    {
        auto list = [](std::optional<std::int64_t> version) {
            return version ? PropertyList::Dictionary{{"Version", PropertyList(*version)}}
                           : PropertyList::Dictionary{{"Version", PropertyList("2")}};
        };
        writeInfo(root.path() / "system/TamberlynTools.plist", list(installed));
        ::chmod((root.path() / "system/TamberlynTools.plist").c_str(), 0644);
        writeInfo(root.path() / "Tamberlyn.app/Contents/Resources/TamberlynTools.plist", list(shipped));
    }
    TemporaryRoot root;
    MainBundleGuard guard;
};

} // namespace

// Any difference in version reinstalls, even a shipped version older than the installed one (3
// against 2). If either version is not an integer, no comparison is possible and intact tools stay
// as they are.
TEST(UpdateHelperTools, ReinstallsWhenTheToolsAreBrokenOrOfAnotherVersion)
{
    // The files belong to whoever runs the test, so for another user the tools would count as
    // broken and the cases that expect no reinstall would fail.
    if (::geteuid() != 0) GTEST_SKIP() << "intact tools are root's";
    struct Case {
        const char* name;
        std::optional<std::int64_t> installed, shipped;
        bool breakTool;
        bool reinstalls;
    };
    const Case cases[] = {
        {"installed 3, shipped 2", 3, 2, false, true},
        {"installed 11, shipped 12", 11, 12, false, true},
        {"equal", 7, 7, false, false},
        {"installed list without an integer version", std::nullopt, 2, false, false},
        {"shipped list without an integer version", 2, std::nullopt, false, false},
        {"a tool with changed permissions, versions equal", 7, 7, true, true},
    };
    for (const auto& c : cases) {
        ToolsRoot tools;
        tools.setVersions(c.installed, c.shipped);
        // 0775 adds write permission for the group to a tool made with 0755, enough for it to
        // count as changed while the versions stay equal at 7.
        if (c.breakTool) ::chmod((tools.root.path() / "system/tamberlyn_openvpn").c_str(), 0775);
        FakeShellServices fake;
        auto delegate = std::make_shared<TamberlynAppDelegate>(fake.services);
        ScopedAppDelegate installed(delegate);
        auto helper = FakeHelper::make();
        helper->answer("installHelperTools", FakeHelper::reply(FakeHelper::ok()));
        delegate->context()->tamberlynIPC = helper;
        testing::internal::CaptureStdout();
        EXPECT_TRUE(delegate->updateHelperTools()) << c.name;
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(helper->commands(), c.reinstalls ? std::vector<std::string>{"installHelperTools"}
                                                   : std::vector<std::string>{})
            << c.name;
        // The line is printed on the version path alone. With 11 against 12 it appears; with the
        // changed tool at 7 and 7 the install command is sent but the line is absent, which shows
        // which check led to the reinstall.
        EXPECT_EQ(printed.find("Updating helper tools") != std::string::npos, c.reinstalls && !c.breakTool) << c.name;
    }
}

// The versions are equal, so a comparison alone would send nothing; the missing tool must be
// enough. No reply is set up for the helper, and the update must still return true.
TEST(UpdateHelperTools, MissingToolsAreInstalledWithoutComparingVersions)
{
    ToolsRoot tools;
    tools.setVersions(7, 7);
    fs::remove(tools.root.path() / "system/tamberlyn_openvpn_aws");
    FakeShellServices fake;
    auto delegate = std::make_shared<TamberlynAppDelegate>(fake.services);
    auto helper = FakeHelper::make();
    delegate->context()->tamberlynIPC = helper;
    EXPECT_TRUE(delegate->updateHelperTools());
    EXPECT_EQ(helper->commands(), std::vector<std::string>{"installHelperTools"});
}
