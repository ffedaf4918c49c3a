// The installed helper's DNS in a namespace of the test's own: split-DNS registrations of two
// tunnel-named links share the real engine on the helper's DNS address, each link's domains
// going to its dnsmasq and every other name to the machine's own, through the resolver file
// `ip netns exec` mounts from /etc/netns/<name>. A helper killed with SIGKILL, registered for
// full or split DNS, takes its engine with it and its guard puts the file back byte for byte and
// clears its store services at once; the next start lets a new engine listen.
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

// The content of "registerInterface" for a link; a full-DNS one builds on the link itself,
// which a loopback VPN server allows in a namespace without a primary service.
std::string registration(const std::string& interface, const std::string& server, const std::string& domain,
                         bool fullDNS = false)
{
    using Array = PropertyList::Array;
    const PropertyList content(PropertyList::Dictionary{{"interface", PropertyList(interface)},
                                                        {"dnsServers", PropertyList(Array{PropertyList(server)})},
                                                        {"winsServers", PropertyList(Array{})},
                                                        {"domain", PropertyList(domain)},
                                                        {"searchDomains", PropertyList(Array{PropertyList(domain)})},
                                                        {"fullDNS", PropertyList(fullDNS)},
                                                        {"proxies", PropertyList(PropertyList::Dictionary{})},
                                                        {"ipv4Gateway", PropertyList("")},
                                                        {"ipv6Gateway", PropertyList("")},
                                                        {"allowIPv4DefaultRouteOverride", PropertyList(false)},
                                                        {"allowIPv6DefaultRouteOverride", PropertyList(false)},
                                                        {"vpnServer", PropertyList(fullDNS ? "127.0.0.1" : "192.0.2.1")},
                                                        {"isRepair", PropertyList(false)},
                                                        {"dnsLogLevel", PropertyList("info")}});
    const auto bytes = platform::jsonData(content);
    return "registerInterface " + std::string(bytes.begin(), bytes.end());
}

