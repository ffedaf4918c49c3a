// Endpoint selection with names a dnsmasq answers, inside a namespace whose resolver is that
// dnsmasq (its resolv.conf comes from /etc/netns/<name>/ through "ip netns exec").
#include "tests/support/app/connections/ConnectionTestFixture.hpp"
#include "NamespaceRerun.hpp"

#include <signal.h>

#include <fstream>
#include <regex>
#include <set>

namespace connectiontest {
namespace {

namespace fs = std::filesystem;
using Endpoint = VPNGUIConnection::Endpoint;

// Files of /etc/netns/<namespace>/, removed again on every path out.
class NamespaceEtc {
public:
    // The folder must be there before a command is run in the namespace, because "ip netns exec"
    // lays its files over those in /etc at that moment.
    explicit NamespaceEtc(const netns::Namespace& ns) : folder_(fs::path("/etc/netns") / ns.name())
    {
        fs::create_directories(folder_);
    }
    ~NamespaceEtc()
    {
        // The overloads with an error code do not throw, which a destructor must not do.
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
        fs::remove(folder_.parent_path(), ignored); // only when nothing else is there
    }
    // A copy would remove the folder at its own end while the first object still needs it.
    NamespaceEtc(const NamespaceEtc&) = delete;
    NamespaceEtc& operator=(const NamespaceEtc&) = delete;
    // The temporary stream closes at the end of the statement, so the text is in the file when the
    // call returns.
    void write(const std::string& name, const std::string& text) { std::ofstream(folder_ / name) << text; }

private:
    fs::path folder_;
};

// Lets a test swap the configured endpoints and the random label between calls. The retry limit of
// 2 keeps the search for a name that does not resolve short.
class Remotes : public HookRecordingConnection {
public:
    using HookRecordingConnection::HookRecordingConnection;
    std::vector<std::shared_ptr<Endpoint>> remotes;
    bool randomHost = false;
    std::vector<std::shared_ptr<Endpoint>> configuredEndpoints() const override { return remotes; }
    bool remoteRandomHostname() const override { return randomHost; }
    std::int64_t connectRetryMax() const override { return 2; }
};

class EndpointResolutionRootTest : public ConnectionTest {
protected:
    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);
        ConnectionTest::SetUp();
    }
    // Outside: the namespace, its resolver and dnsmasq, and the run inside.
    void runInNamespace()
    {
        netns::Namespace ns("dns");
        NamespaceEtc etc(ns);
        // One attempt of one second keeps a lookup that gets no answer from holding up the run.
        etc.write("resolv.conf", "nameserver 10.99.0.1\noptions timeout:1 attempts:1\n");
        // mkdtemp writes the folder's final name into this array, so it must be writable and not a
        // string literal.
        char pattern[] = "/tmp/tmb-endpoints-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        const fs::path hosts = fs::path(pattern) / "hosts";
        // Removes the folder on each way out, as a failed ASSERT returns from the function at
        // once.
        struct Removed {
            fs::path folder;
            ~Removed()
            {
                std::error_code ignored;
                fs::remove_all(folder, ignored);
            }
        } removed{pattern};
        std::ofstream(hosts) << "10.99.0.11 two.test\n10.99.0.12 two.test\n";
        // dnsmasq reads it after giving up root.
        fs::permissions(pattern, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        fs::permissions(hosts, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
        ASSERT_EQ(ns.ip({"addr", "add", "10.99.0.1/32", "dev", "lo"}), 0);
        // With no upstream servers and no /etc/hosts, dnsmasq knows just what is given here. The
        // address option answers for vpn.test and for every name below it, which the random label
        // needs; two.test comes from the hosts file, and nowhere.test has no address at all.
        auto& dns = ns.start({"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                              "--bind-interfaces", "--listen-address=10.99.0.1", "--pid-file=",
                              "--address=/vpn.test/10.99.0.10",
                              "--addn-hosts=" + hosts.string()});
        // dig succeeds once a reply arrives. That dnsmasq is still running is checked as well, so
        // a reply does not count if the process has since ended.
        ASSERT_TRUE(netns::waitFor(
            [&] {
                return ns.exec({"dig", "+short", "+time=1", "+tries=1", "@10.99.0.1", "vpn.test"},
                               std::chrono::seconds(3)) == 0 &&
                       dns.running();
            },
            std::chrono::seconds(10)));
        // Comes last because the namespace, its files and dnsmasq must all last until the inner
        // run has ended; they are taken down when this function returns.
        rerun::runInside(ns);
    }
    static std::vector<std::string> texts(const VPNGUIConnection& connection)
    {
        return messages(connection);
    }
};

TEST_F(EndpointResolutionRootTest, NamesFromTheResolverIncludingARandomLabel)
{
    // The test body is run twice: the outer process builds the namespace and returns, and the
    // inner one, started by it, goes on to the checks below.
    if (!rerun::inside()) {
        if (!netns::isRoot()) GTEST_SKIP() << "needs root";
        return runInNamespace();
    }
    auto connection = makeConnection<Remotes>();
    connection->setStateWithReason({State::connecting, std::nullopt});

    // Both addresses of a name, one after the other.
    connection->remotes = {std::make_shared<Endpoint>("two.test", "udp4", 1194)};
    // A set, because the order in which the two addresses come is not part of the check.
    std::set<std::string> given;
    for (int i = 0; i < 2; ++i) {
        auto chosen = connection->nextEndpoint();
        ASSERT_TRUE(chosen) << ::testing::PrintToString(texts(*connection));
        EXPECT_EQ(chosen->cachedDomain, "two.test");
        given.insert(chosen->description());
        connection->endpoint = chosen;
        connection->failedEndpoints.push_back(chosen);
    }
    EXPECT_EQ(given, (std::set<std::string>{"10.99.0.11:1194:udp4", "10.99.0.12:1194:udp4"}));

    // A random label before a name the wildcard record answers.
    connection->endpoint.reset();
    connection->failedEndpoints.clear();
    // The cached list was made from the former remotes; without dropping it the new ones might not
    // be looked at.
    connection->cachedEndpoints.reset();
    connection->randomHost = true;
    connection->remotes = {std::make_shared<Endpoint>("vpn.test", "udp", 443)};
    auto chosen = connection->nextEndpoint();
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->description(), "10.99.0.10:443:udp");
    EXPECT_EQ(chosen->cachedDomain, "vpn.test");
    // The label is twelve hexadecimal digits, so a line such as "Resolving address:
    // 0123456789ab.vpn.test" matches. The label shows only in the lookup: cachedDomain above stays
    // the plain vpn.test.
    const std::regex resolving("Resolving address: [0-9a-f]{12}\\.vpn\\.test");
    bool labelled = false;
    for (const auto& line : texts(*connection)) labelled = labelled || std::regex_match(line, resolving);
    EXPECT_TRUE(labelled);

    // A name nobody answers is passed over until the retry limit.
    connection->endpoint.reset();
    connection->cachedEndpoints.reset();
    connection->randomHost = false;
    connection->remotes = {std::make_shared<Endpoint>("nowhere.test", "udp", 1194)};
    // The search must end with no endpoint and not go round for ever, since the one remote never
    // resolves.
    EXPECT_FALSE(connection->nextEndpoint());
    const auto lines = texts(*connection);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Address could not be resolved: nowhere.test"), lines.end());
    EXPECT_EQ(lines.back(), "No valid endpoints available.");

    // The reachability check resolves through the same resolver.
    EXPECT_FALSE(connection->checkReachability("nowhere.test", 0, false));
    EXPECT_EQ(texts(*connection).back(), "DNS resolution failed for nowhere.test");
}

} // namespace
} // namespace connectiontest
