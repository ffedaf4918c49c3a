#include "com_corvantis_TamberlynHelper/Helper/InterfaceRegistration.hpp"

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

// Records what the registration asks of the DNS proxy; listens on 127.0.0.1:5353 once
// `listens` is set, otherwise fails to start like an engine that cannot be launched.
class RecordingDNSProxy : public DNSProxyControl {
public:
    struct StartRequest {
        std::vector<corvantis::IPAddress> dnsServers;
        std::vector<std::string> dnsDomains;
        std::string dnsInterface;
        std::string logLevel;
    };

    void setIpcClient(std::weak_ptr<corvantis::TamberlynIPCConnection> client) override { ipcClient_ = client; }
    void setLogLevel(const std::string& level) override { logLevel_ = level; }
    bool start(const std::vector<corvantis::IPAddress>& dnsServers, const std::vector<std::string>& dnsDomains,
               const std::string& dnsInterface) override
    {
        startRequests.push_back({dnsServers, dnsDomains, dnsInterface, logLevel_});
        running_ = listens;
        return listens;
    }
    std::vector<corvantis::IPAddress> listenIPs() override
    {
        if (!running_) return {};
        return {*corvantis::IPAddress::fromString("127.0.0.1")};
    }
    std::uint16_t listenPort() override { return running_ ? 5353 : 0; }
    void stop() override
    {
        ++stopCount;
        running_ = false;
    }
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
        registration = std::make_unique<InterfaceRegistration>(environment);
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

    const Dict throughProxy{{"ServerAddresses", Array{"127.0.0.1"}},
                            {"ServerPort", std::int64_t{5353}},
                            {"SupplementalMatchDomains", Array{"a.example"}},
                            {"SearchDomains", Array{"a.example"}},
                            {"DomainName", "corp.example"}};
    auto keys = writtenServiceKeys();
    EXPECT_EQ(keys["State:/Network/Service/" + F + "/DNS"], throughProxy);
    EXPECT_EQ(keys["Setup:/Network/Service/" + F + "/DNS"], throughProxy);
    EXPECT_EQ(proxy->monitorStarts, 1);
    // The resolver file cannot name a port: it names the VPN's servers.
    EXPECT_EQ(readText(resolverFile), ResolverApplier::resolverFileText("utun1", {"10.0.0.1", "fd00::1"}, {"a.example"}));

    registration->removeInterfaceRegistration("utun1");
    EXPECT_EQ(proxy->listenPort(), 0);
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
    registerInterface(request("utun1", true));
    registerInterface(request("utun2", false));
    const int stops = proxy->stopCount;

    registration->removeInterfaceRegistration("utun2");
    auto keys = writtenServiceKeys();
    EXPECT_TRUE(keys.contains("Setup:/Network/Service/" + F));
    EXPECT_TRUE(keys.contains("Setup:/Network/Service/" + S1));
    EXPECT_FALSE(keys.contains("Setup:/Network/Service/com.corvantis.Tamberlyn.utun2"));
    EXPECT_EQ(proxy->stopCount, stops);
    EXPECT_TRUE(applier->hasSavedState());

    // A split registration of the interface that owns it takes it down.
    registerInterface(request("utun1", false));
    EXPECT_FALSE(writtenServiceKeys().contains("Setup:/Network/Service/" + F));
    EXPECT_EQ(proxy->stopCount, stops + 1);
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