std::string splitRegistration(const std::string& interface, const std::string& server, const std::string& domain)
{
    return registration(interface, server, domain);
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

// A private /etc, a test root with the helper installed, and a namespace with the links utun8
// and utun9, each link's dnsmasq and the machine's own server (127.0.2.9, in the namespace's
// resolver file). Each answers the same names differently. Members go in reverse order.
class DNSNamespace {
public:
    explicit DNSNamespace(const std::string& suffix) : ns(suffix)
    {
        if (!etc.error().empty()) {
            error = etc.error();
            return;
        }
        root.installHelper(root.helperPath());
        for (const auto& [link, address] : {std::pair{"utun8", "10.60.8.2/24"}, std::pair{"utun9", "10.60.9.2/24"}}) {
            const std::string peer = std::string(link) + "peer";
            if (ns.ip({"link", "add", link, "type", "veth", "peer", "name", peer}) != 0 ||
                ns.ip({"addr", "add", address, "dev", link}) != 0 || ns.ip({"link", "set", peer, "up"}) != 0 ||
                ns.ip({"link", "set", link, "up"}) != 0) {
                error = std::string("cannot make the link ") + link;
                return;
            }
        }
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
        resolver = fs::path("/etc/netns") / ns.name() / "resolv.conf";
        fs::create_directories(resolver.parent_path());
        std::ofstream(resolver, std::ios::binary) << original;
        if (!netns::waitFor([&] { return resolve("other.test") == "10.9.9.9"; }, 5s)) {
            error = "the machine's own server does not answer";
            return;
        }
        // The engine leaves root for the daemon account, which an OpenVPN start would have made.
        std::vector<std::string> createUser{"/usr/bin/env"};
        for (const auto& [name, value] : root.environment()) createUser.push_back(name + "=" + value);
        for (const auto& word : {root.helperPath().string(), std::string("-createDaemonUser"), std::string("YES")})
            createUser.push_back(word);
        if (ns.exec(createUser) != 0) error = "cannot make the daemon account";
    }
    ~DNSNamespace()
    {
        helper.reset();
        std::error_code ignored;
        if (!resolver.empty()) fs::remove_all(resolver.parent_path(), ignored);
    }

    bool startHelper()
    {
        fs::remove(root.socketPath());
        helper = std::make_unique<Child>(
            std::vector<std::string>{"/usr/sbin/ip", "netns", "exec", ns.name(), root.helperPath().string()},
            root.environment());
        return root.waitForSocket();
    }
    // Through the file, as any program of the namespace resolves.
    std::string resolve(const std::string& name) const
    {
        std::string output;
        ns.exec({"getent", "hosts", name}, 10s, &output);
        return output.substr(0, output.find_first_of(" \t\n"));
    }
    bool engineAnswers(const std::string& name) const
    {
        return ns.exec({"dig", "+short", "+time=1", "+tries=1", std::string("@") + corvantis::helperDNSAddress, name}) == 0;
    }
    // The store's keys of our services.
    std::vector<std::string> serviceKeys() const
    {
        std::vector<std::string> found;
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(root.root() / "run/store", ignored))
            if (entry.path().filename().string().find("com.corvantis.Tamberlyn.") != std::string::npos)
                found.push_back(entry.path().filename().string());
        return found;
    }
    // Processes of the root's helper program: the service, its guard, its engine.
    std::vector<pid_t> helperProcesses() const
    {
        std::vector<pid_t> found;
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::error_code unreadable;
            if (fs::read_symlink(entry.path() / "exe", unreadable) == root.helperPath() && !unreadable &&
                netns::readFile(entry.path() / "status").find("\nState:\tZ") == std::string::npos)
                found.push_back(static_cast<pid_t>(std::stol(name)));
        }
        return found;
    }

    PrivateEtc etc;
    HelperRoot root;
    netns::Namespace ns;
    fs::path resolver;
    std::string error;  // empty when ready
    std::unique_ptr<Child> helper;
};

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
    DNSNamespace lab("hdns");
    ASSERT_EQ(lab.error, "");
    const fs::path& resolver = lab.resolver;
    auto resolve = [&](const std::string& name) { return lab.resolve(name); };
    HelperRoot& root = lab.root;
    auto& helper = lab.helper;
    ASSERT_TRUE(lab.startHelper());
    const fs::path clientPath = root.client("full", "1744");
    {
        Child client({clientPath.string(), service}, root.environment());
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

    // Killed while registered: its file comes back and its engine goes with it.
    ASSERT_EQ(::kill(helper->pid(), SIGKILL), 0);
    helper->waitFor(10s);
    helper.reset();
    EXPECT_TRUE(netns::waitFor([&] { return netns::readFile(resolver) == original; }, 2s)) << netns::readFile(resolver);
    EXPECT_EQ(resolve("host.two.test"), "10.9.2.2") << "the machine's own server answers again";

    ASSERT_TRUE(lab.startHelper());
    EXPECT_EQ(netns::readFile(resolver), original) << "still byte for byte after the start";
    EXPECT_FALSE(lab.engineAnswers("host.two.test")) << "the old engine is gone";
    {
        Child client({clientPath.string(), service}, root.environment());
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
    EXPECT_EQ(lab.helperProcesses(), std::vector<pid_t>{}) << "its guard has ended before it";
}

// A helper killed with SIGKILL while a client is registered: within two seconds and with no
// helper running, the resolver file is the original byte for byte, names resolve through the
// machine's own server, the engine answers no more, the store holds none of our services and
// no process of the helper's program is left.
struct KilledCase {
    const char* name;
    bool fullDNS;
    // Answered by the link's server while registered, by the machine's own after the kill.
    const char* lookup;
    const char* throughTheLink;
    const char* throughTheMachine;
};
void PrintTo(const KilledCase& c, std::ostream* out) { *out << c.name; }

class HelperKilledWhileRegistered : public HelperDNSRoot, public ::testing::WithParamInterface<KilledCase> {};

TEST_P(HelperKilledWhileRegistered, PutsTheResolverBackAtOnce)
{
    const KilledCase& c = GetParam();
    DNSNamespace lab(std::string("hk") + c.name);
    ASSERT_EQ(lab.error, "");
    ASSERT_TRUE(lab.startHelper());
    const fs::path clientPath = lab.root.client("full", "1744");
    Child client({clientPath.string(), service}, lab.root.environment());
    ASSERT_EQ(statusOf(client, registration("utun8", "127.0.2.1", "one.test", c.fullDNS)), "OK");
    ASSERT_NE(netns::readFile(lab.resolver).find(std::string("nameserver ") + corvantis::helperDNSAddress + "\n"),
              std::string::npos)
        << netns::readFile(lab.resolver);
    ASSERT_EQ(lab.resolve(c.lookup), c.throughTheLink);
    ASSERT_NE(lab.serviceKeys(), std::vector<std::string>{});

    ASSERT_EQ(::kill(lab.helper->pid(), SIGKILL), 0);
    const auto killed = std::chrono::steady_clock::now();
    lab.helper->waitFor(1s);
    EXPECT_TRUE(netns::waitFor([&] { return netns::readFile(lab.resolver) == original; }, 2s))
        << netns::readFile(lab.resolver);
    EXPECT_TRUE(netns::waitFor([&] { return lab.helperProcesses().empty(); }, 2s))
        << ::testing::PrintToString(lab.helperProcesses());
    EXPECT_LE(std::chrono::steady_clock::now() - killed, 2s);
    EXPECT_EQ(lab.resolve(c.lookup), c.throughTheMachine);
    EXPECT_EQ(lab.resolve("other.test"), "10.9.9.9");
    EXPECT_FALSE(lab.engineAnswers(c.lookup));
    EXPECT_EQ(lab.serviceKeys(), std::vector<std::string>{});
    client.closeInput();
    client.waitFor(10s);
}

INSTANTIATE_TEST_SUITE_P(DNSModes, HelperKilledWhileRegistered,
                         ::testing::Values(KilledCase{"full", true, "other.test", "10.1.1.9", "10.9.9.9"},
                                           KilledCase{"split", false, "host.one.test", "10.1.1.1", "10.9.1.1"}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
