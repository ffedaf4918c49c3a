// The entry point's command modes against fake helpers, in a temporary tree.
#include "tests/support/app/FakeShellServices.hpp"
#include "tests/support/app/ShellTestSupport.hpp"

#include "Tamberlyn/Shell/ApplicationContext.hpp"
#include "Tamberlyn/Shell/CommandModes.hpp"
#include "platform/foundation/UserDefaults.hpp"

#include <sys/wait.h>
#include <unistd.h>

using namespace shelltest;
using namespace std::chrono_literals;
using platform::PropertyList;
using tamberlyn::runCommandMode;
using tamberlyn::ScopedApplicationContext;
using tamberlyn::ApplicationContext;
using tamberlyn::testing::FakeHelper;

namespace {

// The program's name goes in front, as in a real argument list, so the words that follow are read
// as "-name value" pairs, just as they are when the application is launched.
PropertyList::Dictionary arguments(const std::vector<std::string>& words)
{
    std::vector<std::string> argv{"Tamberlyn"};
    argv.insert(argv.end(), words.begin(), words.end());
    return platform::UserDefaults::argumentDomain(argv);
}

// A temporary folder, an application bundle without a helper entry (so that installing does
// nothing) and fake services.
class ModeRoot {
public:
    ModeRoot()
    {
        // TMPDIR is pointed into the tree, so the update copies made below "tmp" lie in what the
        // modes take for the temporary folder, and nothing outside the tree can be deleted.
        root.setEnvironment("TMPDIR", (root.path() / "tmp").string());
        root.setEnvironment("TAMBERLYN_RUN_DIR", (root.path() / "run").string());
        fs::create_directories(root.path() / "tmp");
        const fs::path contents = root.path() / "Tamberlyn.app/Contents";
        writeInfo(contents / "Info.plist", {{"CFBundleIdentifier", PropertyList("com.tamberlynvpn.Tamberlyn")}});
        platform::Bundle::setMain(contents / "Resources", contents / "Info.plist");
    }
    // A bundle copy as the helper's update makes it: <tmp>/update.XXXXXX/Tamberlyn.app.
    fs::path bundleCopy(const fs::path& holder) const
    {
        // The caller picks the holder, because where it lies decides whether the automatic mode
        // runs and what it removes. The bundle holds a file, so removing it takes a recursive
        // delete.
        const fs::path bundle = holder / "Tamberlyn.app";
        fs::create_directories(bundle / "Contents/MacOS");
        std::ofstream(bundle / "Contents/MacOS/Tamberlyn") << "copy";
        return bundle;
    }

