// A connection's registration served by the helper's own command handling, over a tunnel-named
// link in the test's namespace: the store gets the connection's DNS services, and when another
// program rewrites them, the network events, the network-change handling and the DNS support
// put them back with a repair registration.
#include "tests/support/app/connections/ConnectionTestFixture.hpp"
#include "../FakeNetworkChangeManager.hpp"
#include "NamespaceRerun.hpp"

#include "CorvantisCore/IP/HelperDNSAddress.hpp"
#include "CorvantisCore/Sockets/TamberlynIPCConnection.hpp"
#include "Tamberlyn/Connections/DNSSupport.hpp"
#include "Tamberlyn/Shell/NetworkEvents.hpp"
#include "com_corvantis_TamberlynHelper/Helper/DNSProxyControl.hpp"
#include "com_corvantis_TamberlynHelper/Helper/HelperSystemStore.hpp"
#include "com_corvantis_TamberlynHelper/Helper/TamberlynHelper.hpp"
#include "platform/dispatch/RunLoop.hpp"
#include "platform/sysconfig/DynamicStore.hpp"

#include <signal.h>
#include <stdlib.h>

namespace connectiontest {
namespace {

namespace fs = std::filesystem;
using corvantis::IPCDictionary;
using platform::PropertyList;

// The application's channel to the helper, answered by the helper's command handling in this
// process; records what was sent.
class InProcessHelperChannel : public corvantis::TamberlynIPCConnection {
public:
    // The helper is shared with this channel, so it lives as long as either the channel or a
    // caller of send() still holds it.
    explicit InProcessHelperChannel(std::shared_ptr<tamberlyn::helper::TamberlynHelper> helper)
        : corvantis::TamberlynIPCConnection(Passkey{}), helper_(std::move(helper))
    {
    }
    // Records the command before validating it, so a command the helper rejects still appears in
    // sent(). A rejected one gets a status of INVALID even when `wait` is false. An accepted one
    // is handed to the helper on the calling thread, and its reply is dropped unless `wait` is
    // true. The last argument is ignored.
    std::optional<IPCDictionary> send(const std::string& command, std::optional<IPCDictionary> data, bool wait,
                                      std::int64_t) override
    {
        const IPCDictionary content = data.value_or(IPCDictionary{});
        {
            // The lock covers the append alone. Holding it during processCommand() would deadlock
            // if the handling sent another command through this channel.
            std::lock_guard lock(mutex_);
            sent_.emplace_back(command, content);
        }
        if (!helper_->validateCommand(command, content)) return IPCDictionary{{"status", PropertyList("INVALID")}};
        auto reply = helper_->processCommand(command, content, nullptr);
        return wait ? reply : std::nullopt;
    }
    std::vector<std::pair<std::string, IPCDictionary>> sent() const
    {
        // Returns a copy made under the lock, so the test can look through the list while another
        // thread is still sending.
        std::lock_guard lock(mutex_);
        return sent_;
    }

private:
    std::shared_ptr<tamberlyn::helper::TamberlynHelper> helper_;
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, IPCDictionary>> sent_;
};

// The DNS proxy of a full-DNS registration, listening nowhere but saying where it would.
class IdleDNSProxy : public tamberlyn::helper::DNSProxyControl {
public:
    void setIpcClient(std::weak_ptr<corvantis::TamberlynIPCConnection>) override {}
    void setLogLevel(const std::string&) override {}
    // Reports success for whatever it is given and opens no socket.
    bool start(const std::vector<corvantis::IPAddress>&, const std::vector<std::string>&, const std::string&,
               const tamberlyn::helper::DNSDomainServers&) override
    {
        return true;
    }
    bool waitUntilListening(std::chrono::milliseconds) override { return true; }
    // The full-DNS test expects exactly this address in the published service, so it has to stay
    // the helper's own constant.
    std::vector<corvantis::IPAddress> listenIPs() override
    {
        return {*corvantis::IPAddress::fromString(corvantis::helperDNSAddress)};
    }
    std::uint16_t listenPort() override { return corvantis::helperDNSPort; }
    void stop() override {}
    void waitUntilStopped() override {}
    void startResolvConfMonitor() override {}
};

// Gives a fixed answer about reachability, so the tests don't depend on a server that exists
// nowhere in the namespace.
class ReachableConnection : public VPNGUIConnection {
public:
    using VPNGUIConnection::VPNGUIConnection;
    bool isReachable() override { return true; }
};

// The split-DNS key contains the interface name: utun7 has to match the link made in
// runInNamespace() and the adapter set in connect().
const std::string serviceDNS = "State:/Network/Service/com.corvantis.Tamberlyn.utun7/DNS";
// A full-DNS registration is published under the fixed name `primary` instead of the interface
// name.
const std::string fullServiceDNS = "State:/Network/Service/com.corvantis.Tamberlyn.primary/DNS";

class RegistrationRootTest : public ConnectionTest {
protected:
    void SetUp() override
    {
        // Writing to a closed pipe or socket then returns an error instead of ending the test
        // process.
        signal(SIGPIPE, SIG_IGN);
        // Runs before the clock is cleared, so a clock installed by the base fixture doesn't stay
        // in place.
        ConnectionTest::SetUp();
        // The real dispatch clock: the timers of the handling run as they would.
        platform::Clock::setCurrent(nullptr);
    }
    // Outside: the tunnel link utun7 and an uplink up0 with the default route.
    void runInNamespace()
    {
        netns::Namespace ns("reg");
        for (const auto& [link, peer, network] : {std::tuple{"utun7", "utunpeer", "10.8.0.2/24"},
                                                  std::tuple{"up0", "up1", "192.168.50.2/24"}}) {
            ASSERT_EQ(ns.ip({"link", "add", link, "type", "veth", "peer", "name", peer}), 0);
            ASSERT_EQ(ns.ip({"addr", "add", network, "dev", link}), 0);
            // The far end is brought up as well, because a veth link has no carrier while its peer
            // is down.
            ASSERT_EQ(ns.ip({"link", "set", peer, "up"}), 0);
            ASSERT_EQ(ns.ip({"link", "set", link, "up"}), 0);
        }
        ASSERT_EQ(ns.ip({"route", "add", "default", "via", "192.168.50.1"}), 0);
        rerun::runInside(ns);
    }
    // Inside: private store folders, the helper behind the application's channel, and the
    // network events feeding the manager.
    void startHelper()
    {
        // mkdtemp() writes the unique name over the six X characters, so this must be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/tmb-registration-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        // These variables are set before the helper and the `check` store are created, since
        // either may read them on creation.
        setenv("TAMBERLYN_RUN_DIR", (folder / "run").c_str(), 1);
        setenv("TAMBERLYN_SYSTEM_DIR", (folder / "system").c_str(), 1);
        setenv("TAMBERLYN_APPLY_SYSTEM_DNS", "0", 1);
        tamberlyn::helper::HelperServiceEnvironment environment;
        // There is no server object, so commands reach the helper through the in-process channel.
        environment.makeServer = [](std::shared_ptr<corvantis::TamberlynIPCDelegate>) { return nullptr; };
        environment.observeSleep = [](std::function<void()>) { return std::shared_ptr<void>(); };
        environment.dynamicStore = tamberlyn::helper::systemDynamicStoreFactory();
        environment.captureCrashes = false;
        environment.dnsProxyTask = std::make_shared<IdleDNSProxy>();
        channel = std::make_shared<InProcessHelperChannel>(tamberlyn::helper::TamberlynHelper::create(environment));
        app.context()->tamberlynIPC = channel;
        NetworkChangeManager::setShared(manager);
        NetworkEvents::delegate = manager;
        // Started last, once the channel, the manager and the delegate are in place, so that even
        // the first event finds its receivers.
        NetworkEvents::start();
        // The test's own client of the store, used to read back what the helper has published.
        store = platform::DynamicStore::create("check");
        ASSERT_TRUE(store);
    }
    void TearDown() override
    {
        // The source of events is detached first, before the delegate and the manager it reports
        // to are released. The pointer can be null when startHelper() didn't run, as in the outer
        // run or a skipped test.
        if (NetworkEvents::dynamicStore) NetworkEvents::dynamicStore->setDispatchQueue(nullptr);
        NetworkEvents::delegate.reset();
        NetworkChangeManager::setShared({});
        app.context()->tamberlynIPC.reset();
        std::error_code ignored;
        // An empty path means that startHelper() made no folder. The error code overload keeps a
        // failed delete from throwing during teardown.
        if (!folder.empty()) fs::remove_all(folder, ignored);
        ConnectionTest::TearDown();
    }
    // A connection on utun7 that connects now, with the DNS server 10.8.0.1 and corp.test.
    std::shared_ptr<VPNGUIConnection> connect(VPNGUIConnection::DNSMode mode)
    {
        auto connection = makeConnection<ReachableConnection>();
        connection->networkInterface = corvantis::NetworkInterface::make(corvantis::NetworkInterface::OSILayer::layer3);
        connection->networkInterface->bsdAdapter = "utun7";
        connection->ipv4Address = corvantis::IPNetwork::fromStringWithMask("10.8.0.2/24");
        connection->dnsMode = mode;
        connection->dnsServers = std::vector<corvantis::IPAddress>{*corvantis::IPAddress::fromString("10.8.0.1")};
        connection->dnsSearchDomains = std::vector<std::string>{"corp.test"};
        {
            // The manager is filled by hand, under its mutex and before the connection becomes
            // connected, so that change handling can already find the connection when events
            // arrive.
            std::lock_guard lock(manager->mutex);
            manager->connections = {connection};
            if (mode == VPNGUIConnection::DNSMode::full) manager->latestFullDNS = connection;
        }
        connection->setStateWithReason({State::connecting, std::nullopt});
        connection->setStateWithReason({State::connected, std::nullopt});
        DNSSupport::shared().connectionConnected(connection);
        // The empty block serves as a barrier: sync() returns after the work queued before it, so
        // the tests can count the sent commands right after connect().
        DNSSupport::shared().queue->sync([] {});
        return connection;
    }
    // Another program rewrites `key`; waits until the connection logged `line` and the key's
    // servers are `expected` again.
    void rewriteAndWaitForRepair(const VPNGUIConnection& connection, const std::string& key, const std::string& line,
                                 const PropertyList& expected)
    {
        auto other = platform::DynamicStore::create("other");
        // Only ServerAddresses is replaced and the entry's other values are kept. A missing key
        // starts as an empty dictionary, which gives asDictionary() something to return.
        auto value = store->copyValue(key).value_or(PropertyList::Dictionary{});
        (*value.asDictionary())["ServerAddresses"] = PropertyList::Array{"192.0.2.99"};
        ASSERT_TRUE(other->setValue(key, value));
        auto repaired = [&] {
            auto lines = messages(connection);
            return std::find(lines.begin(), lines.end(), line) != lines.end() && servers(key) == expected;
        };
        // Waits by running the main loop, so work posted to the main queue can proceed. Fifteen
        // seconds is the upper limit, and the wait ends as soon as both conditions hold.
        EXPECT_TRUE(platform::RunLoop::main().runUntil(repaired, std::chrono::seconds(15)))
            << ::testing::PrintToString(messages(connection));
        const auto sent = channel->sent();
        // The first command is the registration from connect(), so index 1 is the repair. The size
        // check stops the function before that index could be out of range.
        ASSERT_GE(sent.size(), 2u);
        EXPECT_EQ(sent[1].first, "registerInterface");
        EXPECT_EQ(sent[1].second.at("isRepair"), PropertyList(true));
        // The handling of that change ends (it waits two seconds) before the test goes on.
        manager->networkChangeQueue.queue()->sync([] {});
    }
    std::optional<PropertyList> servers(const std::string& key) const
    {
        // A missing key and an entry without ServerAddresses both give no value. The list is
        // copied out because `found` points into the local `value`.
        auto value = store->copyValue(key);
        const PropertyList* found = value ? value->find("ServerAddresses") : nullptr;
        return found ? std::optional(*found) : std::nullopt;
    }
    // The searched words occur in both the split and the global message, so one helper counts
    // either kind of repair.
    static std::vector<std::string> restores(const VPNGUIConnection& connection)
    {
        std::vector<std::string> lines;
        for (const auto& line : messages(connection))
            if (line.find("restoring DNS settings") != std::string::npos) lines.push_back(line);
        return lines;
    }

