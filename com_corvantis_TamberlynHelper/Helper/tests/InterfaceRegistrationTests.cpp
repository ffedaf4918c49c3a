#include "com_corvantis_TamberlynHelper/Helper/InterfaceRegistration.hpp"

#include "CorvantisCore/IP/HelperDNSAddress.hpp"
#include "com_corvantis_TamberlynHelper/Helper/tests/InterfaceRegistrationTestSupport.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

namespace tamberlyn::helper {
namespace {

using namespace testing;
using corvantis::IPNetwork;
using corvantis::IPRoute;

const std::string S1 = "com.corvantis.Tamberlyn.utun1";
const std::string F = "com.corvantis.Tamberlyn.primary";

std::string readText(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

const std::string engine = corvantis::helperDNSAddress;

std::vector<IPAddress> addresses(const std::vector<std::string>& texts)
{
    std::vector<IPAddress> out;
    for (const auto& text : texts) out.push_back(*IPAddress::fromString(text));
    return out;
}

// Records what the registration asks of the DNS proxy; listens on the helper's DNS address once
// `listens` is set, otherwise never says it listens, like an engine whose address is taken.
class RecordingDNSProxy : public DNSProxyControl {
public:
    struct StartRequest {
        std::vector<corvantis::IPAddress> dnsServers;
        std::vector<std::string> dnsDomains;
        std::string dnsInterface;
        std::string logLevel;
        DNSDomainServers domainServers;
    };

    void setIpcClient(std::weak_ptr<corvantis::TamberlynIPCConnection> client) override { ipcClient_ = client; }
    void setLogLevel(const std::string& level) override { logLevel_ = level; }
    bool start(const std::vector<corvantis::IPAddress>& dnsServers, const std::vector<std::string>& dnsDomains,
               const std::string& dnsInterface, const DNSDomainServers& domainServers) override
    {
        startRequests.push_back({dnsServers, dnsDomains, dnsInterface, logLevel_, domainServers});
        running_ = true;
        return true;
    }
    bool waitUntilListening(std::chrono::milliseconds) override { return running_ && listens; }
    std::vector<corvantis::IPAddress> listenIPs() override { return {*corvantis::IPAddress::fromString(engine)}; }
    std::uint16_t listenPort() override { return 53; }
    void stop() override
    {
        if (running_) ++stopCount;
        running_ = false;
    }
    bool running() const { return running_; }
    void waitUntilStopped() override {}
    void startResolvConfMonitor() override { ++monitorStarts; }

    std::shared_ptr<corvantis::TamberlynIPCConnection> ipcClient() const { return ipcClient_.lock(); }

    bool listens = false;
    std::vector<StartRequest> startRequests;
    int stopCount = 0;
    int monitorStarts = 0;

private:
    std::weak_ptr<corvantis::TamberlynIPCConnection> ipcClient_;
    std::string logLevel_;
    bool running_ = false;
};

class InterfaceRegistrationTest : public RegistrationStore {
protected:
    void SetUp() override
    {
        RegistrationStore::SetUp();
        resolverFile = root / "resolv.conf";
        std::ofstream(resolverFile) << "nameserver 192.0.2.53\n";
        ResolverApplier::Settings settings;
        settings.enabled = true;
        settings.resolverFile = resolverFile;
        settings.savedState = root / "run" / "resolver";
        settings.useResolved = false;
        applier = std::make_shared<ResolverApplier>(settings);

        InterfaceRegistrationEnvironment environment;
        environment.dynamicStore = systemDynamicStoreFactory();
        environment.dnsProxyTask = proxy;
        environment.resolverApplier = applier;
        environment.routeForNetwork = [this](const IPNetwork& network) -> std::optional<IPRoute> {
            auto found = routes.find(network.description());
            if (found == routes.end()) return std::nullopt;
            return found->second;
        };
        environment.expectedPrimaryServices = [this] { return expected; };
        environment.flushSystemDNS = [this] { ++flushes; };
        environment.primaryPolls = 5;
        environment.primaryPollInterval = std::chrono::milliseconds(5);
        environment.log = [this](const std::string& line) { logLines.push_back(line); };
        registration = std::make_unique<InterfaceRegistration>(environment);
    }

    bool logged(const std::string& line) const
    {
        return std::find(logLines.begin(), logLines.end(), line) != logLines.end();
    }

    InterfaceRegistrationRequest request(const std::string& name, bool fullDNS) const
    {
        InterfaceRegistrationRequest r;
        r.interface = name;
        r.fullDNS = fullDNS;
        r.dnsServers = {"10.0.0.1", "fd00::1", "10.0.0.1", "not an address"};
        r.winsServers = {"10.0.0.5", "fd00::5"};
        r.domain = "Corp.Example";
        r.searchDomains = {"a.example", "bad name"};
        r.ipv4Gateway = "10.8.0.1";
        r.vpnServer = "203.0.113.7";
        r.dnsLogLevel = "info";
        return r;
    }

    Dict registerInterface(const InterfaceRegistrationRequest& r)
    {
        Dict reply{{"status", "OK"}};
        registration->registerInterface(r, reply);
        return reply;
    }

    // A point-to-point tunnel with a distinct peer: no router completion.
    void pointToPoint(const std::string& name, const std::string& address)
    {
        interfaceState(name, {{"Addresses", Array{address}}, {"DestAddresses", Array{"10.8.0.1"}}});
    }

    // The machine's own primary service on eth0.
    void systemPrimary()
    {
        systemKeys["State:/Network/Global/IPv4"] = Dict{{"PrimaryService", "eth0"}, {"PrimaryInterface", "eth0"}};
        systemKeys["State:/Network/Service/eth0/IPv4"] =
            Dict{{"Addresses", Array{"192.168.1.10"}}, {"InterfaceName", "eth0"}, {"Router", "192.168.1.1"}};
        corvantis::PrimaryServiceEntry entry;
        entry.serviceId = "eth0";
        entry.interface = "eth0";
        expected.ipv4 = entry;
    }

    std::filesystem::path resolverFile;
    std::shared_ptr<ResolverApplier> applier;
    std::shared_ptr<RecordingDNSProxy> proxy = std::make_shared<RecordingDNSProxy>();
    std::map<std::string, IPRoute> routes;
    corvantis::ExpectedPrimaryServicesResult expected;
    int flushes = 0;
    std::unique_ptr<InterfaceRegistration> registration;
    std::vector<std::string> logLines;
};

const Dict splitDNS{{"ServerAddresses", Array{"10.0.0.1"}},
                    {"SupplementalMatchDomains", Array{"a.example"}},
                    {"SearchDomains", Array{"a.example"}},
                    {"DomainName", "corp.example"}};

TEST_F(InterfaceRegistrationTest, SplitDNSWritesTheInterfaceServiceOnly)
{
    pointToPoint("utun1", "10.8.0.2");
    auto r = request("utun1", false);
    r.proxies = Dict{{"proxy-http", Array{"proxy.example", std::int64_t{0}}},
                     {"proxy-https", Array{"secure.example"}},
                     {"proxy-socks", Array{"socks.example", std::int64_t{65535}}},
                     {"proxy-automatic", Array{"http://wpad.example/proxy.pac"}}};

    EXPECT_EQ(registerInterface(r), (Dict{{"status", "OK"}}));

    const Dict golden{
        {"State:/Network/Service/" + S1 + "/DNS", splitDNS},
        {"Setup:/Network/Service/" + S1 + "/DNS", splitDNS},
        {"State:/Network/Service/" + S1 + "/IPv4",
         Dict{{"Addresses", Array{"10.8.0.2"}}, {"DestAddresses", Array{"10.8.0.1"}}, {"InterfaceName", "utun1"}}},
        {"Setup:/Network/Service/" + S1 + "/SMB", Dict{{"WINSAddresses", Array{"10.0.0.5"}}}},
        {"Setup:/Network/Service/" + S1 + "/Proxies",
         Dict{{"ProxyAutoConfigURLString", "http://wpad.example/proxy.pac"},
              {"ProxyAutoConfigEnable", std::int64_t{1}},
              {"HTTPProxy", "proxy.example"},
              {"HTTPPort", std::int64_t{8080}},
              {"HTTPEnable", std::int64_t{1}},
              {"SOCKSProxy", "socks.example"},
              {"SOCKSPort", std::int64_t{1080}},
              {"SOCKSEnable", std::int64_t{1}}}},
        {"Setup:/Network/Service/" + S1, Dict{{"PrimaryRank", "Never"}}},
    };
    EXPECT_EQ(writtenServiceKeys(), golden);
    EXPECT_EQ(flushes, 1);
    // The engine is asked for the interface's domains and the machine's own server; as it
    // never says it listens, the resolver stays the machine's.
    ASSERT_EQ(proxy->startRequests.size(), 1u);
    EXPECT_EQ(proxy->startRequests[0].dnsServers, addresses({"192.0.2.53"}));
    EXPECT_EQ(proxy->startRequests[0].domainServers, (DNSDomainServers{{"a.example", addresses({"10.0.0.1"})}}));
    EXPECT_FALSE(proxy->running());
    EXPECT_EQ(readText(resolverFile), "nameserver 192.0.2.53\n");
    EXPECT_TRUE(logged("The DNS proxy did not start; split DNS is not applied"));
}

TEST_F(InterfaceRegistrationTest, SplitDNSPointsTheResolverAtTheEngineUntilTheLastRegistrationGoes)
{
    // Our own address in the original is never taken for one of the machine's servers.
    const std::string original = "nameserver 192.0.2.53\nnameserver " + engine + "\nsearch home.example\n";
    std::ofstream(resolverFile) << original;
    proxy->listens = true;
    pointToPoint("utun1", "10.8.0.2");
    pointToPoint("utun2", "10.9.0.2");
    registerInterface(request("utun1", false));
    const std::string one = ResolverApplier::resolverFileText("utun1", {engine}, {"home.example", "a.example"});
    EXPECT_EQ(readText(resolverFile), one);

    auto second = request("utun2", false);
    second.dnsServers = {"10.1.0.1"};
    second.searchDomains = {"b.example", "a.example"};
    registerInterface(second);
    ASSERT_EQ(proxy->startRequests.size(), 2u);
    const auto& both = proxy->startRequests[1];
    EXPECT_EQ(both.dnsServers, addresses({"192.0.2.53"}));
    EXPECT_EQ(both.dnsDomains, (std::vector<std::string>{"a.example", "b.example"}));
    EXPECT_EQ(both.domainServers, (DNSDomainServers{{"a.example", addresses({"10.0.0.1"})},
                                                    {"b.example", addresses({"10.1.0.1"})},
                                                    {"a.example", addresses({"10.1.0.1"})}}));
    EXPECT_EQ(readText(resolverFile),
              ResolverApplier::resolverFileText("", {engine}, {"home.example", "a.example", "b.example"}));

    // The second one's domains stay when the first goes; the original comes back with the last.
    registration->removeInterfaceRegistration("utun1");
    EXPECT_EQ(proxy->startRequests.back().domainServers,
              (DNSDomainServers{{"b.example", addresses({"10.1.0.1"})}, {"a.example", addresses({"10.1.0.1"})}}));
    EXPECT_EQ(proxy->stopCount, 0);
    EXPECT_EQ(readText(resolverFile), ResolverApplier::resolverFileText("utun2", {engine}, {"home.example", "b.example", "a.example"}));
    registration->removeInterfaceRegistration("utun2");
    EXPECT_EQ(proxy->stopCount, 1);
    EXPECT_FALSE(proxy->ipcClient());
    EXPECT_EQ(readText(resolverFile), original);
    EXPECT_FALSE(applier->hasSavedState());
}

TEST_F(InterfaceRegistrationTest, SplitDNSWithoutServersOrWithTheResolverLeftAloneNeedsNoEngine)
{
    pointToPoint("utun1", "10.8.0.2");
    auto r = request("utun1", false);
    r.dnsServers = {"fd00::1"};  // of no family the interface has
    registerInterface(r);
    EXPECT_TRUE(proxy->startRequests.empty());

    auto settings = applier->settings();
    settings.enabled = false;
    *applier = ResolverApplier(settings);
    registerInterface(request("utun1", false));
    EXPECT_TRUE(proxy->startRequests.empty());
    EXPECT_EQ(readText(resolverFile), "nameserver 192.0.2.53\n");
}

TEST_F(InterfaceRegistrationTest, FullDNSTakesOverThePrimaryServiceAndTheResolver)
{
    systemPrimary();
    pointToPoint("utun1", "10.8.0.2");

    EXPECT_EQ(registerInterface(request("utun1", true)), (Dict{{"status", "OK"}}));

    const Dict fullDNS{{"ServerAddresses", Array{"10.0.0.1", "fd00::1"}},
                       {"SupplementalMatchDomains", Array{"a.example"}},
                       {"SearchDomains", Array{"a.example"}},
                       {"DomainName", "corp.example"}};
    const Dict golden{
        {"State:/Network/Service/" + S1 + "/DNS", splitDNS},
        {"Setup:/Network/Service/" + S1 + "/DNS", splitDNS},
        {"State:/Network/Service/" + S1 + "/IPv4",
         Dict{{"Addresses", Array{"10.8.0.2"}}, {"DestAddresses", Array{"10.8.0.1"}}, {"InterfaceName", "utun1"}}},
        {"Setup:/Network/Service/" + S1 + "/SMB", Dict{{"WINSAddresses", Array{"10.0.0.5"}}}},
        {"Setup:/Network/Service/" + S1, Dict{{"PrimaryRank", "Never"}}},
        {"State:/Network/Service/" + F + "/DNS", fullDNS},
        {"Setup:/Network/Service/" + F + "/DNS", fullDNS},
        {"Setup:/Network/Service/" + F + "/SMB", Dict{{"WINSAddresses", Array{"10.0.0.5"}}}},
        {"State:/Network/Service/" + F + "/IPv4",
         Dict{{"Addresses", Array{"192.168.1.10"}},
              {"InterfaceName", "eth0"},
              {"Router", "192.168.1.1"},
              {"OverridePrimary", std::int64_t{1}},
              {"VPNInterface", "utun1"}}},
        {"Setup:/Network/Service/" + F, Dict{{"UserDefinedName", "utun1"}}},
    };
    EXPECT_EQ(writtenServiceKeys(), golden);

    // The store now names the full-DNS service primary, for our VPN interface.
    auto primary = registration->primaryService(false, *systemDynamicStoreFactory()("check"));
    ASSERT_TRUE(primary);
    EXPECT_EQ(primary->serviceId, F);
    EXPECT_EQ(primary->vpnInterface, "utun1");

    // The proxy was asked for (with both families of servers) and, as it cannot start, the
    // tunnel's servers went into the resolver.
    auto starts = proxy->startRequests;
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].dnsServers.size(), 2u);
    EXPECT_EQ(starts[0].dnsDomains, std::vector<std::string>{"a.example"});
    EXPECT_EQ(starts[0].dnsInterface, "utun1");
    EXPECT_EQ(starts[0].logLevel, "info");
    EXPECT_EQ(readText(resolverFile), ResolverApplier::resolverFileText("utun1", {"10.0.0.1", "fd00::1"}, {"a.example"}));

