#pragma once

// Publishes a VPN interface's DNS, addresses, router, WINS servers and proxies as network
// services in the dynamic store ("registerInterface"), with a full-DNS service that takes
// over the system's primary role in full-DNS mode, and withdraws them ("unregisterInterface").
// The helper's handlers run these on its interface queue.
//
// One DNS engine serves every registration, on the helper's own loopback address: its primary
// servers are the full-DNS connection's while there is one, else the machine's original ones;
// each split-DNS interface's domains go to that interface's servers. Once it listens, the
// machine's resolver names it. Each registration and unregistration starts it again with what
// the registrations then need, stops it when none needs it, and puts the original resolver
// back with the last one. With systemd-resolved, split DNS is the link's own servers and
// routing domains there instead, and only full DNS uses the engine.

#include "CorvantisCore/IP/ExpectedPrimaryServices.hpp"
#include "CorvantisCore/IP/IPAddress.hpp"
#include "CorvantisCore/IP/IPNetwork.hpp"
#include "CorvantisCore/IP/IPRoute.hpp"
#include "CorvantisCore/Sockets/TamberlynIPCDelegate.hpp"
#include "com_corvantis_TamberlynHelper/Helper/HelperDynamicStore.hpp"
#include "com_corvantis_TamberlynHelper/Helper/DNSProxyControl.hpp"
#include "com_corvantis_TamberlynHelper/Helper/ResolverApplier.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvantis {
class TamberlynIPCConnection;
}

namespace tamberlyn::helper {

using corvantis::IPAddress;
using corvantis::IPCDictionary;

// Order kept; an address equal to an earlier one is dropped.
std::vector<IPAddress> uniqueAddresses(const std::vector<IPAddress>& addresses);
std::vector<IPAddress> addressesOfFamilies(const std::vector<IPAddress>& addresses, bool ipv4, bool ipv6);
std::vector<IPAddress> addressesForServices(const std::vector<IPAddress>& addresses,
                                            const std::optional<std::string>& ipv4Service,
                                            const std::optional<std::string>& ipv6Service);

// The store's proxy dictionary for the application's "proxies" entries (empty when none fits).
IPCDictionary proxyDictionary(const IPCDictionary& proxies);

// "com.corvantis.Tamberlyn." + name, for names of one letter run followed by digits only: the
// id becomes part of regular expressions and key paths, so nothing else may pass.
std::optional<std::string> interfaceServiceId(const std::string& interfaceName);

// A pattern matching exactly the keys below one service id (the id escaped, then "/" or the end).
std::string serviceKeysPattern(const std::string& serviceId);

struct PrimaryServiceInfo {
    std::string serviceId;
    std::string interfaceName;
    std::optional<std::string> vpnInterface;
};

struct InterfaceRegistrationRequest {
    std::string interface;
    std::vector<std::string> dnsServers;
    std::vector<std::string> winsServers;
    std::string domain;
    std::vector<std::string> searchDomains;
    bool fullDNS = false;
    IPCDictionary proxies;
    std::string ipv4Gateway;
    std::string vpnServer;
    std::string dnsLogLevel;
    std::shared_ptr<corvantis::TamberlynIPCConnection> sender;
};

struct InterfaceRegistrationEnvironment {
    HelperDynamicStoreFactory dynamicStore;
    // None: a DNSProxyTask running `dnsEngineExecutable` (empty: the installed helper), which
    // keeps the resolver file only where resolverApplier may change it.
    std::shared_ptr<DNSProxyControl> dnsProxyTask;
    std::filesystem::path dnsEngineExecutable;
    // Points the system resolver at the engine (or the full-DNS servers); none leaves it alone.
    std::shared_ptr<ResolverApplier> resolverApplier;
    // The routing table's route for a network, cloned and interface-scoped routes skipped.
    std::function<std::optional<corvantis::IPRoute>(const corvantis::IPNetwork&)> routeForNetwork;
    std::function<corvantis::ExpectedPrimaryServicesResult()> expectedPrimaryServices;
    std::function<void()> flushSystemDNS;
    int primaryPolls = 50;
    std::chrono::milliseconds primaryPollInterval{100};
    // How long a started engine may take to say it listens before the fallback is used.
    std::chrono::milliseconds dnsListenTimeout{5000};
    std::function<void(const std::string&)> log;
};

class InterfaceRegistration {
public:
    static constexpr const char* storeName = "Tamberlyn";
    static constexpr const char* fullServiceId = "com.corvantis.Tamberlyn.primary";

    // Missing routeForNetwork, expectedPrimaryServices and flushSystemDNS take the system's.
    explicit InterfaceRegistration(InterfaceRegistrationEnvironment environment);

    // Serves "registerInterface"; the reply comes preset to {"status": "OK"}.
    void registerInterface(const InterfaceRegistrationRequest& request, IPCDictionary& reply);
    // Serves "unregisterInterface".
    void removeInterfaceRegistration(const std::string& interfaceName);

    void removeFullService(HelperDynamicStore& store, const std::optional<std::string>& interfaceName);
    bool waitForPrimaryService(const std::string& serviceId, bool ipv6, HelperDynamicStore& store, bool untilGone);
    std::optional<PrimaryServiceInfo> primaryService(bool ipv6, HelperDynamicStore& store);

    const InterfaceRegistrationEnvironment& environment() const { return environment_; }

private:
    // What one registration asks of the DNS engine and the resolver.
    struct DNSRegistration {
        std::vector<IPAddress> servers;  // full DNS: the DNS list; split: the interface DNS list
        std::vector<std::string> searchList;
    };

    // Brings the engine and the resolver in line with the registrations; true when the engine
    // listens.
    bool updateDNS();
    std::optional<platform::PropertyList> copyValue(HelperDynamicStore& store, const std::string& key);
    IPCDictionary completeRouter(HelperDynamicStore& store, const std::string& serviceId,
                                 const std::string& interfaceName, IPCDictionary ipv4,
                                 const std::string& ipv4Gateway);
    void log(const std::string& line) const;

    // The steps of registerInterface: what one request asks for, the guard that keeps DNS in
    // line with the registrations on every way out, and the services written.
    struct RequestedService;
    struct DNSFollows;
    struct FullServiceBases;
    bool readInterfaceState(HelperDynamicStore& store, RequestedService& service);
    bool writeInterfaceService(HelperDynamicStore& store, const RequestedService& service);
    void registerSplitDNS(const RequestedService& service, DNSFollows& follows);
    void registerFullDNS(HelperDynamicStore& store, const RequestedService& service, DNSFollows& follows,
                         IPCDictionary& reply);
    std::optional<FullServiceBases> fullServiceBases(HelperDynamicStore& store, const RequestedService& service,
                                                     IPCDictionary& reply);
    IPCDictionary fullServiceDNS(const RequestedService& service, DNSFollows& follows);
    bool writeFullService(HelperDynamicStore& store, const RequestedService& service,
                          const FullServiceBases& bases, const IPCDictionary& dns);

    InterfaceRegistrationEnvironment environment_;
    // The interface whose full-DNS service has DNS servers, and the split registrations with
    // DNS servers, by interface.
    std::optional<std::pair<std::string, DNSRegistration>> fullDNS_;
    std::map<std::string, DNSRegistration> splitDNS_;
    // Through systemd-resolved: the links given split DNS, and the one given full DNS.
    std::set<std::string> resolvedSplitLinks_;
    std::optional<std::string> resolvedFullLink_;
    std::weak_ptr<corvantis::TamberlynIPCConnection> dnsClient_;
    std::string dnsLogLevel_ = "info";
};

} // namespace tamberlyn::helper
