// The installed helper's DNS in a namespace of the test's own: split-DNS registrations of two
// tunnel-named links share the real engine on the helper's DNS address, each link's domains
// going to its dnsmasq and every other name to the machine's own, through the resolver file
// `ip netns exec` mounts from /etc/netns/<name>; a helper killed with SIGKILL leaves its file
// and its engine, and the next start puts the file back byte for byte and lets a new engine
// listen.
#include "tests/support/HelperRootSupport.hpp"
#include "tests/support/core/PrivateEtc.hpp"
#include "tests/support/NetnsHarness.hpp"

#include "CorvantisCore/IP/HelperDNSAddress.hpp"
#include "platform/foundation/PropertyListJSON.hpp"

#include <signal.h>

using namespace helperroot;
using namespace std::chrono_literals;
using platform::PropertyList;

namespace {

const std::string service = "com.corvantis.TamberlynHelper";
const std::string original = "# the namespace's own\nnameserver 127.0.2.9\nsearch home.test\n";

// The content of "registerInterface" for a split-DNS link.
std::string splitRegistration(const std::string& interface, const std::string& server, const std::string& domain)
{
    using Array = PropertyList::Array;
    const PropertyList content(PropertyList::Dictionary{{"interface", PropertyList(interface)},
                                                        {"dnsServers", PropertyList(Array{PropertyList(server)})},
                                                        {"winsServers", PropertyList(Array{})},
                                                        {"domain", PropertyList(domain)},
                                                        {"searchDomains", PropertyList(Array{PropertyList(domain)})},
                                                        {"fullDNS", PropertyList(false)},
                                                        {"proxies", PropertyList(PropertyList::Dictionary{})},
                                                        {"ipv4Gateway", PropertyList("")},
                                                        {"ipv6Gateway", PropertyList("")},
                                                        {"allowIPv4DefaultRouteOverride", PropertyList(false)},
                                                        {"allowIPv6DefaultRouteOverride", PropertyList(false)},
                                                        {"vpnServer", PropertyList("192.0.2.1")},
                                                        {"isRepair", PropertyList(false)},
                                                        {"dnsLogLevel", PropertyList("info")}});
    const auto bytes = platform::jsonData(content);
    return "registerInterface " + std::string(bytes.begin(), bytes.end());
}

std::string statusOf(Child& client, const std::string& line)
{
    client.write(line);
    auto reply = client.readLine(20s);
    if (!reply || *reply == "NONE") return "none";
    auto value = parseJSON(*reply);
    const auto* status = value.find("status");
    return status && status->isString() ? *status->asString() : "?";
}

class HelperDNSRoot : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!netns::isRoot()) GTEST_SKIP() << "needs root";
        if (::access("/usr/sbin/dnsmasq", X_OK) != 0) GTEST_SKIP() << "needs dnsmasq";
        signal(SIGPIPE, SIG_IGN);
    }
};