    registration->removeInterfaceRegistration("utun1");
    EXPECT_TRUE(writtenServiceKeys().empty());
    EXPECT_EQ(readText(resolverFile), "nameserver 192.0.2.53\n");
    EXPECT_FALSE(applier->hasSavedState());
    EXPECT_FALSE(proxy->ipcClient());
    auto after = registration->primaryService(false, *systemDynamicStoreFactory()("check"));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->serviceId, "eth0");
}

TEST_F(InterfaceRegistrationTest, FullDNSNamesTheListeningProxy)
{
    systemPrimary();
    pointToPoint("utun1", "10.8.0.2");
    proxy->listens = true;
    EXPECT_EQ(registerInterface(request("utun1", true)), (Dict{{"status", "OK"}}));

    const Dict throughProxy{{"ServerAddresses", Array{engine}},
                            {"ServerPort", std::int64_t{53}},
                            {"SupplementalMatchDomains", Array{"a.example"}},
                            {"SearchDomains", Array{"a.example"}},
                            {"DomainName", "corp.example"}};
    auto keys = writtenServiceKeys();
    EXPECT_EQ(keys["State:/Network/Service/" + F + "/DNS"], throughProxy);
    EXPECT_EQ(keys["Setup:/Network/Service/" + F + "/DNS"], throughProxy);
    EXPECT_EQ(proxy->monitorStarts, 1);
    // The engine is on the DNS port, so the resolver file names it.
    EXPECT_EQ(readText(resolverFile), ResolverApplier::resolverFileText("utun1", {engine}, {"a.example"}));
    EXPECT_EQ(proxy->startRequests.back().dnsServers, addresses({"10.0.0.1", "fd00::1"}));
    EXPECT_TRUE(proxy->startRequests.back().domainServers.empty());

    registration->removeInterfaceRegistration("utun1");
    EXPECT_FALSE(proxy->running());
    EXPECT_EQ(readText(resolverFile), "nameserver 192.0.2.53\n");
}

