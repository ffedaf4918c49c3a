// The content filter on real traffic: the extension runs in a namespace of its own, with a
// veth peer namespace that listens, and the application's end connected over the command
// channel of a test root.

#include "network-extension/Extension/FilterDataProvider.hpp"
#include "platform/netfilter/NEProvider.hpp"
#include "platform/foundation/PropertyListSerialization.hpp"
#include "platform/netfilter/FilterConfiguration.hpp"
#include "tests/support/HelperRootSupport.hpp"
#include "tests/support/NetnsHarness.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <sstream>

namespace tamberlyn::extension {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The two ends of the veth pair. The filtered side is where the extension runs, and the peer side
// holds the server that the tests try to reach.
constexpr const char* peerAddress = "10.201.0.2";
constexpr const char* filteredAddress = "10.201.0.1";
// The application connects by this name, and the tests look for run/<name>.socket to learn whether
// the state exists.
constexpr const char* serviceName = "Q5HN2WK8ZT.com.corvantis.app-group.TamberlynNetworkExtension";

fs::path built(const char* program) { return fs::path(TAMBERLYN_BINARY_DIR) / "network-extension/Extension" / program; }

// Shows whether the filter's rules are installed in the namespace, going by the table name in
// nft's listing.
bool hasTable(const netns::Namespace& ns)
{
    std::string out;
    ns.exec({"nft", "list", "tables"}, 5s, &out);
    return out.find("tamberlyn_filter") != std::string::npos;
}

// Shows whether a process is reading the filter's queue. The kernel lists one bound queue per line
// with its number first, and the whole field is compared, so a number that merely begins alike
// does not match.
bool hasQueue(const netns::Namespace& ns)
{
    std::string out;
    ns.exec({"cat", "/proc/net/netfilter/nfnetlink_queue"}, 5s, &out);
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string first;
        fields >> first;
        if (first == std::to_string(platform::FilterHost::defaultQueueNumber)) return true;
    }
    return false;
}

