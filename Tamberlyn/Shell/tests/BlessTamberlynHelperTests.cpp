// The helper's status from what is installed in a test root, its version rule, and the
// installation and upgrade paths against fake helpers.
#include "tests/support/app/HelperRootTestSupport.hpp"

#include "Tamberlyn/Shell/ApplicationContext.hpp"
#include "Tamberlyn/Shell/BlessTamberlynHelper.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/foundation/Base64.hpp"
#include "platform/launch/HelperInstaller.hpp"
#include "platform/security/Authorization.hpp"
#include "platform/security/CodeSignature.hpp"
#include "platform/security/SigningKey.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>

using namespace shelltest;
using namespace std::chrono_literals;
using platform::PropertyList;
using tamberlyn::BlessTamberlynHelper;
using tamberlyn::HelperStatus;
using tamberlyn::ApplicationContext;
using tamberlyn::ScopedApplicationContext;
using tamberlyn::testing::FakeHelper;

// The text must be an optional sign and digits from end to end. "+809" gives 809, while a leading
// space, a trailing letter, a dot or a sign on its own gives -1. That -1 is also what a text of
// "-1" would read as, so a caller can't tell the two apart by the number.
TEST(BlessTamberlynHelper, VersionTextIsASigned64BitDecimal)
{
    struct Case {
        const char* text;
        std::int64_t version;
    };
    // The limits are tried from both sides: 9223372036854775807 is the largest value accepted, and
    // one more gives -1 instead of being clamped to INT64_MAX. The twenty-digit text covers an
    // overflow far past the limit.
    for (const auto& c : {Case{"809", 809}, Case{"+809", 809}, Case{"-3", -3}, Case{"12a", -1}, Case{"", -1},
                          Case{"+", -1}, Case{"-", -1}, Case{" 809", -1}, Case{"8.09", -1},
                          Case{"9223372036854775807", INT64_MAX}, Case{"9223372036854775808", -1},
                          Case{"-9223372036854775808", INT64_MIN}, Case{"99999999999999999999", -1}})
        EXPECT_EQ(BlessTamberlynHelper::parseHelperVersion(c.text), c.version) << '"' << c.text << '"';
}

// The same path is signed three times, so a changed result can come only from the signature. A
// signed version text that is not a number gives -1, as parseHelperVersion() does for "12a".
TEST(BlessTamberlynHelper, CodeVersionComesFromTheVerifiedSignatureOnly)
{
    HelperRoot root;
    const fs::path program = root.root.path() / "program";
    root.sign(program, "810");
    EXPECT_EQ(BlessTamberlynHelper::codeVersion(program), 810);
    root.sign(program, "12a");
    EXPECT_EQ(BlessTamberlynHelper::codeVersion(program), -1);
    root.sign(program, "810", true);
    // The capture spans both the untrusted and the missing program, so the search below shows that
    // at least one of the two calls printed the signing error.
    testing::internal::CaptureStdout();
    EXPECT_EQ(BlessTamberlynHelper::codeVersion(program), -1) << "signed by an untrusted key";
    EXPECT_EQ(BlessTamberlynHelper::codeVersion(root.root.path() / "missing"), -1);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("SecCodeCopySigningInformation() error for file://"), std::string::npos) << printed;
}

TEST(BlessTamberlynHelper, EntryOfTheBundleNamesLabelPathAndRequirement)
{
    // The root comes first, because the helper object takes its label, path and requirement from
    // the main bundle. These fields are checked right after construction, with no other call
    // between.
    HelperRoot root;
    BlessTamberlynHelper helper;
    EXPECT_EQ(helper.helperLabel, std::optional<std::string>(label));
    EXPECT_EQ(helper.helperPath, std::optional<std::string>(std::string("Contents/Library/LaunchServices/") + label));
    EXPECT_EQ(helper.helperSecRequirement, std::optional<std::string>(requirement));
    EXPECT_EQ(helper.xpcServiceName, label);

    // The plist is emptied and the bundle set again before the second object is built, so that
    // object finds no helper entry. Its label is then missing, but xpcServiceName still holds the
    // usual name and so does not depend on the entry.
    writeInfo(root.root.path() / "Tamberlyn.app/Contents/Info.plist", {});
    platform::Bundle::setMain(root.root.path() / "Tamberlyn.app/Contents/Resources",
                              root.root.path() / "Tamberlyn.app/Contents/Info.plist");
    BlessTamberlynHelper bare;
    EXPECT_FALSE(bare.helperLabel);
    EXPECT_EQ(bare.xpcServiceName, label);
    EXPECT_FALSE(bare.installHelper()) << "nothing to install without a label";
}