    // Stays empty until startHelper() has made the folder, as the channel and the store stay null
    // until then.
    fs::path folder;
    std::shared_ptr<FakeNetworkChangeManager> manager = std::make_shared<FakeNetworkChangeManager>();
    std::shared_ptr<InProcessHelperChannel> channel;
    std::shared_ptr<platform::DynamicStore> store;
};

TEST_F(RegistrationRootTest, SplitDNSServiceIsPublishedAndARewriteRepaired)
{
    // The body runs twice: the outer run builds the namespace and returns, and the rerun inside it
    // does the checks. Without root the outer run is skipped, not failed.
    if (!rerun::inside()) {
        if (!netns::isRoot()) GTEST_SKIP() << "needs root";
        return runInNamespace();
    }
    startHelper();
    auto connection = connect(VPNGUIConnection::DNSMode::split);
    const PropertyList registered(PropertyList::Array{PropertyList("10.8.0.1")});
    EXPECT_EQ(servers(serviceDNS), registered) << "the helper published the connection's DNS service";
    // Exactly one command so far, which is what lets rewriteAndWaitForRepair() take the second one
    // as the repair.
    ASSERT_EQ(channel->sent().size(), 1u);
    EXPECT_EQ(channel->sent()[0].second.at("isRepair"), PropertyList(false));

    rewriteAndWaitForRepair(*connection, serviceDNS, "DNS change detected, restoring DNS settings", registered);
    // The repair itself also writes to the store. A count of one shows that this write was not
    // taken for another foreign change.
    EXPECT_EQ(restores(*connection).size(), 1u);

    // DNSSupport isn't called directly here: the state changes by themselves have to lead to the
    // unregister command.
    connection->setStateWithReason({State::disconnecting, std::nullopt});
    connection->setStateWithReason({State::disconnected, std::nullopt});
    EXPECT_EQ(channel->sent().back().first, "unregisterInterface");
    EXPECT_EQ(store->copyValue(serviceDNS), std::nullopt) << "withdrawn";
}

TEST_F(RegistrationRootTest, FullDNSServiceIsPrimaryAndAGlobalDNSRewriteRepaired)
{
    if (!rerun::inside()) {
        if (!netns::isRoot()) GTEST_SKIP() << "needs root";
        return runInNamespace();
    }
    startHelper();
    auto connection = connect(VPNGUIConnection::DNSMode::full);
    const PropertyList proxy(PropertyList::Array{PropertyList(corvantis::helperDNSAddress)});
    // The uplink up0 holds the namespace's default route, yet the helper's service has to become
    // the primary one.
    auto global = store->copyValue("State:/Network/Global/IPv4");
    const PropertyList* primary = global ? global->find("PrimaryService") : nullptr;
    ASSERT_TRUE(primary && *primary == PropertyList("com.corvantis.Tamberlyn.primary"))
        << (global ? global->debugDescription() : "no global IPv4");
    EXPECT_EQ(servers("State:/Network/Global/DNS"), proxy);
    EXPECT_EQ(restores(*connection), std::vector<std::string>{}) << "what the helper wrote passes every check";

    // The rewrite hits the service entry, not the global one. The global DNS entry is read again
    // afterwards because it has to follow the primary service.
    rewriteAndWaitForRepair(*connection, fullServiceDNS, "Global DNS change detected, restoring DNS settings", proxy);
    EXPECT_EQ(servers("State:/Network/Global/DNS"), proxy);

    connection->setStateWithReason({State::disconnecting, std::nullopt});
    connection->setStateWithReason({State::disconnected, std::nullopt});
    // The pattern covers both the State and Setup domains and every kind of entry below the
    // service, so a leftover IPv4 entry would fail the test just as a DNS entry would.
    EXPECT_EQ(store->copyKeyList("(State|Setup):/Network/Service/com\\.corvantis\\..*"), std::vector<std::string>{});
}

} // namespace
} // namespace connectiontest
