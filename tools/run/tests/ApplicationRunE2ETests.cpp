// The main job as CI runs it: the build's application, on the headless host, connects to the
// lab through the real helper by a click on the connection's row, shows the tunnel, resolves
// through the client namespace's resolver file as the helper set it, draws its status menu
// and details window, disconnects and quits; a second run loses the helper while connected.
// Split and full DNS each send their names to the servers they should. All leave nothing
// behind, and the resolver file as it was.
#include "tools/run/ApplicationRun.hpp"
#include "tools/run/tests/ApplicationRunTest.hpp"

#include <gtest/gtest.h>

#include "CorvantisCore/IP/HelperDNSAddress.hpp"

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tamberlynrun::ApplicationRun;
using tamberlynrun::ConnectionReading;

const std::string name = ApplicationRun::connectionName;
using tamberlynrun::test::contains;
using tamberlynrun::test::ok;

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

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// What the resolver gives for `name` once it gives `expected`, or its last answer.
std::string resolvedAs(const ApplicationRun& run, const std::string& name, const std::string& expected)
{
    std::string answer;
    for (int i = 0; i < 25 && answer != expected; ++i) {
        answer = run.resolve(name);
        if (answer != expected) std::this_thread::sleep_for(200ms);
    }
    return answer;
}

class ApplicationRunE2E : public tamberlynrun::test::ApplicationRunTest {};

TEST_F(ApplicationRunE2E, ConnectsThroughTheStatusMenuShowsTheTunnelDisconnectsAndQuits)
{
    std::vector<std::string> leftovers;
    const std::string accounts = tamberlynrun::accountFiles();
    {
        helperroot::PrivateEtc etc;
        ASSERT_TRUE(etc.error().empty()) << etc.error();
        // An unprivileged user, as the application would be run from sudo.
        ApplicationRun run({.labName = labName("run"),
                            .user = tamberlynrun::User{helperroot::nobody, helperroot::nobody, "nobody"}});
        ASSERT_TRUE(run.start()) << run.error();
        const auto& lab = run.lab();
        const std::string original = readFile(run.resolverFile());
        ASSERT_FALSE(original.empty());

        ASSERT_EQ(run.control("click " + name), ok);
        auto connected = run.waitForState(name, "Connected", 45s);
        ASSERT_TRUE(connected);
        ASSERT_EQ(connected->value("state"), "Connected") << logText(*connected) << lab.log();
        EXPECT_TRUE(connected->value("interface").starts_with("utun")) << connected->value("interface");
        EXPECT_TRUE(connected->value("ipv4").starts_with("10.8.0.")) << connected->value("ipv4");
        EXPECT_EQ(connected->value("dns"), lab.value("PUSHED_DNS"));
        EXPECT_EQ(connected->value("domains"), lab.value("PUSHED_DOMAIN"));
        EXPECT_TRUE(contains(connected->log, "Initialization Sequence Completed")) << logText(*connected);

        // Through the tunnel: the pushed route's host answers, and the pushed name resolves
        // through the namespace's resolver file, which names the helper's DNS engine.
        EXPECT_EQ(lab.runInClient({"ping", "-c", "2", "-i", "0.2", "-W", "2", lab.value("PUSHED_ROUTE_HOST")}, 10s), 0);
        EXPECT_EQ(resolvedAs(run, lab.value("PUSHED_NAME"), lab.value("PUSHED_ROUTE_HOST")), lab.value("PUSHED_ROUTE_HOST"))
            << readFile(run.resolverFile()) << logText(*run.connection(name));
        EXPECT_NE(readFile(run.resolverFile()).find(std::string("nameserver ") + corvantis::helperDNSAddress + "\n"),
                  std::string::npos)
            << readFile(run.resolverFile());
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
        EXPECT_EQ(readFile(run.resolverFile()), original) << "the resolver as it was";

        ASSERT_EQ(run.control("click Quit Tamberlyn"), ok);
        EXPECT_EQ(run.waitForApplication(20s), 0);
        EXPECT_TRUE(run.endHelper());
        run.finish();
        leftovers = run.leftovers();
    }
    EXPECT_TRUE(leftovers.empty()) << ::testing::PrintToString(leftovers);
    EXPECT_EQ(tamberlynrun::accountFiles(), accounts) << "the helper's account stays in the private /etc";
}

// Split DNS sends the connection's domain to the VPN's server and every other name to the
// namespace's own; full DNS sends both to the VPN's, which knows nothing of the other name, and
// what the helper set passes the application's DNS checks.
class ApplicationRunDNSE2E : public ApplicationRunE2E, public ::testing::WithParamInterface<std::string> {};