TEST_F(InterfaceRegistrationTest, FullDNSReportsAPrimaryServiceMismatch)
{
    systemPrimary();
    expected.ipv4->serviceId = "wlan0";
    pointToPoint("utun1", "10.8.0.2");
    EXPECT_EQ(registerInterface(request("utun1", true)), (Dict{{"status", "OK"}, {"service-mismatch", true}}));
}

TEST_F(InterfaceRegistrationTest, FullDNSWithoutAPrimaryServiceDependsOnALocalServer)
{
    pointToPoint("utun1", "10.8.0.2");
    auto r = request("utun1", true);
    r.dnsServers = {};
    EXPECT_EQ(registerInterface(r), (Dict{{"status", "OK"}}));
    EXPECT_FALSE(writtenServiceKeys().contains("Setup:/Network/Service/" + F));
    EXPECT_EQ(flushes, 1);

    r.vpnServer = "127.0.0.1";
    EXPECT_EQ(registerInterface(r), (Dict{{"status", "OK"}}));
    auto keys = writtenServiceKeys();
    EXPECT_EQ(keys["State:/Network/Service/" + F + "/IPv4"],
              (Dict{{"Addresses", Array{"10.8.0.2"}},
                    {"DestAddresses", Array{"10.8.0.1"}},
                    {"InterfaceName", "utun1"},
                    {"OverridePrimary", std::int64_t{1}},
                    {"VPNInterface", "utun1"}}));
    // Without DNS servers no proxy and no resolver change.
    EXPECT_EQ(keys["State:/Network/Service/" + F + "/DNS"],
              (Dict{{"SearchDomains", Array{"a.example"}}, {"DomainName", "corp.example"}}));
    EXPECT_TRUE(proxy->startRequests.empty());
    EXPECT_FALSE(applier->hasSavedState());
}