// Each row puts signed programs and unit files on disk and reads the status back. With a usable
// installation, a lower installed version gives needsUpgrade, an equal one upToDate and a higher
// one needsInstall. A masked socket outranks the version comparison, and a program signed by
// another key needs installing even at an equal version.
TEST(BlessTamberlynHelper, StatusOfTheInstalledHelper)
{
    struct Case {
        const char* name;
        std::optional<std::string> installedVersion;  // nothing: no units at all
        std::string packagedVersion;
        // When false, the units are written with an empty program. The signed program is still on
        // disk in that row, yet it does not count as installed: the units decide that, not the
        // file alone.
        bool execStartWithProgram;
        bool installedByStranger;
        bool masked;
        HelperStatus status;
        bool currentlyInstalled;
    };
    // In the third row 810 is installed and 809 packaged. The helper is present, so
    // currentlyInstalled is true, but the answer is a new installation and not upToDate, which
    // keeps application and helper at the same version.
    const Case cases[] = {
        {"no units", std::nullopt, "809", true, false, false, HelperStatus::needsInstall, false},
        {"ExecStart without a program", "809", "809", false, false, false, HelperStatus::needsInstall, false},
        {"installed 810 over packaged 809", "810", "809", true, false, false, HelperStatus::needsInstall, true},
        {"equal", "809", "809", true, false, false, HelperStatus::upToDate, true},
        {"packaged 810", "809", "810", true, false, false, HelperStatus::needsUpgrade, true},
        {"signed by another key", "809", "809", true, true, false, HelperStatus::needsInstall, true},
        {"masked socket, versions differ", "809", "810", true, false, true, HelperStatus::disabled, true},
    };
    for (const auto& c : cases) {
        // A fresh root for each row keeps units, signatures and the mask of one row from reaching
        // the next.
        HelperRoot root;
        root.sign(root.packaged(), c.packagedVersion);
        if (c.installedVersion) {
            root.sign(root.installed(), *c.installedVersion, c.installedByStranger);
            // The program path is written in quotes here, while the tests below write it bare.
            root.writeUnits(c.execStartWithProgram ? "\"" + root.installed().string() + "\"" : "");
            if (c.masked) root.maskSocket();
        }
        testing::internal::CaptureStdout();
        // The object is built only after the root is complete, and currentlyInstalled is read only
        // after helperStatus() has run. Keep this order when adding rows.
        BlessTamberlynHelper helper;
        EXPECT_EQ(helper.helperStatus(), c.status) << c.name;
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(helper.currentlyInstalled, c.currentlyInstalled) << c.name;
    }
}

// The search starts above the given path, so an application that lies in no other one yields
// nothing, although its own name ends in ".app". For the nested installer it climbs through
// Resources and Contents to Tamberlyn.app. The paths are plain text for this purpose and need not
// exist on the test machine.
TEST(BlessTamberlynHelper, EnclosingApplicationIsTheFirstAppFolderAbove)
{
    EXPECT_EQ(BlessTamberlynHelper::enclosingApplication("/Applications/Tamberlyn.app"), std::nullopt);
    EXPECT_EQ(BlessTamberlynHelper::enclosingApplication("/Applications/Tamberlyn.app/Contents/Resources/Helper Install.app"),
              std::optional<fs::path>("/Applications/Tamberlyn.app"));
}