TEST_P(ApplicationRunDNSE2E, NamesGoWhereTheDNSModeSendsThemAndTheResolverComesBack)
{
    const std::string mode = GetParam();
    std::vector<std::string> leftovers;
    {
        helperroot::PrivateEtc etc;
        ASSERT_TRUE(etc.error().empty()) << etc.error();
        ApplicationRun run({.labName = labName(mode), .dnsMode = mode});
        ASSERT_TRUE(run.start()) << run.error();
        const auto& lab = run.lab();
        const std::string original = readFile(run.resolverFile());
        const std::string other = lab.value("OTHER_NAME"), pushed = lab.value("PUSHED_NAME");
        ASSERT_EQ(run.resolve(other), lab.value("ORIGINAL_OTHER_ADDRESS")) << "the namespace's own server first";
        ASSERT_EQ(run.resolve(pushed), lab.value("ORIGINAL_PUSHED_ADDRESS"));

        ASSERT_EQ(run.control("click " + name), ok);
        auto connected = run.waitForState(name, "Connected", 45s);
        ASSERT_TRUE(connected);
        ASSERT_EQ(connected->value("state"), "Connected") << logText(*connected);
        EXPECT_EQ(resolvedAs(run, pushed, lab.value("PUSHED_ROUTE_HOST")), lab.value("PUSHED_ROUTE_HOST"))
            << readFile(run.resolverFile()) << logText(*run.connection(name));
        if (mode == "split") {
            EXPECT_EQ(run.resolve(other), lab.value("ORIGINAL_OTHER_ADDRESS")) << readFile(run.resolverFile());
        } else {
            EXPECT_NE(run.resolve(other), lab.value("ORIGINAL_OTHER_ADDRESS")) << readFile(run.resolverFile());
            // The checks run on connecting and on network changes; give the latter a moment.
            std::this_thread::sleep_for(3s);
            auto later = run.connection(name);
            ASSERT_TRUE(later);
            EXPECT_FALSE(contains(later->log, "restoring DNS settings")) << logText(*later);
        }

        ASSERT_EQ(run.control("click " + name), ok);
        auto disconnected = run.waitForState(name, "Disconnected", 30s);
        ASSERT_TRUE(disconnected);
        ASSERT_EQ(disconnected->value("state"), "Disconnected") << logText(*disconnected);
        EXPECT_TRUE(netns::waitFor([&] { return readFile(run.resolverFile()) == original; }, 10s))
            << readFile(run.resolverFile());
        EXPECT_EQ(run.resolve(pushed), lab.value("ORIGINAL_PUSHED_ADDRESS"));
        ASSERT_EQ(run.control("click Quit Tamberlyn"), ok);
        EXPECT_EQ(run.waitForApplication(20s), 0);
        EXPECT_TRUE(run.endHelper());
        run.finish();
        leftovers = run.leftovers();
    }
    EXPECT_TRUE(leftovers.empty()) << ::testing::PrintToString(leftovers);
}

INSTANTIATE_TEST_SUITE_P(Modes, ApplicationRunDNSE2E, ::testing::Values("split", "full"),
                         [](const auto& info) { return info.param; });

// A second start hands its files to the running application whatever bytes their names hold:
// a line feed, bytes that are no UTF-8. Both are imported.
TEST_F(ApplicationRunE2E, ASecondStartHandsOverFilesWhoseNamesHoldAnyByte)
{
    std::vector<std::string> leftovers;
    {
        helperroot::PrivateEtc etc;
        ASSERT_TRUE(etc.error().empty()) << etc.error();
        ApplicationRun run({.labName = labName("bytes")});
        ASSERT_TRUE(run.start()) << run.error();
        const auto imported = [&] {
            const auto alerts = run.control("alerts").value_or(std::vector<std::string>{});
            return std::count_if(alerts.begin(), alerts.end(), [](const auto& l) { return l.starts_with("Connection Imported\t"); });
        };
        const auto importedBefore = imported();
        const auto rowsBefore = run.control("rows").value_or(std::vector<std::string>{}).size();
        std::vector<std::string> names;
        for (const std::string name : {std::string("two\nlines.conf"), std::string("caf\xE9.conf")}) {
            const fs::path path = run.root() / "import" / name;
            fs::copy_file(run.root() / "import" / (std::string(ApplicationRun::connectionName) + ".conf"), path);
            names.push_back(path.string());
        }
        EXPECT_EQ(run.secondStart(names), 0) << "the running application took them";
        for (int i = 0; i < 100 && imported() < importedBefore + 2; ++i) std::this_thread::sleep_for(100ms);
        EXPECT_EQ(imported(), importedBefore + 2) << text(run.control("alerts").value_or(std::vector<std::string>{}));
        EXPECT_EQ(run.control("rows").value_or(std::vector<std::string>{}).size(), rowsBefore + 2)
            << text(run.control("rows").value_or(std::vector<std::string>{}));
        run.finish();
        leftovers = run.leftovers();
    }
    EXPECT_TRUE(leftovers.empty()) << ::testing::PrintToString(leftovers);
}

