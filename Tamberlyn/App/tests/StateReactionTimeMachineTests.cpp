// The manager's state reactions with the application's delegate installed on the same
// context: the counts reach the delegate's Time Machine control.
#include "Tamberlyn/App/TamberlynAppDelegate.hpp"
#include "tests/support/app/connections/StateReactionTestFixture.hpp"

namespace connectiontest {
namespace {

using namespace std::chrono_literals;
using Posts = std::vector<platform::NotificationContent>;

// The delegate is built on the context the base fixture's application uses, so a count changed by
// the manager can reach the helper, settings and defaults tool that the test observes.
class AppStateReactionTest : public StateReactionTest {
protected:
    std::shared_ptr<tamberlyn::TamberlynAppDelegate> delegate =
        std::make_shared<tamberlyn::TamberlynAppDelegate>(app.context());
    // Declared after the delegate because it is initialised from it; members are destroyed in
    // reverse, so the installation ends first.
    tamberlyn::ScopedAppDelegate installed{delegate};
};

TEST_F(AppStateReactionTest, AScriptedSequenceCountsSwitchesBlockingAndTimeMachineAndAnnouncesEachEnd)
{
    user.settings->blockIPv6.setWrappedValue(true);
    user.settings->disableTimeMachine.setWrappedValue(true);
    // The name contains printf-style specifiers on purpose: it must appear unchanged in the
    // notices, never be used as a format.
    auto home = add("home", "#tamberlyn name Home %s 50%d\n");
    auto nameless = add("nameless");
    home->allIPv4Traffic = nameless->allIPv4Traffic = true;
    home->ipv4Address = corvantis::IPNetwork::fromStringWithMask("10.8.0.2/24");
    // One connection has only an IPv4 address and the other only an IPv6 one, so the notices show
    // that either can be quoted, without its prefix length.
    nameless->ipv6Address = corvantis::IPNetwork::fromString("fd00::5", 64);

    struct Row {
        std::shared_ptr<DrivenConnection> connection;
        State state;
        std::optional<std::string> defaultsOutput; // what the defaults tool prints, when it runs
        std::int64_t active;
        std::pair<std::int64_t, std::int64_t> icon; // connected, connecting
        std::vector<std::string> commands;          // helper commands sent by this change
        Posts posts;
    };
    // The rows build on each other. Authenticating shows in the icon as connecting but leaves the
    // active count at 1 until the connecting state makes it 2. A disconnecting connection leaves
    // the icon at once, yet stays active until it is disconnected. Routes and backups change with
    // the first connection up and the last one down.
    const std::vector<Row> rows{
        {home, State::connecting, {}, 1, {0, 1}, {}, {}},
        {home, State::connected, "1\n", 1, {1, 0}, {"addBlockIPv6Routes", "killTimeMachine"},
         {{"Home %s 50%d Is Connected", "The connection Home %s 50%d has connected with an IP address of 10.8.0.2."}}},
        {nameless, State::authenticating, {}, 1, {1, 1}, {}, {}},
        {nameless, State::connecting, {}, 2, {1, 1}, {}, {}},
        {nameless, State::connected, "0", 2, {2, 0}, {},
         {{"Unnamed Connection Is Connected",
           "The connection Unnamed Connection has connected with an IP address of fd00::5."}}},
        {home, State::disconnecting, {}, 2, {1, 0}, {}, {}},
        {home, State::disconnected, "0", 1, {1, 0}, {},
         {{"Home %s 50%d Is Disconnected", "The connection Home %s 50%d has been disconnected."}}},
        {nameless, State::disconnected, {}, 0, {0, 0}, {"removeBlockIPv6Routes", "startTimeMachine"},
         {{"Unnamed Connection Is Disconnected", "The connection Unnamed Connection has been disconnected."}}},
    };
    std::size_t commandsBefore = 0;
    std::size_t postsBefore = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        const auto& row = rows[i];
        if (row.defaultsOutput) defaultsOutputs.push_back(*row.defaultsOutput);
        // Cleared for each row so that the check below fails if this change set no icon, instead
        // of reading an old one.
        icons.clear();
        row.connection->set(row.state);
        drain();
        EXPECT_EQ(manager->activeConnections, row.active);
        ASSERT_FALSE(icons.empty());
        EXPECT_EQ(icons.back(), row.icon);
        ASSERT_FALSE(rowCounts.empty());
        EXPECT_EQ(rowCounts.back(), row.active);
        EXPECT_EQ(detailsUpdates.back(), row.connection->uid);
        const auto commands = helper->commands();
        // The helper's list grows over the whole test, so only the part added by this row is
        // compared; the notices are handled the same way.
        EXPECT_EQ(std::vector<std::string>(commands.begin() + commandsBefore, commands.end()), row.commands);
        commandsBefore = commands.size();
        const auto all = posts();
        EXPECT_EQ(Posts(all.begin() + postsBefore, all.end()), row.posts);
        postsBefore = all.size();
        EXPECT_TRUE(defaultsOutputs.empty()) << "the defaults tool did not run";
    }
    // The tool runs when a connection comes up and when one goes down while another stays active,
    // which is rows 1, 4 and 6. The total also catches a run in a row that expects none.
    EXPECT_EQ(toolRuns.size(), 3u);
    EXPECT_FALSE(delegate->disabledTimeMachine);
    EXPECT_EQ(logMessages(*home).back(), "State changed to Disconnected");
    for (const auto& request : notifications->delivered()) EXPECT_EQ(request.triggerInterval, 0.1);
    EXPECT_NE(notifications->delivered()[0].identifier, notifications->delivered()[1].identifier);
}

} // namespace
} // namespace connectiontest