    // Members are built in this order before the constructor's body runs, so the guard exists
    // before the main bundle is changed. They are destroyed in reverse, and the tree goes last.
    TemporaryRoot root;
    MainBundleGuard guard;
    FakeShellServices fake;
};

// Gives the number of a process that is certainly over. waitpid() is essential: until the child is
// collected it remains as a zombie, and its number would still look alive. The child leaves
// through _exit() so that it does not run the exit handlers or flush the output buffers copied
// from the test.
pid_t endedProcess()
{
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

} // namespace

// No value means that no mode applies and the application should start normally. Each list lacks
// something a mode needs: a YES, a usable process number, a setting or a value. Such a request
// must be passed over without output, without contacting a helper and without touching the bundle.
TEST(CommandModes, WithoutAModeTheApplicationStarts)
{
    ModeRoot mode;
    ScopedApplicationContext installed(std::make_shared<ApplicationContext>(mode.fake.services));
    // The copy lies where the automatic mode accepts it, so only the arguments can be what holds
    // the mode back. 2147483648, for instance, is one more than a signed 32-bit process number can
    // hold, and 0 and -4 do not name a single process.
    const fs::path copy = mode.bundleCopy(mode.root.path() / "tmp/update.abc123");
    for (const auto& words : std::vector<std::vector<std::string>>{
             {},
             {"-installHelperTool", "NO"},
             {"-automaticInstallHelperTool", "YES"},
             {"-automaticInstallHelperTool", "YES", "-helperPid", "0"},
             {"-automaticInstallHelperTool", "YES", "-helperPid", "-4"},
             {"-automaticInstallHelperTool", "YES", "-helperPid", "2147483648"},
             {"-setSecureGlobalSetting", "YES", "-setting", "AllowUnsafeCommands"},
             {"-setSecureGlobalSetting", "YES", "-value", "YES"},
         }) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(runCommandMode(arguments(words), copy), std::nullopt) << ::testing::PrintToString(words);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
    EXPECT_TRUE(fs::exists(copy)) << "no mode deleted the bundle";
    EXPECT_TRUE(mode.fake.channels.empty());
}

// Both requests are complete, so the result shows which is looked at first. The bundle has no
// helper entry and nothing gets installed, yet the mode still exits with 0: the exit status does
// not tell whether a helper was installed.
TEST(CommandModes, InstallModeExitsZeroAndWinsOverTheSettingMode)
{
    ModeRoot mode;
    ScopedApplicationContext installed(std::make_shared<ApplicationContext>(mode.fake.services));
    testing::internal::CaptureStdout();
    EXPECT_EQ(runCommandMode(arguments({"-installHelperTool", "YES", "-setSecureGlobalSetting", "YES", "-setting",
                                        "AllowUnsafeCommands", "-value", "YES"}),
                             mode.root.path() / "Tamberlyn.app"),
              0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Installing Helper Tool\n");
    EXPECT_TRUE(mode.fake.channels.empty()) << "no setting was sent";
}

// The mode waits for the given process to end, deletes the bundle copy and installs. The holder
// folder is deleted too, but only if it lies directly in the temporary folder. A bundle outside
// that folder is not accepted at all: the mode does not run and the bundle stays.
TEST(CommandModes, AutomaticInstallWaitsForTheOldHelperAndRemovesOnlyItsTemporaryCopy)
{
    struct Case {
        const char* name;
        pid_t helperPid;
        const char* holder;  // below the root
        bool runs;
        std::size_t sleeps;
        bool holderRemoved;
    };
    // The test's own process serves as the helper that never ends. It uses up ten waits of one
    // second, after which the mode goes on regardless. In the third row the copy is removed but
    // its holder, one level too deep, is left alone.
    const Case cases[] = {
        {"helper already ended", endedProcess(), "tmp/update.abc123", true, 0, true},
        {"helper never ends", ::getpid(), "tmp/update.abc123", true, 10, true},
        {"holder not directly in the temporary folder", endedProcess(), "tmp/a/update.x", true, 0, false},
        {"bundle outside the temporary folder", endedProcess(), "elsewhere", false, 0, false},
    };
    for (const auto& c : cases) {
        ModeRoot mode;
        ScopedApplicationContext installed(std::make_shared<ApplicationContext>(mode.fake.services));
        const fs::path copy = mode.bundleCopy(mode.root.path() / c.holder);
        testing::internal::CaptureStdout();
        const auto status =
            runCommandMode(arguments({"-automaticInstallHelperTool", "YES", "-helperPid", std::to_string(c.helperPid)}), copy);
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(status, c.runs ? std::optional<int>(0) : std::nullopt) << c.name;
        EXPECT_EQ(printed, c.runs ? "Installing Helper Tool\n" : "") << c.name;
        // The copy is gone exactly when the mode ran, whereas the holder below also depends on
        // where it lies. The two are checked apart because the third row removes one and keeps the
        // other.
        EXPECT_EQ(fs::exists(copy), !c.runs) << c.name;
        EXPECT_EQ(fs::exists(copy.parent_path()), !c.holderRemoved) << c.name;
        EXPECT_EQ(mode.fake.sleeps, std::vector<std::chrono::nanoseconds>(c.sleeps, 1s)) << c.name;
    }
}

// The word given for the value is turned into the number 1 or 0 before it is sent. Success is a
// reply whose status is the text "OK"; a refusal, another type, no reply and no connection all
// exit with 1 and print the same failure line.
TEST(CommandModes, SettingModeSendsTheValueAndReportsTheHelpersAnswer)
{
    struct Case {
        const char* name;
        const char* value;
        bool established;
        std::optional<corvantis::IPCDictionary> reply;
        // The number expected in the request, or -1 if no request may be sent because the ping
        // went unanswered.
        std::int64_t sent;
        int status;
    };
    const corvantis::IPCDictionary ok{{"status", PropertyList("OK")}};
    // YES and 1 both go out as 1, NO and 0 both as 0. The row with a numeric status makes sure
    // that a 0, often a sign of success, is not taken for "OK".
    const Case cases[] = {
        {"YES, accepted", "YES", true, ok, 1, 0},
        {"1, accepted", "1", true, ok, 1, 0},
        {"NO, accepted", "NO", true, ok, 0, 0},
        {"0, accepted", "0", true, ok, 0, 0},
        {"refused", "YES", true, corvantis::IPCDictionary{{"status", PropertyList("AUTHFAIL")}}, 1, 1},
        {"status not a string", "YES", true, corvantis::IPCDictionary{{"status", PropertyList(std::int64_t{0})}}, 1, 1},
        {"no reply", "YES", true, std::nullopt, 1, 1},
        {"helper not reachable", "YES", false, std::nullopt, -1, 1},
    };
    for (const auto& c : cases) {
        ModeRoot mode;
        mode.fake.channel = [&](int) {
            auto helper = FakeHelper::make();
            if (c.established) helper->answer("ping", FakeHelper::reply(FakeHelper::ok()));
            // The setting is scripted in the unreachable row too, so what keeps it from being sent
            // there is the unanswered ping.
            helper->answer("setSecureGlobalSetting", c.reply ? FakeHelper::reply(*c.reply) : FakeHelper::noReply());
            return helper;
        };
        ScopedApplicationContext installed(std::make_shared<ApplicationContext>(mode.fake.services));
        testing::internal::CaptureStdout();
        const auto status = runCommandMode(
            arguments({"-setSecureGlobalSetting", "YES", "-setting", "AllowOpenVPNScripts", "-value", c.value}),
            mode.root.path() / "Tamberlyn.app");
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_EQ(printed, c.status == 0 ? "The setting was changed successfully\n" : "Changing the setting failed\n")
            << c.name;
        // The lines below read element 0 of several lists, so the test has to stop here if no
        // channel was opened. More than one would mean that the request was tried again.
        ASSERT_EQ(mode.fake.channels.size(), 1u);
        EXPECT_EQ(mode.fake.serviceNames[0], "com.corvantis.TamberlynHelper");
        EXPECT_TRUE(mode.fake.validated[0]);
        const auto sent = mode.fake.channels[0]->sent();
        // With no connection the ping is the only command, and there is no second message to
        // examine.
        if (c.sent < 0) {
            EXPECT_EQ(mode.fake.channels[0]->commands(), std::vector<std::string>{"ping"}) << c.name;
            continue;
        }
        ASSERT_EQ(sent.size(), 2u) << c.name;
        EXPECT_EQ(sent[1].command, "setSecureGlobalSetting");
        EXPECT_EQ(sent[1].timeout, 10);
        // No authorization service runs in the temporary tree: the request goes out without one.
        EXPECT_EQ(sent[1].content, (corvantis::IPCDictionary{{"setting", PropertyList("AllowOpenVPNScripts")},
                                                             {"value", PropertyList(c.sent)},
                                                             {"authorization", PropertyList("")}}))
            << c.name;
    }
}