class ContentFilterRoot : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The skip leaves SetUp before the namespaces exist. TearDown still runs, and resetting
        // the empty members does nothing.
        if (!netns::isRoot()) GTEST_SKIP() << "needs root";
        // Writing to a child that has already ended would otherwise kill the test program.
        std::signal(SIGPIPE, SIG_IGN);
        filtered.emplace("nf");
        peer.emplace("nfpeer");
        for (auto* ns : {&*filtered, &*peer})
            // No address autoconfiguration: nothing leaves the filtered side unless a test sends it.
            ns->exec({"sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1"});
        // The filtered side's end is veth-a, the name that the expected log lines contain, and the
        // peer's is veth-b.
        ASSERT_TRUE(netns::linkWithVeth(*filtered, std::string(filteredAddress) + "/24", *peer,
                                        std::string(peerAddress) + "/24"));
        peer->start({"/usr/bin/python3", "-m", "http.server", "8080", "--bind", peerAddress});
        // The server is tried from its own namespace first, so that a failure from the filtered
        // side later on is due to the filter and not to a server still starting.
        ASSERT_TRUE(netns::waitFor(
            [&] { return peer->exec({"curl", "-s", "-o", "/dev/null", "-m", "1", url()}, 3s) == 0; }, 10s));
        // Sets the test root's environment in this process as well, because configure() saves the
        // configuration from here.
        for (const auto& [name, value] : testRoot.environment()) ::setenv(name.c_str(), value.c_str(), 1);
        auto info = platform::PropertyListSerialization::readFile(fs::path(TAMBERLYN_SOURCE_DIR) /
                                                                  "resources/TamberlynNetworkExtension/Info.plist");
        // The extension takes its service name from the dictionary in its signature, so the copy
        // is signed with the contents of the real Info.plist.
        extensionPath = testRoot.signedCopy(built("TamberlynNetworkExtension"), testRoot.root() / "tools/TamberlynNetworkExtension",
                                            "com.tamberlynvpn.Tamberlyn.TamberlynNetworkExtension", helperroot::team,
                                            *info.asDictionary());
    }
    void TearDown() override
    {
        application.reset();
        // The process belongs to the filtered namespace, so the pointer is dropped before the
        // namespace is destroyed.
        extension = nullptr;
        peer.reset();
        filtered.reset(); // stops what runs in it, then removes it with its tables
    }

    static std::string url(const char* address = peerAddress, int port = 8080)
    {
        return "http://" + std::string(address) + ":" + std::to_string(port) + "/";
    }

    // Saves the configuration that the extension follows. It can be called before a start or while
    // the extension runs. A failed assertion here leaves only this helper, and the test goes on.
    void configure(bool enabled)
    {
        std::string error;
        ASSERT_TRUE((platform::FilterConfiguration{enabled, true, true, "Tamberlyn"}).save(&error)) << error;
    }

    void startExtension()
    {
        // Runs the extension through env, which puts the test root's variables into its
        // environment.
        std::vector<std::string> argv = {"env"};
        for (const auto& [name, value] : testRoot.environment()) argv.push_back(name + "=" + value);
        argv.push_back(extensionPath.string());
        // Points to the process started last. A second call replaces the pointer without stopping
        // the earlier process.
        extension = &filtered->start(argv, (testRoot.root() / "extension.log").string());
    }

    // Copies the client program and signs it with the given identifier. The same code can thus
    // appear to the filter as any program, and only its signature differs.
    fs::path signedClient(const std::string& name, const std::string& identifier)
    {
        return testRoot.signedCopy(built("extension-test-client"), testRoot.root() / "bin" / name, identifier,
                                   helperroot::team, {{"CFBundleVersion", platform::PropertyList("1744")}});
    }

    // Connects as the application and waits for the answer to "test".
    void connectApplication()
    {
        application.emplace(std::vector<std::string>{signedClient("application", "com.tamberlynvpn.Tamberlyn").string(),
                                                     "listen", serviceName},
                            testRoot.environment());
        // The reply proves that the command channel works both ways before a test relies on log
        // lines. The socket has to exist by then, so tests wait for it first.
        auto reply = application->readLine(10s);
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, "REPLY {\"status\":\"OK\"}");
    }

    // The log lines the application receives until none comes for a while.
    std::vector<std::string> logLines(std::chrono::milliseconds quiet = 700ms)
    {
        std::vector<std::string> lines;
        // Reading ends after a pause of 700 ms without output. The lines are used up, so the next
        // call starts with the next flow's lines, and output other than "LOG " lines is dropped.
        while (auto line = application->readLine(quiet)) {
            if (line->rfind("LOG ", 0) == 0) lines.push_back(line->substr(4));
        }
        return lines;
    }

    std::string connectFrom(const fs::path& program)
    {
        std::string out;
        // The program runs inside the filtered namespace, so its connection meets the filter. The
        // result is what it printed, including the line break.
        filtered->exec({program.string(), "connect", peerAddress, "8080"}, 10s, &out);
        return out;
    }

    // Declared first and therefore destroyed last, after the processes and namespaces that use its
    // files.
    helperroot::HelperRoot testRoot;
    std::optional<netns::Namespace> filtered;
    std::optional<netns::Namespace> peer;
    fs::path extensionPath;
    netns::Process* extension = nullptr;
    std::optional<helperroot::Child> application;
};

// The lines of one blocked flow, repeated for each retransmitted first packet.
void expectRepeats(const std::vector<std::string>& lines, const std::vector<std::string>& one)
{
    ASSERT_GE(lines.size(), one.size());
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], one[i % one.size()]) << "line " << i;
}