TEST_F(ApplicationRunE2E, QuitWhileConnectedDisconnectsFirstThenEnds)
{
    std::vector<std::string> leftovers;
    {
        helperroot::PrivateEtc etc;
        ASSERT_TRUE(etc.error().empty()) << etc.error();
        ApplicationRun run({.labName = labName("quit"), .managedEdition = true});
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

// Quitting while connected takes the settings and details windows down at once, before the
// connection is down: the helper is held (stopped) meanwhile so that the quit cannot finish first.
TEST_F(ApplicationRunE2E, QuitWhileConnectedClosesTheSettingsAndDetailsWindowsAtOnce)
{
    std::vector<std::string> leftovers;
    {
        helperroot::PrivateEtc etc;
        ASSERT_TRUE(etc.error().empty()) << etc.error();
        ApplicationRun run({.labName = labName("quitwin")});
        ASSERT_TRUE(run.start()) << run.error();
        ASSERT_EQ(run.control("click " + name), ok);
        auto connected = run.waitForState(name, "Connected", 45s);
        ASSERT_TRUE(connected);
        ASSERT_EQ(connected->value("state"), "Connected") << logText(*connected);
        ASSERT_TRUE(tamberlynrun::test::openSettings(run, "\"" + name + "\""));
        ASSERT_TRUE(run.click("Details…"));
        const auto both = [](const auto& titles) { return contains(titles, "Settings") && contains(titles, "Tamberlyn Details"); };
        auto shown = run.waitForReply("windows", both, 10s);
        ASSERT_TRUE(shown && both(*shown)) << (shown ? text(*shown) : "");

        const pid_t helper = run.helperPid();
        ASSERT_GT(helper, 0);
        ASSERT_EQ(::kill(helper, SIGSTOP), 0);
        // Resumed on every path out, once.
        struct Resume {
            pid_t pid;
            void now()
            {
                if (pid > 0) ::kill(std::exchange(pid, -1), SIGCONT);
            }
            ~Resume() { now(); }
        } resume{helper};
        ASSERT_EQ(run.control("click Quit Tamberlyn"), ok);
        const auto neither = [](const auto& titles) { return !contains(titles, "Settings") && !contains(titles, "Tamberlyn Details"); };
        auto left = run.waitForReply("windows", neither, 5s);
        ASSERT_TRUE(left) << "the application ended before the connection was down";
        EXPECT_TRUE(neither(*left)) << text(*left);
        auto reading = run.connection(name);
        EXPECT_TRUE(reading && reading->value("state") != "Disconnected") << "the windows must go before the connection";

        resume.now();
        EXPECT_EQ(run.waitForApplication(20s), 0) << "the last connection down answers the waiting quit";
        run.finish();
        leftovers = run.leftovers();
    }
    EXPECT_TRUE(leftovers.empty()) << ::testing::PrintToString(leftovers);
}

// A "Preconfigure" folder beside the bundle is the library's first connection at the first
// launch, and is gone afterwards.
TEST_F(ApplicationRunE2E, APreconfiguredFolderBesideTheBundleIsImportedAtLaunchAndDeleted)
{
    std::vector<std::string> leftovers;
    {
        helperroot::PrivateEtc etc;
        ASSERT_TRUE(etc.error().empty()) << etc.error();
        ApplicationRun run({.labName = labName("pre"), .preconfigured = true});
        ASSERT_TRUE(run.start()) << run.error();
        EXPECT_FALSE(fs::exists(run.preconfigureFolder()));
        ASSERT_EQ(run.control("click " + name), ok);
        auto connected = run.waitForState(name, "Connected", 45s);
        ASSERT_TRUE(connected);
        EXPECT_EQ(connected->value("state"), "Connected") << logText(*connected);
        ASSERT_EQ(run.control("click " + name), ok);
        run.waitForState(name, "Disconnected", 20s);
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
        ApplicationRun run({.labName = labName("many"), .spareConnections = 499});
        ASSERT_TRUE(run.start()) << run.error();
        auto rows = run.control("rows");
        ASSERT_TRUE(rows);
        EXPECT_TRUE(contains(*rows, "spare-499")) << text(*rows);
        EXPECT_EQ(std::count_if(rows->begin(), rows->end(), [](const auto& row) { return row.starts_with("spare-"); }), 499);

        ASSERT_EQ(run.control("click Quit Tamberlyn"), ok);
        EXPECT_EQ(run.waitForApplication(60s), 0);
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
        ApplicationRun run({.labName = labName("lost"), .managedEdition = true});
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