// blessHelper() first asks for the right and stops there on a refusal. If a helper is installed it
// pings it, sends "uninstallHelper" only if the ping was answered, waits for the job description
// to go away, and then calls jobBless. A silent old helper does not stop the new installation.
TEST(BlessTamberlynHelper, BlessAsksForTheRightThenRemovesTheOldHelperThenInstalls)
{
    struct Case {
        const char* name;
        bool grant;
        bool currentlyInstalled;
        bool oldHelperAnswers;
        bool blessed;
        std::vector<std::string> commands;  // to the old helper
        // Number of recorded pauses of 500 ms. Ten of them make a limit of 5 seconds, after which
        // the installation goes on even if the job description is still there.
        std::size_t sleeps;
    };
    // The first row has an installed, answering helper, so an uninstall sent before the right was
    // granted would show up in the commands. The second row also has an answering helper, but with
    // currentlyInstalled false it must not be contacted.
    const Case cases[] = {
        {"denied: nothing is uninstalled", false, true, true, false, {}, 0},
        {"fresh installation", true, false, true, true, {}, 0},
        {"over an answering helper", true, true, true, true, {"ping", "uninstallHelper"}, 10},
        {"over a silent helper", true, true, false, true, {"ping"}, 10},
    };
    for (const auto& c : cases) {
        HelperRoot root;
        // The program and its units are put in place in every row, and nothing in the test takes
        // them away. The wait after the uninstall therefore runs to its full length.
        root.sign(root.installed(), "809");
        root.writeUnits(root.installed().string());
        auto authority = std::make_shared<ScriptedAuthority>(c.grant);
        ScopedAuthority scripted(authority);
        FakeShellServices fake;
        fake.channel = [&](int) {
            auto helper = FakeHelper::make();
            if (c.oldHelperAnswers) helper->answer("ping", FakeHelper::reply(FakeHelper::ok()));
            // The uninstall is answered even for the silent helper, so its absence from that row's
            // commands comes from the unanswered ping alone.
            helper->answer("uninstallHelper", FakeHelper::reply(FakeHelper::ok()));
            return helper;
        };
        ScopedApplicationContext installed(std::make_shared<ApplicationContext>(fake.services));
        BlessTamberlynHelper helper;
        std::vector<std::string> blessed;
        // Stands in for the real installer and records the label, so the test can tell whether and
        // how often the last step was reached.
        helper.jobBless = [&](const std::string& name, std::string*) {
            blessed.push_back(name);
            return true;
        };
        testing::internal::CaptureStdout();
        EXPECT_EQ(helper.blessHelper(label, c.currentlyInstalled), c.blessed) << c.name;
        const std::string printed = testing::internal::GetCapturedStdout();
        // Exactly one right is asked for, once, in each row. No authorization service is started
        // here, so the administrator right that the next test expects is not requested.
        EXPECT_EQ(authority->asked, std::vector<std::string>{"com.apple.ServiceManagement.blesshelper"}) << c.name;
        EXPECT_EQ(authority->pids, std::vector<pid_t>{::getpid()}) << "asked for this process";
        EXPECT_EQ(blessed, c.blessed ? std::vector<std::string>{label} : std::vector<std::string>{}) << c.name;
        // A denied or fresh installation may open no channel at all, so the first channel is
        // looked at only if there is one.
        EXPECT_EQ(fake.channels.empty() ? std::vector<std::string>{} : fake.channels[0]->commands(), c.commands) << c.name;
        EXPECT_EQ(fake.sleeps, std::vector<std::chrono::nanoseconds>(c.sleeps, 500ms))
            << c.name << ": the job description stays, so it is read ten times";
        if (!c.grant) {
            EXPECT_NE(printed.find("AuthorizationCopyRights() error for "), std::string::npos) << printed;
        }
    }
}