TEST_F(InterfaceRegistrationTest, RefusedOrEmptyRegistrationsWriteNothing)
{
    pointToPoint("utun1", "10.8.0.2");
    interfaceState("utun7", {{"Addresses", Array{}}});
    struct Case {
        std::string name;
        std::string status;
    };
    // Names that are no interface of a known kind, or that would widen a key pattern.
    for (const Case& c : {Case{"xyz1", "FAIL"}, Case{"utun", "FAIL"}, Case{"utun|.*", "FAIL"},
                          Case{"utun1/../x", "FAIL"}, Case{"Utun1", "FAIL"}, Case{"utun1.*", "FAIL"},
                          Case{"utun7", "OK"}, Case{"tap3", "OK"}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(registerInterface(request(c.name, false)), (Dict{{"status", c.status}}));
        EXPECT_TRUE(writtenServiceKeys().empty());
    }
    EXPECT_EQ(flushes, 0);

    InterfaceRegistrationEnvironment noStore;
    noStore.dynamicStore = [](const std::string&) { return nullptr; };
    InterfaceRegistration without(noStore);
    Dict reply{{"status", "OK"}};
    without.registerInterface(request("utun1", false), reply);
    EXPECT_EQ(reply, (Dict{{"status", "FAIL"}}));
}

TEST_F(InterfaceRegistrationTest, DomainDefaultsAndAddressFamilies)
{
    interfaceState("utun3", {}, {{"Addresses", Array{"fd00:8::2"}}});
    auto r = request("utun3", false);
    r.domain = "";
    r.searchDomains = {"bad name"};
    registerInterface(r);
    const Dict dns{{"ServerAddresses", Array{"fd00::1"}},
                   {"SupplementalMatchDomains", Array{"utun3.tamberlyn"}},
                   {"SearchDomains", Array{"utun3.tamberlyn"}},
                   {"DomainName", "utun3.tamberlyn"}};
    auto keys = writtenServiceKeys();
    EXPECT_EQ(keys["State:/Network/Service/com.corvantis.Tamberlyn.utun3/DNS"], dns);
    EXPECT_EQ(keys["State:/Network/Service/com.corvantis.Tamberlyn.utun3/IPv6"],
              (Dict{{"Addresses", Array{"fd00:8::2"}}, {"InterfaceName", "utun3"}}));
    EXPECT_FALSE(keys.contains("State:/Network/Service/com.corvantis.Tamberlyn.utun3/IPv4"));
    EXPECT_EQ(keys["Setup:/Network/Service/com.corvantis.Tamberlyn.utun3/SMB"], (Dict{{"WINSAddresses", Array{"fd00::5"}}}));
}

TEST_F(InterfaceRegistrationTest, RouterCompletion)
{
    auto route = [](const char* network, unsigned prefix, const char* gateway, const char* interface) {
        auto r = IPRoute::make(*IPNetwork::fromString(network, prefix), *IPAddress::fromString(gateway), interface);
        return *r;
    };
    struct Case {
        const char* what;
        Dict state;
        std::vector<IPRoute> table;
        std::optional<std::string> router;
    };
    const Dict sameAsPeer{{"Addresses", Array{"10.8.0.2"}}, {"DestAddresses", Array{"10.8.0.2"}}};
    std::vector<Case> cases{
        {"split default routes through the tunnel win over the gateway",
         sameAsPeer,
         {route("0.0.0.0", 1, "10.8.0.9", "utun1"), route("128.0.0.0", 1, "10.8.0.9", "utun1")},
         "10.8.0.9"},
        {"a default route through the tunnel", sameAsPeer, {route("0.0.0.0", 0, "10.8.0.7", "utun1")}, "10.8.0.7"},
        {"a default route elsewhere leaves the gateway",
         sameAsPeer,
         {route("0.0.0.0", 0, "192.168.1.1", "eth0")},
         "10.8.0.1"},
        {"no routes: the gateway", sameAsPeer, {}, "10.8.0.1"},
        {"a router of its own stays",
         Dict{{"Addresses", Array{"10.8.0.2"}}, {"DestAddresses", Array{"10.8.0.2"}}, {"Router", "10.8.0.3"}},
         {route("0.0.0.0", 0, "10.8.0.7", "utun1")},
         std::nullopt},
        {"a distinct peer gets no completion",
         Dict{{"Addresses", Array{"10.8.0.2"}}, {"DestAddresses", Array{"10.8.0.1"}}},
         {route("0.0.0.0", 0, "10.8.0.7", "utun1")},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        registration->removeInterfaceRegistration("utun1");
        interfaceState("utun1", c.state);
        routes.clear();
        for (const auto& r : c.table) routes.emplace(r.network().description(), r);
        registerInterface(request("utun1", false));
        Dict expectedIPv4 = c.state;
        expectedIPv4["InterfaceName"] = "utun1";
        if (c.router) {
            expectedIPv4["Router"] = *c.router;
            expectedIPv4["NetworkSignature"] = "IPv4.Router=" + *c.router;
        }
        EXPECT_EQ(writtenServiceKeys()["State:/Network/Service/" + S1 + "/IPv4"], expectedIPv4);
    }
}

// A TAP interface always gets the router completion, and keeps an IPv6 state its service
// already has.
TEST_F(InterfaceRegistrationTest, LayerTwoInterfaces)
{
    const std::string S = "com.corvantis.Tamberlyn.tap0";
    interfaceState("tap0", {{"Addresses", Array{"10.8.0.2"}}}, {{"Addresses", Array{"fd00:8::2"}}});
    const Dict earlierIPv6{{"Addresses", Array{"fd00:8::99"}}, {"InterfaceName", "tap0"}};
    ASSERT_TRUE(store->setValue("State:/Network/Service/" + S + "/IPv6", earlierIPv6));

    registerInterface(request("tap0", false));
    auto keys = writtenServiceKeys();
    EXPECT_EQ(keys["State:/Network/Service/" + S + "/IPv4"],
              (Dict{{"Addresses", Array{"10.8.0.2"}},
                    {"InterfaceName", "tap0"},
                    {"Router", "10.8.0.1"},
                    {"NetworkSignature", "IPv4.Router=10.8.0.1"}}));
    EXPECT_EQ(keys["State:/Network/Service/" + S + "/IPv6"], earlierIPv6);
    // Both families are up, so the DNS servers of both go in.
    EXPECT_EQ(keys["State:/Network/Service/" + S + "/DNS"].find("ServerAddresses")->asArray()->size(), 2u);
}

TEST_F(InterfaceRegistrationTest, UnregistrationRemovesExactlyThatInterfacesKeys)
{
    pointToPoint("utun1", "10.8.0.2");
    pointToPoint("utun10", "10.9.0.2");
    registerInterface(request("utun10", false));
    const Dict utun10Keys = writtenServiceKeys();
    registerInterface(request("utun1", false));

    registration->removeInterfaceRegistration("utun|.*");
    registration->removeInterfaceRegistration("utun1.*");
    EXPECT_EQ(writtenServiceKeys().size(), 2 * utun10Keys.size());
    EXPECT_EQ(flushes, 2);

    registration->removeInterfaceRegistration("utun1");
    EXPECT_EQ(writtenServiceKeys(), utun10Keys);
    EXPECT_EQ(flushes, 3);
}

TEST_F(InterfaceRegistrationTest, AnotherInterfacesFullDNSServiceStays)
{
    systemPrimary();
    pointToPoint("utun1", "10.8.0.2");
    pointToPoint("utun2", "10.9.0.2");
    proxy->listens = true;
    registerInterface(request("utun1", true));
    auto split = request("utun2", false);
    split.dnsServers = {"10.1.0.1"};
    split.searchDomains = {"b.example"};
    registerInterface(split);
    // The full-DNS servers stay the primary ones; the split interface's domains go to its own.
    EXPECT_EQ(proxy->startRequests.back().dnsServers, addresses({"10.0.0.1", "fd00::1"}));
    EXPECT_EQ(proxy->startRequests.back().domainServers, (DNSDomainServers{{"b.example", addresses({"10.1.0.1"})}}));
    EXPECT_EQ(readText(resolverFile), ResolverApplier::resolverFileText("", {engine}, {"a.example", "b.example"}));

    registration->removeInterfaceRegistration("utun2");
    auto keys = writtenServiceKeys();
    EXPECT_TRUE(keys.contains("Setup:/Network/Service/" + F));
    EXPECT_TRUE(keys.contains("Setup:/Network/Service/" + S1));
    EXPECT_FALSE(keys.contains("Setup:/Network/Service/com.corvantis.Tamberlyn.utun2"));
    EXPECT_EQ(proxy->stopCount, 0);
    EXPECT_TRUE(proxy->startRequests.back().domainServers.empty());
    EXPECT_EQ(readText(resolverFile), ResolverApplier::resolverFileText("utun1", {engine}, {"a.example"}));

    // A split registration of the interface that owns it takes it down: the engine then
    // serves that interface's domains, everything else goes to the machine's own server.
    registerInterface(request("utun1", false));
    EXPECT_FALSE(writtenServiceKeys().contains("Setup:/Network/Service/" + F));
    EXPECT_EQ(proxy->stopCount, 0);
    EXPECT_EQ(proxy->startRequests.back().dnsServers, addresses({"192.0.2.53"}));
    EXPECT_EQ(readText(resolverFile), ResolverApplier::resolverFileText("utun1", {engine}, {"a.example"}));
    registration->removeInterfaceRegistration("utun1");
    EXPECT_EQ(proxy->stopCount, 1);
    EXPECT_EQ(readText(resolverFile), "nameserver 192.0.2.53\n");
}

// With systemd-resolved, split DNS is the link's servers and routing domains there; only full
// DNS goes through the engine.
TEST_F(InterfaceRegistrationTest, ThroughResolvedSplitDNSIsTheLinksOwn)
{
    const auto calls = root / "resolvectl.calls";
    const auto tool = root / "resolvectl";
    std::ofstream(tool) << "#!/bin/sh\necho \"$@\" >> " << calls.string() << "\n";
    std::filesystem::permissions(tool, std::filesystem::perms(0755));
    auto settings = applier->settings();
    settings.useResolved = true;
    settings.resolvectl = tool;
    *applier = ResolverApplier(settings);
    proxy->listens = true;
    pointToPoint("utun1", "10.8.0.2");

    registerInterface(request("utun1", false));
    EXPECT_TRUE(proxy->startRequests.empty());
    EXPECT_EQ(readText(calls), "dns utun1 10.0.0.1\ndomain utun1 ~a.example\ndefault-route utun1 no\n");
    registration->removeInterfaceRegistration("utun1");
    EXPECT_EQ(readText(calls).substr(readText(calls).rfind("revert")), "revert utun1\n");
    EXPECT_FALSE(applier->hasSavedState());

    std::filesystem::remove(calls);
    systemPrimary();
    registerInterface(request("utun1", true));
    ASSERT_EQ(proxy->startRequests.size(), 1u);
    EXPECT_EQ(readText(calls), "dns utun1 " + engine + "\ndomain utun1 ~. a.example\ndefault-route utun1 yes\n");
    EXPECT_EQ(readText(resolverFile), "nameserver 192.0.2.53\n");
}

TEST(InterfaceRegistrationHelpers, ServiceIdsAndPatterns)
{
    for (const char* name : {"utun1", "utun10", "tap0", "feth3", "ppp12"})
        EXPECT_EQ(interfaceServiceId(name), std::string("com.corvantis.Tamberlyn.") + name) << name;
    for (const char* name : {"", "utun", "1utun", "utun1a", "utun|.*", "utun1/x", "UTUN1", "wg0", "utun1234567890123"})
        EXPECT_FALSE(interfaceServiceId(name)) << name;

    std::regex pattern(serviceKeysPattern("com.corvantis.Tamberlyn.utun1"));
    for (const char* key : {"Setup:/Network/Service/com.corvantis.Tamberlyn.utun1",
                            "State:/Network/Service/com.corvantis.Tamberlyn.utun1/DNS"})
        EXPECT_TRUE(std::regex_match(key, pattern)) << key;
    for (const char* key : {"Setup:/Network/Service/com.corvantis.Tamberlyn.utun10",
                            "State:/Network/Service/com.corvantis.Tamberlyn.utun10/DNS",
                            "State:/Network/Service/comXcorvantis.Tamberlyn.utun1/DNS"})
        EXPECT_FALSE(std::regex_match(key, pattern)) << key;
}

TEST(InterfaceRegistrationHelpers, ProxyEntries)
{
    using I = std::int64_t;
    struct Case {
        const char* what;
        Dict proxies;
        Dict expected;
    };
    const std::vector<Case> cases{
        {"ports in range stay", Dict{{"proxy-https", Array{"h", I{65534}}}},
         Dict{{"HTTPSProxy", "h"}, {"HTTPSPort", I{65534}}, {"HTTPSEnable", I{1}}}},
        {"port 65535", Dict{{"proxy-http", Array{"h", I{65535}}}},
         Dict{{"HTTPProxy", "h"}, {"HTTPPort", I{8080}}, {"HTTPEnable", I{1}}}},
        {"negative port", Dict{{"proxy-socks", Array{"s", I{-1}}}},
         Dict{{"SOCKSProxy", "s"}, {"SOCKSPort", I{1080}}, {"SOCKSEnable", I{1}}}},
        {"host alone", Dict{{"proxy-http", Array{"h"}}}, Dict{}},
        {"port as text", Dict{{"proxy-http", Array{"h", "80"}}}, Dict{}},
        {"host not text", Dict{{"proxy-socks", Array{I{1}, I{80}}}}, Dict{}},
        {"automatic without a URL", Dict{{"proxy-automatic", Array{}}}, Dict{}},
        {"not a list", Dict{{"proxy-http", "h:80"}}, Dict{}},
    };
    for (const auto& c : cases) EXPECT_EQ(proxyDictionary(c.proxies), c.expected) << c.what;
}

TEST(InterfaceRegistrationHelpers, AddressLists)
{
    auto a = [](const char* text) { return *IPAddress::fromString(text); };
    const std::vector<IPAddress> list{a("10.0.0.1"), a("fd00::1"), a("10.0.0.1"), a("10.0.0.2")};
    EXPECT_EQ(uniqueAddresses(list), (std::vector<IPAddress>{a("10.0.0.1"), a("fd00::1"), a("10.0.0.2")}));
    EXPECT_EQ(addressesOfFamilies(list, false, true), std::vector<IPAddress>{a("fd00::1")});
    EXPECT_EQ(addressesForServices(list, std::nullopt, std::nullopt), std::vector<IPAddress>{});
    EXPECT_EQ(addressesForServices(list, "x", std::nullopt).size(), 3u);
}

} // namespace
} // namespace tamberlyn::helper
