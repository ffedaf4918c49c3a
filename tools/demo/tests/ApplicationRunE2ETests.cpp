// The main job as CI runs it: the build's application, on the headless host, connects to the
// lab through the real helper by a click on the connection's row, shows the tunnel, draws its
// status menu and details window, disconnects and quits; a second run loses the helper while
// connected. Both leave nothing behind.
#include "tools/demo/ApplicationRun.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tamberlynrun::ApplicationRun;
using tamberlynrun::ConnectionReading;

const std::string name = ApplicationRun::connectionName;
const std::vector<std::string> ok{"OK"};

// The "State changed to ..." lines of a log, in order.
std::vector<std::string> stateChanges(const std::vector<std::string>& log)
{
    std::vector<std::string> changes;
    for (const auto& line : log)
        if (auto at = line.find("State changed to "); at != std::string::npos) changes.push_back(line.substr(at + 17));
    return changes;
}

std::string text(const std::vector<std::string>& lines)
{
    std::string all;
    for (const auto& line : lines) all += line + "\n";
    return all;
}

std::string logText(const ConnectionReading& reading)
{
    return text(reading.log);
}

using tamberlynrun::pngSize;

bool contains(const std::vector<std::string>& lines, const std::string& piece)
{
    return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.find(piece) != std::string::npos; });
}

class ApplicationRunE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        std::signal(SIGPIPE, SIG_IGN);
    }
};

TEST_F(ApplicationRunE2E, ConnectsThroughTheStatusMenuShowsTheTunnelDisconnectsAndQuits)
{
    std::vector<std::string> leftovers;
    const std::string accounts = tamberlynrun::accountFiles();
    {
        helperroot::PrivateEtc etc;
        ASSERT_TRUE(etc.error().empty()) << etc.error();
        // An unprivileged user, as the application would be run from sudo.
        ApplicationRun run({.labName = "tmb-" + std::to_string(::getpid()) + "-run",
                            .user = tamberlynrun::User{helperroot::nobody, helperroot::nobody, "nobody"}});
        ASSERT_TRUE(run.start()) << run.error();
        const auto& lab = run.lab();

        ASSERT_EQ(run.control("click " + name), ok);
        auto connected = run.waitForState(name, "Connected", 45s);
        ASSERT_TRUE(connected);
        ASSERT_EQ(connected->value("state"), "Connected") << logText(*connected) << lab.log();
        EXPECT_TRUE(connected->value("interface").starts_with("utun")) << connected->value("interface");
        EXPECT_TRUE(connected->value("ipv4").starts_with("10.8.0.")) << connected->value("ipv4");
        EXPECT_EQ(connected->value("dns"), lab.value("PUSHED_DNS"));
        EXPECT_EQ(connected->value("domains"), lab.value("PUSHED_DOMAIN"));
        EXPECT_TRUE(contains(connected->log, "Initialization Sequence Completed")) << logText(*connected);

        // Through the tunnel: the pushed route's host answers, and the helper's DNS proxy the pushed name.
        EXPECT_EQ(lab.runInClient({"ping", "-c", "2", "-i", "0.2", "-W", "2", lab.value("PUSHED_ROUTE_HOST")}, 10s), 0);
        int port = 0;
        for (int i = 0; i < 50 && port == 0; ++i) {
            if (auto reading = run.connection(name)) port = ApplicationRun::dnsProxyPort(*reading);
            if (port == 0) std::this_thread::sleep_for(200ms);
        }
        ASSERT_NE(port, 0) << logText(*run.connection(name));
        std::string answer;
        lab.runInClient({"dig", "+short", "+time=2", "+tries=2", "-p", std::to_string(port), "@127.0.0.1",
                         lab.value("PUSHED_NAME")},
                        10s, &answer);
        EXPECT_EQ(answer, lab.value("PUSHED_ROUTE_HOST") + "\n");
        std::optional<ConnectionReading> counted;
        for (int i = 0; i < 30; ++i) {
            counted = run.connection(name);
            if (counted && counted->value("in") != "0" && counted->value("out") != "0") break;
            std::this_thread::sleep_for(200ms);
        }
        ASSERT_TRUE(counted);
        EXPECT_GT(std::stoull(counted->value("in")), 0u);
        EXPECT_GT(std::stoull(counted->value("out")), 0u);

        // The status menu shows the connection's active row; its view tree has the rows' texts.
        auto rows = run.control("rows");
        ASSERT_TRUE(rows);
        EXPECT_TRUE(contains(*rows, "1 Active Connection")) << ::testing::PrintToString(*rows);
        auto tree = run.control("tree");
        ASSERT_TRUE(tree && !tree->empty());
        EXPECT_TRUE(contains(*tree, "\"" + name + "\"")) << ::testing::PrintToString(*tree);
        EXPECT_TRUE(contains(*tree, "\"Quit Tamberlyn\"")) << ::testing::PrintToString(*tree);

        auto menu = run.picture("", "status-menu.png");
        ASSERT_TRUE(menu);
        auto menuSize = pngSize(*menu);
        ASSERT_TRUE(menuSize);
        EXPECT_GE(menuSize->first, 100u);
        EXPECT_GE(menuSize->second, 100u);
        ASSERT_EQ(run.control("click Details…"), ok);
        auto windows = run.waitForReply("windows", [](const auto& titles) { return !titles.empty(); }, 5s);
        ASSERT_EQ(windows, std::optional(std::vector<std::string>{"Tamberlyn Details"}));
        auto detailsTree = run.control("tree Tamberlyn Details");
        ASSERT_TRUE(detailsTree);
        EXPECT_TRUE(contains(*detailsTree, "\"" + name + "\"")) << text(*detailsTree);
        auto details = run.picture("Tamberlyn Details", "details-window.png");
        ASSERT_TRUE(details);
        auto detailsSize = pngSize(*details);
        ASSERT_TRUE(detailsSize);
        EXPECT_GE(detailsSize->first, 300u);
        EXPECT_GE(detailsSize->second, 200u);

        // The same row disconnects; the application then quits from its menu.
        ASSERT_EQ(run.control("click " + name), ok);
        auto disconnected = run.waitForState(name, "Disconnected", 30s);
        ASSERT_TRUE(disconnected);
        ASSERT_EQ(disconnected->value("state"), "Disconnected") << logText(*disconnected);
        // Each state with its reason, in order: the click's disconnect is a manual one, and it ends
        // when the helper reports OpenVPN's end.
        EXPECT_EQ(stateChanges(disconnected->log),
                  (std::vector<std::string>{"Connecting", "Authenticating", "Connected", "Disconnecting (Manual)",
                                            "Disconnected (Process Terminated)"}))
            << logText(*disconnected);

        ASSERT_EQ(run.control("click Quit Tamberlyn"), ok);
        EXPECT_EQ(run.waitForApplication(20s), 0);
        EXPECT_TRUE(run.endHelper());
        run.finish();
        leftovers = run.leftovers();
    }
    EXPECT_TRUE(leftovers.empty()) << ::testing::PrintToString(leftovers);
    EXPECT_EQ(tamberlynrun::accountFiles(), accounts) << "the helper's account stays in the private /etc";
}