TEST_F(ContentFilterRoot, BlocksOtherProgramsAndPassesOursInboundAndICMP)
{
    configure(true);
    startExtension();
    // Both are needed: the table sends new flows to the queue, and the queue entry shows that the
    // extension is reading it.
    ASSERT_TRUE(netns::waitFor([&] { return hasTable(*filtered) && hasQueue(*filtered); }, 10s))
        << netns::readFile(testRoot.root() / "extension.log");
    // No flow or packet yet: the state, and its server, do not exist.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(fs::exists(testRoot.root() / "run" / (std::string(serviceName) + ".socket")));

    // ICMP is never queued; the packet filter sees it leave and makes the state.
    EXPECT_EQ(filtered->exec({"ping", "-c", "1", "-W", "2", peerAddress}, 5s), 0);
    ASSERT_TRUE(netns::waitFor([&] { return fs::exists(testRoot.root() / "run" / (std::string(serviceName) + ".socket")); }, 5s));
    // Only possible now that the ping has brought the socket into being. It must come before the
    // first flow whose log lines are checked.
    connectApplication();

    // curl, unsigned: decided by its local address, which is on no VPN interface.
    EXPECT_NE(filtered->exec({"curl", "-s", "-o", "/dev/null", "-m", "2", url()}, 10s), 0);
    expectRepeats(logLines(), {"Flow with network interface: veth-a", FilterDataProvider::blockedLine});

    // Signed, but by no identifier of ours.
    auto otherCurl = testRoot.signedCopy("/usr/bin/curl", testRoot.root() / "bin/curl", "se.haxx.curl", "OTHERTEAM0", {});
    EXPECT_NE(filtered->exec({otherCurl.string(), "-s", "-o", "/dev/null", "-m", "2", url()}, 10s), 0);
    expectRepeats(logLines(), {"New flow with bundle id se.haxx.curl", "Flow with network interface: veth-a",
                               FilterDataProvider::blockedLine});

    for (const char* identifier : {"tamberlyn_openvpn", "com.corvantis.TamberlynHelper", "com.tamberlynvpn.Tamberlyn"}) {
        SCOPED_TRACE(identifier);
        auto program = signedClient(std::string("connect-") + identifier, identifier);
        EXPECT_EQ(connectFrom(program), "CONNECTED\n");
        // Compared exactly, without repeats: an allowed first packet gets its answer and is not
        // sent again.
        EXPECT_EQ(logLines(), (std::vector<std::string>{std::string("New flow with bundle id ") + identifier,
                                                        std::string("ALLOW: Bundle id ") + identifier}));
    }

    // A connection into the filtered side: its packets out are replies, never new.
    filtered->start({"/usr/bin/python3", "-m", "http.server", "8081", "--bind", filteredAddress});
    EXPECT_TRUE(netns::waitFor(
        [&] { return peer->exec({"curl", "-s", "-o", "/dev/null", "-m", "1", url(filteredAddress, 8081)}, 3s) == 0; }, 10s));
    // The replies of the server on the filtered side caused no verdict and so no log line.
    EXPECT_TRUE(logLines().empty());

    // An orderly stop removes the table and the queue, after which the unsigned curl that was
    // blocked before gets through.
    extension->stop();
    EXPECT_FALSE(hasTable(*filtered));
    EXPECT_FALSE(hasQueue(*filtered));
    EXPECT_EQ(filtered->exec({"curl", "-s", "-o", "/dev/null", "-m", "2", url()}, 10s), 0);
}

