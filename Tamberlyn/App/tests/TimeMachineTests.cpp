/*
 * Checks how Time Machine backups are switched off while connections are active and on again
 * afterwards. A change of the active count makes the delegate read the backup setting through the
 * defaults tool, send a command to the helper, and remember in a flag whether it was the one that
 * turned backups off. A refused command raises an alert whose buttons may open a page. The tests
 * replace the tool with a shell script, the helper with a fake and the alert with queued answers,
 * then observe commands, runs, flag and alerts. The flag carries over from one update to the next,
 * so the order of updates matters.
 */
#include "Tamberlyn/App/TamberlynAppDelegate.hpp"

#include "tests/support/app/ShellTestSupport.hpp"
#include "tests/support/app/FakeHelper.hpp"
#include "tests/support/app/UserSettingsTestSupport.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <sstream>

using namespace tamberlyn;
using tamberlyn::testing::FakeHelper;
using platform::PropertyList;

namespace {

// A defaults tool that prints the file "output" beside it (nothing when it is absent) and
// appends its arguments to "arguments".
class FakeDefaults {
public:
    FakeDefaults()
    {
        // The temporary stream closes at the end of the statement, so the script is complete
        // before it can run. The final exit 0 is needed because the file test before it fails when
        // there is no output, and that would otherwise become the script's status.
        std::ofstream(tool()) << "#!/bin/sh\n"
                                 "here=$(dirname \"$0\")\n"
                                 "echo \"$@\" >> \"$here/arguments\"\n"
                                 "[ -f \"$here/output\" ] && cat \"$here/output\"\n"
                                 "exit 0\n";
        std::filesystem::permissions(tool(), std::filesystem::perms::owner_all);
    }
    std::filesystem::path tool() const { return root.path() / "defaults"; }
    void prints(const std::optional<std::string>& output)
    {
        // Removing the old file first makes an absent value mean no output at all, which differs
        // from an empty file. Binary mode keeps the bytes as given.
        std::filesystem::remove(root.path() / "output");
        if (output) std::ofstream(root.path() / "output", std::ios::binary) << *output;
    }
    std::size_t runs() const
    {
        // Each run appends one line, so lines count runs. Before the first run the file does not
        // exist, the stream fails to open and the count is 0.
        std::ifstream in(root.path() / "arguments");
        std::size_t count = 0;
        for (std::string line; std::getline(in, line);) {
            EXPECT_EQ(line, "read /Library/Preferences/com.apple.TimeMachine AutoBackup");
            ++count;
        }
        return count;
    }

    shelltest::TemporaryRoot root;
};

class TimeMachineTest : public ::testing::Test {
protected:
    TimeMachineTest()
    {
        app->context()->tamberlynIPC = helper;
        helper->answer("killTimeMachine", FakeHelper::reply(FakeHelper::ok()));
        helper->answer("startTimeMachine", FakeHelper::reply(FakeHelper::ok()));
    }
    // Called from the initialiser of app, so the members it reads at once, such as defaults, must
    // be declared before app. The callbacks capture this and use the other members only when they
    // are invoked.
    Services services()
    {
        Services made = Services::standard();
        made.defaultsTool = defaults.tool();
        made.showAlert = [this](const std::string& title, const std::string& message,
                                const std::vector<std::string>& buttons) -> int {
            alerts.push_back(title);
            EXPECT_NE(message.find("\"Full Disk Access\""), std::string::npos);
            EXPECT_EQ(buttons, (std::vector<std::string>{"Open System Settings", "Close", "Help"}));
            // With no queued response the alert answers 1, the Close button, which opens nothing.
            if (responses.empty()) return 1;
            // The responses are the alert's: 1000 for the first button.
            const int chosen = static_cast<int>(responses.front() - 1000);
            responses.pop_front();
            return chosen;
        };
        made.openURL = [this](const std::string& url) { opened.push_back(url); };
        return made;
    }