TEST_F(ApplicationRunE2E, QuitWhileConnectedDisconnectsFirstThenEnds)
{
    std::vector<std::string> leftovers;
    {
        helperroot::PrivateEtc etc;
        ASSERT_TRUE(etc.error().empty()) << etc.error();
        ApplicationRun run({.labName = "tmb-" + std::to_string(::getpid()) + "-quit", .managedEdition = true});
        ASSERT_TRUE(run.start()) << run.error();
        ASSERT_EQ(run.control("click " + name), ok);
        auto connected = run.waitForState(name, "Connected", 45s);
        ASSERT_TRUE(connected);
        ASSERT_EQ(connected->value("state"), "Connected") << logText(*connected);

        ASSERT_EQ(run.control("click Quit Tamberlyn"), ok);
        EXPECT_EQ(run.waitForApplication(20s), 0) << "the last connection down answers the waiting quit";
        const auto log = run.globalLog();
        const auto changes = stateChanges(log);
        ASSERT_GE(changes.size(), 2u) << text(log);
        EXPECT_EQ(std::vector<std::string>(changes.end() - 2, changes.end()),
                  (std::vector<std::string>{"Disconnecting (Application Terminating)", "Disconnected (Process Terminated)"}))
            << text(log);
        EXPECT_TRUE(run.endHelper());
        run.finish();
        leftovers = run.leftovers();
    }
    EXPECT_TRUE(leftovers.empty()) << ::testing::PrintToString(leftovers);
}

// A library taller than the screen: the menu scrolls to its last row, and a click there quits.
TEST_F(ApplicationRunE2E, WithFiveHundredConnectionsTheMenuScrollsToQuitAndQuits)
{
    std::vector<std::string> leftovers;
    {
        helperroot::PrivateEtc etc;
        ASSERT_TRUE(etc.error().empty()) << etc.error();
        ApplicationRun run({.labName = "tmb-" + std::to_string(::getpid()) + "-many", .spareConnections = 499});
        ASSERT_TRUE(run.start()) << run.error();
        auto rows = run.control("rows");
        ASSERT_TRUE(rows);
        EXPECT_TRUE(contains(*rows, "spare-499")) << text(*rows);
        EXPECT_EQ(std::count_if(rows->begin(), rows->end(), [](const auto& row) { return row.starts_with("spare-"); }), 499);

        ASSERT_EQ(run.control("click Quit Tamberlyn"), ok);
        EXPECT_EQ(run.waitForApplication(20s), 0);
        EXPECT_TRUE(run.endHelper());
        run.finish();
        leftovers = run.leftovers();
    }
    EXPECT_TRUE(leftovers.empty()) << ::testing::PrintToString(leftovers);
}

TEST_F(ApplicationRunE2E, LosingTheHelperWhileConnectedEndsTheConnectionAndTheApplication)
{
    std::vector<std::string> leftovers;
    {
        helperroot::PrivateEtc etc;
        ASSERT_TRUE(etc.error().empty()) << etc.error();
        ApplicationRun run({.labName = "tmb-" + std::to_string(::getpid()) + "-lost", .managedEdition = true});
        ASSERT_TRUE(run.start()) << run.error();
        ASSERT_EQ(run.control("click " + name), ok);
        auto connected = run.waitForState(name, "Connected", 45s);
        ASSERT_TRUE(connected);
        ASSERT_EQ(connected->value("state"), "Connected") << logText(*connected);

        ASSERT_EQ(::kill(run.helperPid(), SIGKILL), 0);
        // The connection's channel to the helper is gone, which ends it; the application's alert
        // then quits it. The global log keeps what the connection said.
        const auto ended = run.waitForApplication(20s);
        const auto log = run.globalLog();
        EXPECT_EQ(ended, 0) << "the helper-lost alert's Quit ends the application\n"
                            << text(log) << ::testing::PrintToString(run.control("rows"));
        const auto changes = stateChanges(log);
        ASSERT_FALSE(changes.empty()) << text(log);
        EXPECT_EQ(changes.back(), "Disconnected (IPC Disconnected)") << text(log);
        EXPECT_NE(std::find(changes.begin(), changes.end(), "Connected"), changes.end()) << text(log);
        run.finish();
        leftovers = run.leftovers();
    }
    EXPECT_TRUE(leftovers.empty()) << ::testing::PrintToString(leftovers);
}

} // namespace
