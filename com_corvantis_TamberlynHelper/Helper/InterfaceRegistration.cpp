#include "com_corvantis_TamberlynHelper/Helper/InterfaceRegistration.hpp"

#include "CorvantisCore/Core/Platform.hpp"
#include "CorvantisCore/IP/IPHost.hpp"
#include "CorvantisCore/IP/IPRoutingTable.hpp"
#include "CorvantisCore/IP/NetworkInterface.hpp"
#include "CorvantisCore/Sockets/TamberlynIPCConnection.hpp"
#include "com_corvantis_TamberlynHelper/Helper/DNSProxyTask.hpp"

#include <algorithm>
#include <thread>

namespace tamberlyn::helper {

using platform::PropertyList;

namespace {

constexpr const char* stateService = "State:/Network/Service/";
constexpr const char* setupService = "Setup:/Network/Service/";

std::string escapeForPattern(const std::string& text)
{
    std::string escaped;
    for (char c : text) {
        if (!std::isalnum(static_cast<unsigned char>(c))) escaped += '\\';
        escaped += c;
    }
    return escaped;
}

std::vector<std::string> addressTextsOf(const std::vector<IPAddress>& addresses)
{
    std::vector<std::string> texts;
    for (const auto& address : addresses) texts.push_back(address.description());
    return texts;
}

std::vector<IPAddress> parseAddresses(const std::vector<std::string>& texts)
{
    std::vector<IPAddress> addresses;
    for (const auto& text : texts)
        if (auto address = IPAddress::fromString(text)) addresses.push_back(*address);
    return uniqueAddresses(addresses);
}

PropertyList::Array addressTexts(const std::vector<IPAddress>& addresses)
{
    PropertyList::Array texts;
    for (const auto& address : addresses) texts.emplace_back(address.description());
    return texts;
}

PropertyList::Array stringArray(const std::vector<std::string>& strings)
{
    return PropertyList::Array(strings.begin(), strings.end());
}

std::optional<IPCDictionary> dictionaryOf(const std::optional<PropertyList>& value)
{
    if (!value || !value->asDictionary()) return std::nullopt;
    return *value->asDictionary();
}

// "Addresses" as a non-empty array of strings.
const PropertyList::Array* addressList(const std::optional<IPCDictionary>& dictionary)
{
    if (!dictionary) return nullptr;
    auto found = dictionary->find("Addresses");
    if (found == dictionary->end() || !found->second.asArray() || found->second.asArray()->empty()) return nullptr;
    for (const auto& element : *found->second.asArray())
        if (!element.asString()) return nullptr;
    return found->second.asArray();
}

const std::string* firstString(const IPCDictionary& dictionary, const char* key)
{
    auto found = dictionary.find(key);
    if (found == dictionary.end() || !found->second.asArray() || found->second.asArray()->empty()) return nullptr;
    return found->second.asArray()->front().asString();
}

void addProxy(IPCDictionary& out, const IPCDictionary& proxies, const char* entry, const char* hostKey,
              const char* portKey, const char* enableKey, std::int64_t fallbackPort)
{
    auto found = proxies.find(entry);
    if (found == proxies.end() || !found->second.asArray()) return;
    const auto& list = *found->second.asArray();
    if (list.size() < 2 || !list[0].asString() || !list[1].isInteger()) return;
    auto port = list[1].asInt64();
    out[hostKey] = *list[0].asString();
    out[portKey] = (port && *port >= 1 && *port <= 65534) ? *port : fallbackPort;
    out[enableKey] = std::int64_t{1};
}

} // namespace

std::vector<IPAddress> uniqueAddresses(const std::vector<IPAddress>& addresses)
{
    std::vector<IPAddress> unique;
    for (const auto& address : addresses) {
        bool seen = false;
        for (const auto& earlier : unique) seen = seen || corvantis::ipAddressEquals(earlier, address);
        if (!seen) unique.push_back(address);
    }
    return unique;
}

std::vector<IPAddress> addressesOfFamilies(const std::vector<IPAddress>& addresses, bool ipv4, bool ipv6)
{
    std::vector<IPAddress> kept;
    for (const auto& address : addresses) {
        bool isV4 = address.family() == IPAddress::Family::IPv4;
        if ((isV4 && ipv4) || (!isV4 && ipv6)) kept.push_back(address);
    }
    return kept;
}

std::vector<IPAddress> addressesForServices(const std::vector<IPAddress>& addresses,
                                            const std::optional<std::string>& ipv4Service,
                                            const std::optional<std::string>& ipv6Service)
{
    return addressesOfFamilies(addresses, ipv4Service.has_value(), ipv6Service.has_value());
}

IPCDictionary proxyDictionary(const IPCDictionary& proxies)
{
    IPCDictionary out;
    if (auto found = proxies.find("proxy-automatic"); found != proxies.end() && found->second.asArray()) {
        const auto& list = *found->second.asArray();
        if (!list.empty() && list[0].asString()) {
            out["ProxyAutoConfigURLString"] = *list[0].asString();
            out["ProxyAutoConfigEnable"] = std::int64_t{1};
        }
    }
    addProxy(out, proxies, "proxy-http", "HTTPProxy", "HTTPPort", "HTTPEnable", 8080);
    addProxy(out, proxies, "proxy-https", "HTTPSProxy", "HTTPSPort", "HTTPSEnable", 8080);
    addProxy(out, proxies, "proxy-socks", "SOCKSProxy", "SOCKSPort", "SOCKSEnable", 1080);
    return out;
}

std::optional<std::string> interfaceServiceId(const std::string& interfaceName)
{
    // Kernel interface names are at most 15 characters.
    if (interfaceName.empty() || interfaceName.size() > 15) return std::nullopt;
    std::size_t letters = 0;
    while (letters < interfaceName.size() && interfaceName[letters] >= 'a' && interfaceName[letters] <= 'z') ++letters;
    if (letters == 0 || letters == interfaceName.size()) return std::nullopt;
    for (std::size_t i = letters; i < interfaceName.size(); ++i)
        if (interfaceName[i] < '0' || interfaceName[i] > '9') return std::nullopt;
    if (!corvantis::NetworkInterface::osiLayerForName(interfaceName)) return std::nullopt;
    return "com.corvantis.Tamberlyn." + interfaceName;
}

std::string serviceKeysPattern(const std::string& serviceId)
{
    return ".*:/Network/Service/" + escapeForPattern(serviceId) + "(/.*)?";
}

InterfaceRegistration::InterfaceRegistration(InterfaceRegistrationEnvironment environment)
    : environment_(std::move(environment))
{
    if (!environment_.routeForNetwork)
        environment_.routeForNetwork = [](const corvantis::IPNetwork& network) {
            return corvantis::IPRoutingTable::route(network, true, true);
        };
    if (!environment_.expectedPrimaryServices)
        environment_.expectedPrimaryServices = [] { return corvantis::ExpectedPrimaryServices::getExpectedPrimaryServices(); };
    if (!environment_.flushSystemDNS) environment_.flushSystemDNS = [] { corvantis::Platform::flushSystemDNS(); };
    if (!environment_.dnsProxyTask) {
        DNSProxyTaskSettings proxy;
        proxy.engineExecutable = environment_.dnsEngineExecutable;
        proxy.dynamicStore = environment_.dynamicStore;
        // The task's repairs of the resolver file follow the applier's setting, so a machine
        // whose resolver is left alone stays untouched.
        const auto& applier = environment_.resolverApplier;
        proxy.resolvConfURL = applier && applier->settings().enabled ? applier->settings().resolverFile
                                                                     : std::filesystem::path();
        environment_.dnsProxyTask = DNSProxyTask::create(std::move(proxy));
    }
}

void InterfaceRegistration::log(const std::string& line) const
{
    if (environment_.log) environment_.log(line);
}

std::optional<PropertyList> InterfaceRegistration::copyValue(HelperDynamicStore& store, const std::string& key)
{
    auto values = store.copyMultiple({escapeForPattern(key)});
    if (!values) return std::nullopt;
    auto found = values->find(key);
    if (found == values->end()) return std::nullopt;
    return found->second;
}

std::optional<PrimaryServiceInfo> InterfaceRegistration::primaryService(bool ipv6, HelperDynamicStore& store)
{
    const std::string family = ipv6 ? "IPv6" : "IPv4";
    auto global = dictionaryOf(copyValue(store, "State:/Network/Global/" + family));
    if (!global) return std::nullopt;
    auto serviceIt = global->find("PrimaryService");
    auto interfaceIt = global->find("PrimaryInterface");
    if (serviceIt == global->end() || !serviceIt->second.asString() || interfaceIt == global->end() ||
        !interfaceIt->second.asString())
        return std::nullopt;
    PrimaryServiceInfo info{*serviceIt->second.asString(), *interfaceIt->second.asString(), std::nullopt};
    if (info.serviceId == fullServiceId) {
        if (auto state = dictionaryOf(copyValue(store, stateService + info.serviceId + "/" + family))) {
            auto vpn = state->find("VPNInterface");
            if (vpn != state->end() && vpn->second.asString()) info.vpnInterface = *vpn->second.asString();
        }
    }
    return info;
}

bool InterfaceRegistration::waitForPrimaryService(const std::string& serviceId, bool ipv6, HelperDynamicStore& store,
                                                  bool untilGone)
{
    for (int poll = 0; poll < environment_.primaryPolls; ++poll) {
        auto info = primaryService(ipv6, store);
        bool done = untilGone ? (!info || info->serviceId != serviceId) : (info && info->serviceId == serviceId);
        if (done) return true;
        std::this_thread::sleep_for(environment_.primaryPollInterval);
    }
    return false;
}

void InterfaceRegistration::removeFullService(HelperDynamicStore& store, const std::optional<std::string>& interfaceName)
{
    if (interfaceName) {
        auto info = primaryService(false, store);
        if (!info || !info->vpnInterface) info = primaryService(true, store);
        // The full-DNS service of another connection stays, and so does its proxy.
        if (info && info->vpnInterface && *info->vpnInterface != *interfaceName) return;
    }
    if (auto values = store.copyMultiple({serviceKeysPattern(fullServiceId)}); values && !values->empty()) {
        std::vector<std::string> keys;
        for (const auto& [key, value] : *values) keys.push_back(key);
        if (!store.setMultiple({}, keys, {})) log("Could not remove the full-DNS service");
    }
    // The engine then serves what the other registrations need; the callers start it again.
    fullDNS_.reset();
    waitForPrimaryService(fullServiceId, false, store, true);
    waitForPrimaryService(fullServiceId, true, store, true);
}

bool InterfaceRegistration::updateDNS()
{
    auto& proxy = *environment_.dnsProxyTask;
    const auto& applier = environment_.resolverApplier;
    const bool applying = applier && applier->settings().enabled;
    const bool resolved = applying && applier->usesResolved();
    // With systemd-resolved split DNS is the links' own; the engine is only for full DNS.
    const bool engineForSplit = applying && !resolved;
    if (resolved && resolvedFullLink_ && (!fullDNS_ || fullDNS_->first != *resolvedFullLink_)) {
        if (!resolvedSplitLinks_.contains(*resolvedFullLink_)) applier->revertLink(*resolvedFullLink_);
        resolvedFullLink_.reset();
    }
    auto append = [](std::vector<std::string>& list, const std::vector<std::string>& more) {
        for (const auto& entry : more)
            if (std::find(list.begin(), list.end(), entry) == list.end()) list.push_back(entry);
    };
    auto stop = [&] {
        proxy.stop();
        proxy.setIpcClient({});
        proxy.waitUntilStopped();
    };

    std::vector<IPAddress> primary;
    std::vector<std::string> domains, search;
    DNSDomainServers table;
    std::string label;
    if (fullDNS_) {
        primary = fullDNS_->second.servers;
        domains = search = fullDNS_->second.searchList;
        label = fullDNS_->first;
    }
    if (engineForSplit) {
        for (const auto& [interfaceName, registration] : splitDNS_) {
            for (const auto& domain : registration.searchList) table.emplace_back(domain, registration.servers);
            append(domains, registration.searchList);
            if (label.empty()) label = interfaceName;
        }
        if (splitDNS_.size() + (fullDNS_ ? 1 : 0) > 1) label.clear();
    }
    if (!fullDNS_ && table.empty()) {
        stop();
        // Links of resolved go back one by one, with their registrations.
        if (applier && !resolved && !applier->restore()) log("Could not restore the system resolver");
        return false;
    }
    if (!fullDNS_) {
        // Every other name goes where the machine sent it before: never to our own file's
        // servers, nor to the engine itself.
        auto original = applier->original();
        if (!original) {
            log("Could not save the system resolver's settings; split DNS is not applied");
            stop();
            return false;
        }
        const auto listenIPs = proxy.listenIPs();
        for (const auto& text : original->nameservers)
            if (auto address = IPAddress::fromString(text))
                if (std::find(listenIPs.begin(), listenIPs.end(), *address) == listenIPs.end())
                    primary.push_back(*address);
        // What the resolver itself falls back to without a nameserver line.
        if (primary.empty()) primary.push_back(*IPAddress::fromString("127.0.0.1"));
        search = original->searchDomains;
    }
    for (const auto& [interfaceName, registration] : splitDNS_)
        if (engineForSplit) append(search, registration.searchList);

    proxy.setIpcClient(dnsClient_);
    proxy.setLogLevel(dnsLogLevel_);
    const bool listening = proxy.start(primary, domains, label, table) &&
                           proxy.waitUntilListening(environment_.dnsListenTimeout);
    if (resolved && fullDNS_) resolvedFullLink_ = fullDNS_->first;
    if (listening) {
        if (applying && !applier->apply(label, addressTextsOf(proxy.listenIPs()), search))
            log("Could not set the system resolver");
        return true;
    }
    // The address is taken (or the engine cannot start): full DNS names the VPN's servers
    // themselves, split DNS leaves the resolver as the machine had it.
    stop();
    if (fullDNS_) {
        log("The DNS proxy did not start; the VPN's DNS servers are used directly");
        if (applying && !applier->apply(fullDNS_->first, addressTextsOf(fullDNS_->second.servers), fullDNS_->second.searchList))
            log("Could not set the system resolver");
    } else {
        log("The DNS proxy did not start; split DNS is not applied");
        if (applier && !resolved && !applier->restore()) log("Could not restore the system resolver");
    }
    return false;
}

IPCDictionary InterfaceRegistration::completeRouter(HelperDynamicStore& store, const std::string& serviceId,
                                                    const std::string& interfaceName, IPCDictionary ipv4,
                                                    const std::string& ipv4Gateway)
{
    using corvantis::IPNetwork;
    auto earlier = dictionaryOf(copyValue(store, stateService + serviceId + "/IPv4"));
    if (earlier)
        for (const char* key : {"AdditionalRoutes", "ARPResolvedIPAddress", "ARPResolvedHardwareAddress"})
            if (auto found = earlier->find(key); found != earlier->end()) ipv4[key] = found->second;
    if (ipv4.contains("Router")) return ipv4;

    auto throughHere = [&](const std::optional<corvantis::IPRoute>& route) {
        return route && route->interface() == interfaceName && !route->isInterfaceScoped;
    };
    std::optional<IPAddress> gateway;
    auto lower = environment_.routeForNetwork(*IPNetwork::fromString("0.0.0.0", 1u));
    auto upper = environment_.routeForNetwork(*IPNetwork::fromString("128.0.0.0", 1u));
    if (throughHere(lower) && throughHere(upper)) {
        gateway = lower->gateway();
    } else if (auto defaultRoute = environment_.routeForNetwork(*IPNetwork::fromString("0.0.0.0", 0u));
               throughHere(defaultRoute)) {
        gateway = defaultRoute->gateway();
    } else if (auto parsed = IPAddress::fromString(ipv4Gateway, IPAddress::Family::IPv4)) {
        gateway = parsed;
    } else if (earlier) {
        if (auto router = earlier->find("Router"); router != earlier->end() && router->second.asString())
            gateway = IPAddress::fromString(*router->second.asString(), IPAddress::Family::IPv4);
    }
    // A route through a link has no address to name as router.
    if (gateway && gateway->family() == IPAddress::Family::IPv4) {
        ipv4["Router"] = gateway->description();
        ipv4["NetworkSignature"] = "IPv4.Router=" + gateway->description();
    }
    return ipv4;
}

// What one request asks to publish, read once and shared by the steps below.
struct InterfaceRegistration::RequestedService {
    const InterfaceRegistrationRequest& request;
    const std::string& name;
    const std::string& serviceId;
    bool layer2;
    bool resolved;
    std::string domainName{};
    std::vector<std::string> searchList{};
    std::vector<IPAddress> dnsList{};
    std::vector<IPAddress> winsList{};
    std::optional<IPCDictionary> interfaceIPv4{};
    std::optional<IPCDictionary> interfaceIPv6{};
    const PropertyList::Array* ipv4Addresses = nullptr;
    bool hasIPv4 = false;
    bool hasIPv6 = false;
    std::vector<IPAddress> interfaceDNS{};
    std::vector<IPAddress> interfaceWINS{};
    IPCDictionary proxies{};
};

// Whichever way a registration ends, the engine and the resolver follow what the
// registrations then hold.
struct InterfaceRegistration::DNSFollows {
    InterfaceRegistration& registration;
    const std::string& name;
    bool resolved;
    bool updated = false;
    bool linked = false;
    ~DNSFollows()
    {
        auto& full = registration.fullDNS_;
        if (resolved && !linked) {
            registration.resolvedSplitLinks_.erase(name);
            if (!(full && full->first == name)) registration.environment_.resolverApplier->revertLink(name);
        }
        if (!updated) registration.updateDNS();
    }
};

// The services whose IPv4 and IPv6 state the full-DNS service copies.
struct InterfaceRegistration::FullServiceBases {
    std::optional<std::string> ipv4;
    std::optional<std::string> ipv6;
};

void InterfaceRegistration::registerInterface(const InterfaceRegistrationRequest& request, IPCDictionary& reply)
{
    const std::string& name = request.interface;
    auto store = environment_.dynamicStore ? environment_.dynamicStore(storeName) : nullptr;
    if (!store) {
        reply = {{"status", "FAIL"}};
        return;
    }
    auto layer = corvantis::NetworkInterface::osiLayerForName(name);
    auto serviceId = interfaceServiceId(name);
    if (!layer || !serviceId) {
        reply = {{"status", "FAIL"}};
        return;
    }
    const bool layer2 = *layer == corvantis::NetworkInterface::OSILayer::layer2;

    if (request.fullDNS)
        removeFullService(*store, std::nullopt);
    else
        removeFullService(*store, name);
    // This registration replaces the interface's earlier one.
    splitDNS_.erase(name);
    dnsClient_ = request.sender;
    dnsLogLevel_ = request.dnsLogLevel;
    const auto& applier = environment_.resolverApplier;
    const bool resolved = applier && applier->settings().enabled && applier->usesResolved();
    DNSFollows follows{*this, name, resolved};

    RequestedService service{
        .request = request, .name = name, .serviceId = *serviceId, .layer2 = layer2, .resolved = resolved};
    if (!readInterfaceState(*store, service)) return;
    if (!writeInterfaceService(*store, service)) {
        reply = {{"status", "FAIL"}};
        return;
    }
    if (!request.fullDNS)
        registerSplitDNS(service, follows);
    else
        registerFullDNS(*store, service, follows, reply);
}

// False when the interface has no addresses yet: nothing to publish.
bool InterfaceRegistration::readInterfaceState(HelperDynamicStore& store, RequestedService& service)
{
    const auto& request = service.request;
    const std::string& name = service.name;
    service.domainName = name + ".tamberlyn";
    if (auto host = corvantis::IPHost::make(request.domain)) service.domainName = host->safeDomain();
    for (const auto& entry : request.searchDomains)
        if (auto host = corvantis::IPHost::make(entry)) service.searchList.push_back(host->safeDomain());
    if (service.searchList.empty()) service.searchList.push_back(service.domainName);
    service.dnsList = parseAddresses(request.dnsServers);
    service.winsList = parseAddresses(request.winsServers);

    service.interfaceIPv4 = dictionaryOf(copyValue(store, "State:/Network/Interface/" + name + "/IPv4"));
    service.interfaceIPv6 = dictionaryOf(copyValue(store, "State:/Network/Interface/" + name + "/IPv6"));
    service.ipv4Addresses = addressList(service.interfaceIPv4);
    service.hasIPv4 = service.ipv4Addresses != nullptr;
    service.hasIPv6 = addressList(service.interfaceIPv6) != nullptr;
    if (!service.hasIPv4 && !service.hasIPv6) return false;

    service.interfaceDNS = addressesOfFamilies(service.dnsList, service.hasIPv4, service.hasIPv6);
    service.interfaceWINS = addressesOfFamilies(service.winsList, service.hasIPv4, service.hasIPv6);
    service.proxies = proxyDictionary(request.proxies);
    return true;
}

bool InterfaceRegistration::writeInterfaceService(HelperDynamicStore& store, const RequestedService& service)
{
    const std::string& name = service.name;
    const std::string& S = service.serviceId;
    IPCDictionary dnsA{{"SearchDomains", stringArray(service.searchList)}, {"DomainName", service.domainName}};
    if (!service.interfaceDNS.empty()) {
        dnsA["ServerAddresses"] = addressTexts(service.interfaceDNS);
        dnsA["SupplementalMatchDomains"] = stringArray(service.searchList);
    }
    IPCDictionary keys;
    keys[stateService + S + "/DNS"] = dnsA;
    keys[setupService + S + "/DNS"] = dnsA;
    if (service.hasIPv4) {
        IPCDictionary ipv4 = *service.interfaceIPv4;
        ipv4["InterfaceName"] = name;
        const std::string* destination = firstString(ipv4, "DestAddresses");
        if (service.layer2 || (destination && *destination == *service.ipv4Addresses->front().asString()))
            ipv4 = completeRouter(store, S, name, std::move(ipv4), service.request.ipv4Gateway);
        keys[stateService + S + "/IPv4"] = ipv4;
    }
    if (service.hasIPv6) {
        bool keepExisting = service.layer2 && dictionaryOf(copyValue(store, stateService + S + "/IPv6")).has_value();
        if (!keepExisting) {
            IPCDictionary ipv6 = *service.interfaceIPv6;
            ipv6["InterfaceName"] = name;
            keys[stateService + S + "/IPv6"] = ipv6;
        }
    }
    if (!service.interfaceWINS.empty())
        keys[setupService + S + "/SMB"] = IPCDictionary{{"WINSAddresses", addressTexts(service.interfaceWINS)}};
    if (!service.proxies.empty()) keys[setupService + S + "/Proxies"] = service.proxies;
    keys[setupService + S] = IPCDictionary{{"PrimaryRank", "Never"}};
    if (!store.setMultiple({keys.begin(), keys.end()}, {}, {})) {
        log("Could not write the network service of " + name);
        return false;
    }
    return true;
}

void InterfaceRegistration::registerSplitDNS(const RequestedService& service, DNSFollows& follows)
{
    const std::string& name = service.name;
    if (!service.interfaceDNS.empty()) {
        if (service.resolved) {
            follows.linked = true;
            resolvedSplitLinks_.insert(name);
            if (!environment_.resolverApplier->applySplitLink(name, addressTextsOf(service.interfaceDNS),
                                                              service.searchList))
                log("Could not set the system resolver for " + name);
        } else {
            splitDNS_[name] = DNSRegistration{service.interfaceDNS, service.searchList};
        }
    }
    follows.updated = true;
    updateDNS();
    environment_.flushSystemDNS();
}

void InterfaceRegistration::registerFullDNS(HelperDynamicStore& store, const RequestedService& service,
                                            DNSFollows& follows, IPCDictionary& reply)
{
    auto bases = fullServiceBases(store, service, reply);
    if (!bases) {
        environment_.flushSystemDNS();
        return;
    }
    const IPCDictionary dns = fullServiceDNS(service, follows);
    if (!writeFullService(store, service, *bases, dns)) {
        reply = {{"status", "FAIL"}};
        // No full-DNS service, so nothing for the engine to serve it with.
        fullDNS_.reset();
        follows.updated = false;
        return;
    }
    environment_.dnsProxyTask->startResolvConfMonitor();
    environment_.flushSystemDNS();
}

// The primary services the full-DNS service stands in for; none when there are none to take
// over and the VPN server is not on this machine.
std::optional<InterfaceRegistration::FullServiceBases>
InterfaceRegistration::fullServiceBases(HelperDynamicStore& store, const RequestedService& service, IPCDictionary& reply)
{
    auto primary4 = primaryService(false, store);
    auto primary6 = primaryService(true, store);
    auto expected = environment_.expectedPrimaryServices();
    auto differs = [](const std::optional<corvantis::PrimaryServiceEntry>& e, const std::optional<PrimaryServiceInfo>& p) {
        return e ? (!p || p->serviceId != e->serviceId) : p.has_value();
    };
    if (differs(expected.ipv4, primary4) || differs(expected.ipv6, primary6)) reply["service-mismatch"] = true;

    FullServiceBases bases;
    bases.ipv4 = primary4 ? std::optional(primary4->serviceId) : std::nullopt;
    bases.ipv6 = primary6 ? std::optional(primary6->serviceId) : std::nullopt;
    if (!bases.ipv4 && !bases.ipv6) {
        auto server = IPAddress::fromString(service.request.vpnServer);
        if (!server || !server->isLocalhost()) return std::nullopt;
        if (service.hasIPv4) bases.ipv4 = service.serviceId;
        if (service.hasIPv6) bases.ipv6 = service.serviceId;
    }
    return bases;
}

IPCDictionary InterfaceRegistration::fullServiceDNS(const RequestedService& service, DNSFollows& follows)
{
    IPCDictionary dnsB{{"SearchDomains", stringArray(service.searchList)}, {"DomainName", service.domainName}};
    if (!service.dnsList.empty()) {
        fullDNS_ = {service.name, DNSRegistration{service.dnsList, service.searchList}};
        follows.updated = true;
        auto& proxy = *environment_.dnsProxyTask;
        if (updateDNS()) {
            dnsB["ServerAddresses"] = addressTexts(proxy.listenIPs());
            dnsB["ServerPort"] = static_cast<std::int64_t>(proxy.listenPort());
        } else {
            // Pointing the system at a proxy that does not listen would leave it without DNS:
            // the tunnel's own servers answer instead.
            dnsB["ServerAddresses"] = addressTexts(service.dnsList);
        }
        dnsB["SupplementalMatchDomains"] = stringArray(service.searchList);
    }
    return dnsB;
}

// Writes the full-DNS service and waits for it to become primary where it copied a family.
bool InterfaceRegistration::writeFullService(HelperDynamicStore& store, const RequestedService& service,
                                             const FullServiceBases& bases, const IPCDictionary& dns)
{
    const std::string& name = service.name;
    const std::string F = fullServiceId;
    IPCDictionary fullKeys;
    fullKeys[stateService + F + "/DNS"] = dns;
    fullKeys[setupService + F + "/DNS"] = dns;
    auto baseWINS = addressesForServices(service.winsList, bases.ipv4, bases.ipv6);
    if (!baseWINS.empty()) fullKeys[setupService + F + "/SMB"] = IPCDictionary{{"WINSAddresses", addressTexts(baseWINS)}};
    if (!service.proxies.empty()) fullKeys[setupService + F + "/Proxies"] = service.proxies;
    bool wroteIPv4 = false, wroteIPv6 = false;
    for (auto [base, family, wrote] :
         {std::tuple{&bases.ipv4, "IPv4", &wroteIPv4}, std::tuple{&bases.ipv6, "IPv6", &wroteIPv6}}) {
        if (!*base) continue;
        auto copy = dictionaryOf(copyValue(store, stateService + **base + "/" + family));
        if (!copy) continue;
        (*copy)["OverridePrimary"] = std::int64_t{1};
        (*copy)["VPNInterface"] = name;
        fullKeys[stateService + F + "/" + family] = *copy;
        *wrote = true;
    }
    fullKeys[setupService + F] = IPCDictionary{{"UserDefinedName", name}};
    if (!store.setMultiple({fullKeys.begin(), fullKeys.end()}, {}, {})) {
        log("Could not write the full-DNS service for " + name);
        return false;
    }

    if (wroteIPv4) waitForPrimaryService(F, false, store, false);
    if (wroteIPv6) waitForPrimaryService(F, true, store, false);
    return true;
}

void InterfaceRegistration::removeInterfaceRegistration(const std::string& interfaceName)
{
    auto store = environment_.dynamicStore ? environment_.dynamicStore(storeName) : nullptr;
    if (!store) return;
    auto serviceId = interfaceServiceId(interfaceName);
    if (!serviceId) return;
    removeFullService(*store, interfaceName);
    splitDNS_.erase(interfaceName);
    resolvedSplitLinks_.erase(interfaceName);
    const auto& applier = environment_.resolverApplier;
    if (applier && applier->settings().enabled && applier->usesResolved()) applier->revertLink(interfaceName);
    updateDNS();
    auto values = store->copyMultiple({serviceKeysPattern(*serviceId)});
    if (values && !values->empty()) {
        std::vector<std::string> keys;
        for (const auto& [key, value] : *values) keys.push_back(key);
        if (!store->setMultiple({}, keys, {})) log("Could not remove the network service of " + interfaceName);
    }
    environment_.flushSystemDNS();
}

} // namespace tamberlyn::helper