// The old helper removes itself only for an administrator: the uninstall carries the form the
// helper's authorization service issued to this process for the administrator right.
TEST(BlessTamberlynHelper, TheUninstallCarriesTheAdministratorsAuthorization)
{
    // The setup is that of an installed, answering helper, with a running authorization service
    // added. That service is what makes blessHelper() ask for the second right and put a form in
    // the uninstall request.
    HelperRoot root;
    root.sign(root.installed(), "809");
    root.writeUnits(root.installed().string());
    auto authority = std::make_shared<ScriptedAuthority>(true);
    ScopedAuthority scripted(authority);
    // Shared by the service, which enters the forms it issues, and by the test, which looks one up
    // at the end. It is declared before the service so that it outlives it.
    platform::AuthorizationTable table;
    // The folder for the socket has to exist before the service starts, since binding a socket
    // does not create its parent folders.
    fs::create_directories(platform::AuthorizationServer::socketPath().parent_path());
    auto service = platform::AuthorizationServer::start(platform::AuthorizationServer::socketPath(), table);
    ASSERT_TRUE(service);
    FakeShellServices fake;
    fake.channel = [&](int) {
        auto helper = FakeHelper::make();
        helper->answer("ping", FakeHelper::reply(FakeHelper::ok()));
        helper->answer("uninstallHelper", FakeHelper::reply(FakeHelper::ok()));
        return helper;
    };
    ScopedApplicationContext installed(std::make_shared<ApplicationContext>(fake.services));
    BlessTamberlynHelper helper;
    helper.jobBless = [](const std::string&, std::string*) { return true; };
    testing::internal::CaptureStdout();
    EXPECT_TRUE(helper.blessHelper(label, true));
    testing::internal::GetCapturedStdout();
    service->stop();

    // The order matters: the right to install comes first, and the administrator right is asked
    // for only when the uninstall is about to be sent.
    EXPECT_EQ(authority->asked, (std::vector<std::string>{"com.apple.ServiceManagement.blesshelper", "com.corvantis.Tamberlyn.rights.admin"}));
    ASSERT_FALSE(fake.channels.empty());
    const auto sent = fake.channels[0]->sent();
    const auto uninstall = std::find_if(sent.begin(), sent.end(), [](const auto& s) { return s.command == "uninstallHelper"; });
    ASSERT_NE(uninstall, sent.end());
    // The key is looked for before at() is used, because at() throws on a missing key. A missing
    // or non-text value both end as a null pointer, which the next line reports.
    const auto* form = uninstall->content.count("authorization") ? uninstall->content.at("authorization").asString() : nullptr;
    ASSERT_TRUE(form);
    auto decoded = platform::base64Decode(*form);
    // The length must be exact before the bytes are copied: the target is an array of fixed size,
    // and a longer form would be written past its end.
    ASSERT_TRUE(decoded && decoded->size() == platform::kAuthorizationExternalFormLength) << *form;
    platform::AuthorizationExternalForm external{};
    std::copy(decoded->begin(), decoded->end(), external.begin());
    // Looking the form up in the service's own table shows that it was really issued there, and
    // for this process and effective user. A well-formed but invented value would pass the length
    // check and fail here.
    EXPECT_EQ(table.subjectOf(external), platform::AuthorizationSubject::ofProcess(::getpid(), ::geteuid())) << "issued to this process";
}

// The right is granted and no old helper has been set up, so the installer is the only step that
// fails. Its message must reach the output after the "SMJobBless() error " prefix, and
// installHelper() must return false.
TEST(BlessTamberlynHelper, AFailedInstallerIsReported)
{
    HelperRoot root;
    ScopedAuthority scripted(std::make_shared<ScriptedAuthority>(true));
    FakeShellServices fake;
    ScopedApplicationContext installed(std::make_shared<ApplicationContext>(fake.services));
    BlessTamberlynHelper helper;
    helper.jobBless = [](const std::string&, std::string* error) {
        *error = "the helper fails the application's requirement";
        return false;
    };
    testing::internal::CaptureStdout();
    EXPECT_FALSE(helper.installHelper());
    EXPECT_NE(testing::internal::GetCapturedStdout().find("SMJobBless() error the helper fails the application's requirement"),
              std::string::npos);
}

namespace {

// The status after the helper's self-update is the one the test says.
class UpgradingHelper : public BlessTamberlynHelper {
public:
    HelperStatus statusAfterUpdate = HelperStatus::upToDate;
    int blessCount = 0;
    HelperStatus helperStatus() override { return statusAfterUpdate; }
    bool blessHelper(const std::string&, bool) override
    {
        // upgradeHelper() comes here only when it falls back to the manual way, so the count tells
        // which way was taken. Since this returns true, the upgrade as a whole succeeds in each
        // row, whichever way it went.
        ++blessCount;
        return true;
    }
};

// Puts a fake clock in place for the whole process and drops it at the end of the scope, so that
// time moves only when the test advances it. It must exist before the upgrade starts, or the time
// limit would be set on another clock.
class ScopedClock {
public:
    ScopedClock() : clock(std::make_shared<platform::FakeClock>()) { platform::Clock::setCurrent(clock); }
    ~ScopedClock() { platform::Clock::setCurrent(nullptr); }
    std::shared_ptr<platform::FakeClock> clock;
};

} // namespace