TEST_F(HelperDNSRoot, SplitRegistrationsShareTheEngineAndAKilledHelpersFileComesBack)
{
    PrivateEtc etc;
    ASSERT_TRUE(etc.error().empty()) << etc.error();
    HelperRoot root;
    root.installHelper(root.helperPath());
    netns::Namespace ns("hdns");
    for (const auto& [link, address] : {std::pair{"utun8", "10.60.8.2/24"}, std::pair{"utun9", "10.60.9.2/24"}}) {
        const std::string peer = std::string(link) + "peer";
        ASSERT_EQ(ns.ip({"link", "add", link, "type", "veth", "peer", "name", peer}), 0);
        ASSERT_EQ(ns.ip({"addr", "add", address, "dev", link}), 0);
        ASSERT_EQ(ns.ip({"link", "set", peer, "up"}), 0);
        ASSERT_EQ(ns.ip({"link", "set", link, "up"}), 0);
    }
    // Each link's server, and the machine's own, answer the same names differently.
    const std::vector<std::pair<std::string, std::vector<std::string>>> servers{
        {"127.0.2.1", {"/host.one.test/10.1.1.1", "/other.test/10.1.1.9"}},
        {"127.0.2.2", {"/host.two.test/10.2.2.2", "/host.one.test/10.2.2.1"}},
        {"127.0.2.9", {"/host.one.test/10.9.1.1", "/host.two.test/10.9.2.2", "/other.test/10.9.9.9"}}};
    for (const auto& [address, answers] : servers) {
        std::vector<std::string> argv{"/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                                      "--no-hosts", "--bind-interfaces", "--listen-address=" + address, "--pid-file="};
        for (const auto& answer : answers) argv.push_back("--address=" + answer);
        ns.start(argv);
    }
    const fs::path resolver = fs::path("/etc/netns") / ns.name() / "resolv.conf";
    fs::create_directories(resolver.parent_path());
    std::ofstream(resolver, std::ios::binary) << original;
    struct RemoveFolder {
        fs::path path;
        ~RemoveFolder()
        {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } removeFolder{resolver.parent_path()};

    // Through the file, as any program of the namespace resolves.
    auto resolve = [&](const std::string& name) {
        std::string output;
        ns.exec({"getent", "hosts", name}, 10s, &output);
        return output.substr(0, output.find_first_of(" \t\n"));
    };
    ASSERT_TRUE(netns::waitFor([&] { return resolve("other.test") == "10.9.9.9"; }, 5s)) << "the machine's own server";

    // The engine leaves root for the daemon account, which an OpenVPN start would have made.
    auto environment = root.environment();
    std::vector<std::string> createUser{"/usr/bin/env"};
    for (const auto& [name, value] : environment) createUser.push_back(name + "=" + value);
    for (const auto& word : {root.helperPath().string(), std::string("-createDaemonUser"), std::string("YES")})
        createUser.push_back(word);
    ASSERT_EQ(ns.exec(createUser), 0);
    auto helper = std::make_unique<Child>(
        std::vector<std::string>{"/usr/sbin/ip", "netns", "exec", ns.name(), root.helperPath().string()}, environment);
    ASSERT_TRUE(root.waitForSocket());
    const fs::path clientPath = root.client("full", "1744");
    {
        Child client({clientPath.string(), service}, environment);
        ASSERT_EQ(statusOf(client, splitRegistration("utun8", "127.0.2.1", "one.test")), "OK");
        ASSERT_EQ(statusOf(client, splitRegistration("utun9", "127.0.2.2", "two.test")), "OK");
        const std::string file = netns::readFile(resolver);
        EXPECT_NE(file.find(std::string("\nnameserver ") + corvantis::helperDNSAddress + "\nsearch home.test one.test two.test\n"),
                  std::string::npos)
            << file;
        EXPECT_EQ(resolve("host.one.test"), "10.1.1.1");
        EXPECT_EQ(resolve("host.two.test"), "10.2.2.2");
        EXPECT_EQ(resolve("other.test"), "10.9.9.9");

        // The other link's domains stay; the first link's names go where everything else goes.
        client.write("unregisterInterface {\"interface\":\"utun8\"}");
        ASSERT_TRUE(client.readLine(20s));
        EXPECT_EQ(resolve("host.two.test"), "10.2.2.2");
        EXPECT_EQ(resolve("host.one.test"), "10.9.1.1");
        EXPECT_NE(netns::readFile(resolver).find("\nsearch home.test two.test\n"), std::string::npos)
            << netns::readFile(resolver);
        client.closeInput();
        client.waitFor(10s);
    }

    // Killed while registered: its file and its engine stay behind.
    ASSERT_EQ(::kill(helper->pid(), SIGKILL), 0);
    helper->waitFor(10s);
    helper.reset();
    EXPECT_NE(netns::readFile(resolver), original);
    EXPECT_EQ(resolve("host.two.test"), "10.2.2.2") << "the old engine serves on";
    fs::remove(root.socketPath());

    helper = std::make_unique<Child>(
        std::vector<std::string>{"/usr/sbin/ip", "netns", "exec", ns.name(), root.helperPath().string()}, environment);
    ASSERT_TRUE(root.waitForSocket());
    EXPECT_EQ(netns::readFile(resolver), original) << "restored byte for byte at the start";
    EXPECT_NE(ns.exec({"dig", "+short", "+time=1", "+tries=1", std::string("@") + corvantis::helperDNSAddress, "host.two.test"}),
              0)
        << "the old engine is gone";
    {
        Child client({clientPath.string(), service}, environment);
        ASSERT_EQ(statusOf(client, splitRegistration("utun9", "127.0.2.2", "two.test")), "OK");
        EXPECT_EQ(resolve("host.two.test"), "10.2.2.2") << "a new engine listens";
        client.write("unregisterInterface {\"interface\":\"utun9\"}");
        ASSERT_TRUE(client.readLine(20s));
        EXPECT_EQ(netns::readFile(resolver), original);
        client.closeInput();
        client.waitFor(10s);
    }
    // The helper ignores signals while it still counts a client, and the client's end reaches
    // it on its own time: signal again until it goes.
    std::optional<int> status;
    for (int attempt = 0; attempt < 30 && !status; ++attempt) {
        ::kill(helper->pid(), SIGTERM);
        status = helper->waitFor(500ms);
    }
    EXPECT_EQ(status, 0);
}

} // namespace