    FakeDefaults defaults;
    shelltest::TemporaryRoot settingsRoot;
    tamberlyn::testing::PrivateUserSettings user{settingsRoot.path()};
    std::shared_ptr<FakeHelper> helper = FakeHelper::make();
    std::vector<std::string> alerts, opened;
    std::deque<long> responses;
    std::shared_ptr<TamberlynAppDelegate> app = std::make_shared<TamberlynAppDelegate>(services());
};

TEST_F(TimeMachineTest, BackupsGoOffWhileConnectedAndBackOnOnlyWhenTheApplicationTurnedThemOff)
{
    const auto error = FakeHelper::reply({{"status", PropertyList("ERROR")}});
    // The code is an integer, so this reply is not made up of text alone, and its ERROR status is
    // not taken as a refusal.
    const auto notAllText = FakeHelper::reply({{"status", PropertyList("ERROR")}, {"code", PropertyList(std::int64_t{1})}});
    struct Row {
        const char* what;
        bool setting;
        std::int64_t count;
        std::optional<std::string> output; // printed by the defaults tool; nothing: no output
        std::optional<FakeHelper::Answer> answer;
        bool toolRuns;
        std::vector<std::string> commands;
        bool flag;
        std::optional<std::string> alert;
    };
    // Each row starts from the flag the previous one left. A refused kill leaves it false, so the
    // YES row sends the command again. It then stays true through a second connection that reads
    // 0, through the setting being turned off, and through a refused start; only the successful
    // start clears it. A count of 0 never runs the tool, and sends a start only when the flag and
    // the setting are both on.
    const std::vector<Row> rows{
        {"setting off", false, 1, "1", {}, false, {}, false, {}},
        {"backups already off", true, 1, "0", {}, true, {}, false, {}},
        {"no output", true, 1, std::nullopt, {}, true, {}, false, {}},
        {"an error text", true, 1, "The domain/default pair does not exist\n", {}, true, {}, false, {}},
        {"last down, not ours", true, 0, "1", {}, false, {}, false, {}},
        {"kill refused", true, 1, "1\n", error, true, {"killTimeMachine"}, false,
         "Time Machine Backups Could Not Be Disabled"},
        {"YES with a line break", true, 1, "  YES\n", {}, true, {"killTimeMachine"}, true, {}},
        {"a second connection reads again", true, 2, "0", {}, true, {}, true, {}},
        {"setting turned off keeps the flag", false, 0, {}, {}, false, {}, true, {}},
        {"start refused", true, 0, {}, error, false, {"startTimeMachine"}, true,
         "Time Machine Backups Could Not Be Enabled"},
        {"start retried", true, 0, {}, {}, false, {"startTimeMachine"}, false, {}},
        {"a reply that is not all text is no reply", true, 1, "1", notAllText, true, {"killTimeMachine"}, true, {}},
    };
    std::size_t commandsBefore = 0, alertsBefore = 0, runsBefore = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        user.settings->disableTimeMachine.setWrappedValue(row.setting);
        defaults.prints(row.output);
        // A row without its own answer gets OK. The answer is set for both commands, so nothing
        // from an earlier row lingers.
        const auto answer = row.answer.value_or(FakeHelper::reply(FakeHelper::ok()));
        helper->answer("killTimeMachine", answer);
        helper->answer("startTimeMachine", answer);
        app->updateActiveConnections(row.count);
        const auto commands = helper->commands();
        // Commands, runs and alerts accumulate over the table, so each check looks only at what
        // this row added.
        EXPECT_EQ(std::vector<std::string>(commands.begin() + commandsBefore, commands.end()), row.commands);
        commandsBefore = commands.size();
        EXPECT_EQ(defaults.runs() - runsBefore, row.toolRuns ? 1u : 0u);
        runsBefore = defaults.runs();
        EXPECT_EQ(app->disabledTimeMachine, row.flag);
        std::vector<std::string> newAlerts(alerts.begin() + alertsBefore, alerts.end());
        EXPECT_EQ(newAlerts, row.alert ? std::vector<std::string>{*row.alert} : std::vector<std::string>{});
        alertsBefore = alerts.size();
    }
    // Each command waits for its reply with a timeout of 0, which stands for no limit.
    for (const auto& sent : helper->sent()) EXPECT_TRUE(sent.wait && sent.timeout == 0) << "no time limit";
}

TEST_F(TimeMachineTest, WithoutAChannelOrToolTheFlagFollowsTheCount)
{
    user.settings->disableTimeMachine.setWrappedValue(true);
    app->context()->tamberlynIPC = nullptr;
    defaults.prints("1");
    app->updateActiveConnections(1);
    // The tool still has to report backups on; only the helper's part is skipped, and the flag is
    // set as though the command had worked.
    EXPECT_TRUE(app->disabledTimeMachine) << "a missing channel counts as success";
    app->updateActiveConnections(0);
    EXPECT_FALSE(app->disabledTimeMachine);

    Services missing = services();
    // Nothing creates this path, so the tool cannot start. That is treated like no output: backups
    // are not known to be on, and the flag stays false.
    missing.defaultsTool = defaults.root.path() / "absent";
    TamberlynAppDelegate withoutTool(missing);
    withoutTool.updateActiveConnections(1);
    EXPECT_FALSE(withoutTool.disabledTimeMachine);
}

TEST_F(TimeMachineTest, TheAlertOpensTheFullDiskAccessListOrTheHelpArticle)
{
    user.settings->disableTimeMachine.setWrappedValue(true);
    helper->answer("killTimeMachine", FakeHelper::reply({{"status", PropertyList("ERROR")}}));
    defaults.prints("1");
    responses = {1000, 1001, 1002};
    // Each kill is refused, so the flag stays false and the same count of 1 tries again and raises
    // a new alert. The three answers press Open System Settings, Close and Help in turn, and Close
    // adds no address, which leaves two.
    for (int i = 0; i < 3; ++i) app->updateActiveConnections(1);
    EXPECT_EQ(opened, (std::vector<std::string>{TamberlynAppDelegate::fullDiskAccessURL,
                                                TamberlynAppDelegate::timeMachineHelpURL}));
    // Spelled out because macOS interprets this text itself, so a changed constant would open the
    // wrong place.
    EXPECT_EQ(std::string(TamberlynAppDelegate::fullDiskAccessURL),
              "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles");
}

TEST(TimeMachineSwitch, OnlyOneOrYesAfterTrimmingMeansOn)
{
    // Only white space at the ends is dropped: a tab and a line break around 1 still mean on,
    // while 1 0 does not. Case matters, so yes is off. The last case gives its length explicitly
    // to keep the zero byte, which is not trimmed and so spoils the match.
    const std::vector<std::pair<std::string, bool>> cases{
        {"1", true},   {"YES", true},  {"\t 1 \r\n", true}, {"YES\n", true}, {"0", false},
        {"yes", false}, {"11", false}, {"1 0", false},      {"", false},     {"\n", false},
        {"true", false}, {std::string("1\0", 2), false},
    };
    for (const auto& [output, on] : cases) EXPECT_EQ(TamberlynAppDelegate::timeMachineBackupsOn(output), on) << output;
}

} // namespace