// An answering helper is told to update itself, then fresh channels are pinged until one answers.
// The update counts only if the job description is in place and the status is upToDate as well;
// otherwise blessHelper() is called. An unreachable helper and a late reply lead there too, each
// with its own line of output.
TEST(BlessTamberlynHelper, UpgradeByTheHelperItselfOrByHand)
{
    struct Case {
        const char* name;
        bool answersPing;
        std::chrono::milliseconds replyDelay;  // of "updateHelper"
        int comesBackOnAttempt;                // 0-based among the fresh channels; -1 never
        HelperStatus statusAfter;
        const char* line;
        bool manual;
        bool jobBack = true;  // the new helper's job description is in place
    };
    // In the first row channel 0 is the old helper, channel 1 stays silent and channel 2 answers,
    // which is attempt 1 counted from 0.
    const Case cases[] = {
        {"updated", true, 0ms, 1, HelperStatus::upToDate, "Helper was automatically updated successfully.", false},
        {"not current afterwards", true, 0ms, 0, HelperStatus::needsUpgrade, "Automatic update of helper failed", true},
        {"never comes back", true, 0ms, -1, HelperStatus::upToDate, "Automatic update of helper failed", true},
        {"only the old helper answers, its job gone", true, 0ms, 0, HelperStatus::upToDate,
         "Automatic update of helper failed", true, false},
        {"reply after 12 seconds", true, 12000ms, 0, HelperStatus::upToDate,
         "Attempting manual upgrade of helper due to timeout...", true},
        {"not reachable", false, 0ms, 0, HelperStatus::upToDate, "Attempting manual upgrade of helper...", true},
    };
    for (const auto& c : cases) {
        HelperRoot root;
        // Without the units the fresh ping is answered but the job is missing, so the answer is
        // not taken as proof of a new helper.
        if (c.jobBack) root.writeUnits(root.installed().string());
        ScopedClock fakeTime;
        FakeShellServices fake;
        fake.channel = [&](int n) {
            auto helper = FakeHelper::make();
            const bool first = n == 0;
            // Channel n is attempt n - 1, so channel 2 is attempt 1. The test for the first
            // channel is needed on both sides: without it channel 0 would give -1 and match the
            // value that means never.
            if ((first && c.answersPing) || (!first && n - 1 == c.comesBackOnAttempt))
                helper->answer("ping", FakeHelper::reply(FakeHelper::ok()));
            helper->answer("updateHelper", FakeHelper::reply(FakeHelper::ok(), c.replyDelay));
            return helper;
        };
        ScopedApplicationContext installed(std::make_shared<ApplicationContext>(fake.services));
        UpgradingHelper helper;
        helper.statusAfterUpdate = c.statusAfter;
        testing::internal::CaptureStdout();
        // The upgrade blocks while it waits for the reply, so it runs on a thread of its own and
        // leaves this one free to move the clock.
        auto upgrade = std::async(std::launch::async, [&] { return helper.upgradeHelper(); });
        if (c.replyDelay > 10s) {
            // The 10-second work item runs on the dispatch clock while the reply is awaited.
            for (int i = 0; i < 200 && (fake.channels.empty() || fake.channels[0]->sent().size() < 2); ++i)
                std::this_thread::sleep_for(10ms);
            // By now the ping and "updateHelper" should both have been sent; the loop gives them
            // up to 200 times 10 ms, or 2 seconds. Ten seconds reach the time limit but stay short
            // of the reply's 12.
            fakeTime.clock->advance(10s);
        }
        // This limit is in real time, unlike the clock above, and turns a hanging upgrade into a
        // failure naming its row.
        ASSERT_EQ(upgrade.wait_for(5s), std::future_status::ready) << c.name;
        const bool upgraded = upgrade.get();
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(upgraded) << c.name;
        EXPECT_NE(printed.find(c.line), std::string::npos) << c.name << ": " << printed;
        // Searching backwards from position 0 can match only at the start, so this checks that the
        // line is the first thing printed.
        EXPECT_EQ(printed.rfind("Upgrading helper...", 0), 0u) << c.name;
        EXPECT_EQ(helper.blessCount, c.manual ? 1 : 0) << c.name;
        // An unreachable helper gets no second command, so there is nothing to look at in that
        // row.
        if (c.answersPing) {
            const auto sent = fake.channels[0]->sent();
            ASSERT_GE(sent.size(), 2u) << c.name;
            EXPECT_EQ(sent[1].command, "updateHelper");
            EXPECT_EQ(sent[1].timeout, 0) << "no time limit of its own";
            EXPECT_EQ(sent[1].content.count("appBundlePath"), 1u);
        }
        // Both a helper that stays away and a missing job use up the whole wait: 20 pauses of 500
        // ms, or 10 seconds, recorded by the fake.
        if ((c.comesBackOnAttempt < 0 || !c.jobBack) && c.replyDelay < 10s)
            EXPECT_EQ(fake.sleeps, std::vector<std::chrono::nanoseconds>(20, 500ms)) << c.name;
    }
}