TEST_F(ContentFilterRoot, FollowsTheConfigurationAndFailsClosedWhenTheHostDies)
{
    configure(false);
    startExtension();
    // There is no event to wait for when nothing should happen, so a fixed pause gives the
    // extension time to install rules, which it must not do while disabled.
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(hasTable(*filtered));
    EXPECT_EQ(filtered->exec({"curl", "-s", "-o", "/dev/null", "-m", "2", url()}, 10s), 0);

    // The extension is already running. It has to notice the changed configuration by itself and
    // install the filter without a restart.
    configure(true);
    ASSERT_TRUE(netns::waitFor([&] { return hasTable(*filtered) && hasQueue(*filtered); }, 10s))
        << netns::readFile(testRoot.root() / "extension.log");
    EXPECT_NE(filtered->exec({"curl", "-s", "-o", "/dev/null", "-m", "2", url()}, 10s), 0);

    configure(false);
    // Switching off must remove the rules as well as the queue. Rules left without a reader would
    // block new flows, as the end of this test shows.
    ASSERT_TRUE(netns::waitFor([&] { return !hasTable(*filtered) && !hasQueue(*filtered); }, 10s));
    EXPECT_EQ(filtered->exec({"curl", "-s", "-o", "/dev/null", "-m", "2", url()}, 10s), 0);

    // Killed while filtering: the rules stay and nothing reads the queue, so new flows fail.
    configure(true);
    ASSERT_TRUE(netns::waitFor([&] { return hasTable(*filtered) && hasQueue(*filtered); }, 10s));
    // SIGKILL cannot be caught, so the extension gets no chance to clean up.
    ASSERT_EQ(::kill(extension->pid(), SIGKILL), 0);
    ASSERT_TRUE(netns::waitFor([&] { return !extension->running(); }, 5s));
    // The table lives in the kernel and outlasts the process. With nothing reading the queue, curl
    // fails.
    EXPECT_TRUE(hasTable(*filtered));
    EXPECT_NE(filtered->exec({"curl", "-s", "-o", "/dev/null", "-m", "2", url()}, 10s), 0);

    // The next start removes what the dead one left before it looks at the configuration.
    configure(false);
    startExtension();
    // The filter is disabled for this start, so the table that disappears can only be the one left
    // by the killed process.
    EXPECT_TRUE(netns::waitFor([&] { return !hasTable(*filtered); }, 10s));
    EXPECT_EQ(filtered->exec({"curl", "-s", "-o", "/dev/null", "-m", "2", url()}, 10s), 0);
}

TEST_F(ContentFilterRoot, FiltersIPv6FlowsAlike)
{
    // SetUp turned IPv6 off, so it is turned on again here. Both interface names are given to both
    // namespaces although each holds only one of them, and the result is not checked.
    for (auto* ns : {&*filtered, &*peer})
        ns->exec({"sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=0", "net.ipv6.conf.veth-a.disable_ipv6=0",
                  "net.ipv6.conf.veth-b.disable_ipv6=0"});
    // nodad skips duplicate address detection. Otherwise the address would be tentative at first
    // and could not be used right away.
    ASSERT_EQ(filtered->ip({"addr", "add", "fd00:201::1/64", "dev", "veth-a", "nodad"}), 0);
    ASSERT_EQ(peer->ip({"addr", "add", "fd00:201::2/64", "dev", "veth-b", "nodad"}), 0);
    peer->start({"/usr/bin/python3", "-m", "http.server", "8082", "--bind", "fd00:201::2"});
    const std::string url6 = "http://[fd00:201::2]:8082/";
    ASSERT_TRUE(netns::waitFor([&] { return peer->exec({"curl", "-s", "-o", "/dev/null", "-m", "1", url6}, 3s) == 0; }, 10s));

    configure(true);
    startExtension();
    ASSERT_TRUE(netns::waitFor([&] { return hasTable(*filtered) && hasQueue(*filtered); }, 10s));
    // As with IPv4, the ping is not queued, but the packet filter sees it leave and creates the
    // state whose socket is awaited next.
    EXPECT_EQ(filtered->exec({"ping", "-6", "-c", "1", "-W", "2", "fd00:201::2"}, 5s), 0);
    ASSERT_TRUE(netns::waitFor([&] { return fs::exists(testRoot.root() / "run" / (std::string(serviceName) + ".socket")); }, 5s));
    connectApplication();

    // Unsigned and on veth-a: the same verdict and the same lines as for the IPv4 flow.
    EXPECT_NE(filtered->exec({"curl", "-s", "-o", "/dev/null", "-m", "2", url6}, 10s), 0);
    expectRepeats(logLines(), {"Flow with network interface: veth-a", FilterDataProvider::blockedLine});

    std::string out;
    // Run directly because connectFrom() has the IPv4 address and port built in. The allowed
    // identifier must pass here too, with one pair of lines.
    filtered->exec({signedClient("openvpn6", "tamberlyn_openvpn").string(), "connect", "fd00:201::2", "8082"}, 10s, &out);
    EXPECT_EQ(out, "CONNECTED\n");
    EXPECT_EQ(logLines(), (std::vector<std::string>{"New flow with bundle id tamberlyn_openvpn",
                                                    "ALLOW: Bundle id tamberlyn_openvpn"}));
}

} // namespace
} // namespace tamberlyn::extension
