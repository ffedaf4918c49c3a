#include "Tamberlyn/Connections/DNSSupport.hpp"

#include "CorvantisCore/IP/HelperDNSAddress.hpp"
#include "CorvantisCore/IP/NetworkInterface.hpp"
#include "Tamberlyn/Connections/NetworkChangeManager.hpp"
#include "Tamberlyn/Connections/VPNGUIConnection.hpp"
#include "Tamberlyn/Shell/ApplicationContext.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/sysconfig/DynamicStore.hpp"

#include <chrono>
#include <set>

namespace tamberlyn {

namespace {

using platform::PropertyList;
using State = VPNGUIConnection::State;
using DNSMode = VPNGUIConnection::DNSMode;

constexpr std::int64_t primaryServiceRecheckSeconds = 11;

std::optional<PropertyList::Dictionary> dictionaryAt(platform::DynamicStore& store, const std::string& key)
{
    auto value = store.copyValue(key);
    if (!value || !value->asDictionary()) return std::nullopt;
    return *value->asDictionary();
}

const std::string* textAt(const PropertyList::Dictionary& dictionary, std::string_view key)
{
    auto found = dictionary.find(key);
    return found == dictionary.end() ? nullptr : found->second.asString();
}

// A list of texts; anything else, or a list with anything but texts, reads as empty.
std::vector<std::string> textsAt(const PropertyList::Dictionary& dictionary, std::string_view key)
{
    auto found = dictionary.find(key);
    if (found == dictionary.end() || !found->second.asArray()) return {};
    std::vector<std::string> texts;
    for (const auto& each : *found->second.asArray()) {
        if (!each.asString()) return {};
        texts.push_back(*each.asString());
    }
    return texts;
}

DNSSupport::DNSConfiguration readDNS(const std::string& key)
{
    auto store = platform::DynamicStore::create("Tamberlyn");
    if (!store) return {};
    auto value = dictionaryAt(*store, key);
    if (!value) return {};
    return {textsAt(*value, "ServerAddresses"), textsAt(*value, "SearchDomains")};
}

std::set<std::string> textsOf(const std::vector<corvantis::IPAddress>& addresses)
{
    std::set<std::string> out;
    for (const auto& each : addresses) out.insert(each.description());
    return out;
}

std::int64_t nowSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(ApplicationContext::currentDate().time_since_epoch())
        .count();
}

void restore(VPNGUIConnection& connection, const std::string& message)
{
    connection.addLogEntry(VPNGUIConnection::LogLevel::info, message);
    connection.refreshInterfaceRegistration();
}

std::string family(bool ipv6) { return ipv6 ? "IPv6" : "IPv4"; }

} // namespace

DNSSupport& DNSSupport::shared()
{
    static DNSSupport instance;
    return instance;
}

DNSSupport::DNSSupport()
    : queue(platform::DispatchQueue::create("com.corvantis.Tamberlyn.DNSSupport.queue")),
      dnsProxyIPs{*corvantis::IPAddress::fromString(corvantis::helperDNSAddress)}
{
}

void DNSSupport::connectionConnected(const std::shared_ptr<VPNGUIConnection>& connection)
{
    queue->async([this, connection] {
        monitorDNSChanges = true;
        if (connection->dnsMode == DNSMode::full) checkFullDNS();
    });
}

void DNSSupport::connectionDisconnected(const std::shared_ptr<VPNGUIConnection>&)
{
    queue->async([this] {
        std::size_t fullAndConnected = 0;
        if (auto manager = NetworkChangeManager::shared())
            for (const auto& each : manager->connectionListSnapshot())
                if (each->stateWithReason().state == State::connected && each->dnsMode == DNSMode::full)
                    ++fullAndConnected;
        if (fullAndConnected == 0) monitorDNSChanges = false;
    });
}

void DNSSupport::networkChanged()
{
    queue->async([this] {
        if (monitorDNSChanges) checkFullDNS();
    });
}

void DNSSupport::checkFullDNS()
{
    const auto [globalServers, globalDomains] = readGlobalDNSConfiguration();
    auto manager = NetworkChangeManager::shared();
    auto connection = manager ? manager->latestFullDNSConnection() : nullptr;
    if (!connection) return;
    const auto servers = connection->dnsServers;
    const auto domains = connection->dnsSearchDomains;
    if (!servers || !domains || !connection->interfaceRegistered) return;

    const std::set<std::string> expectedServers = servers->empty() ? std::set<std::string>{} : textsOf(dnsProxyIPs);
    if (std::set<std::string>(globalServers.begin(), globalServers.end()) != expectedServers) {
        restore(*connection, "Global DNS change detected, restoring DNS settings");
        return;
    }
    const std::set<std::string> global(globalDomains.begin(), globalDomains.end());
    for (const auto& domain : *domains) {
        if (!global.contains(domain)) {
            restore(*connection, "Global DNS Search Domain change detected, restoring DNS settings");
            return;
        }
    }

    auto store = platform::DynamicStore::create("Tamberlyn");
    if (!store) return;
    const auto current4 = readPrimaryService(false, *store);
    const auto current6 = readPrimaryService(true, *store);
    for (const auto& [current, ipv6] : {std::pair{current4, false}, std::pair{current6, true}}) {
        if (current && current->first != fullServiceId) {
            restore(*connection, "Primary " + family(ipv6) + " network change detected, restoring DNS settings");
            return;
        }
    }

    const auto expected = corvantis::NetworkInterface::getExpectedPrimaryServices();
    std::optional<std::string> expected4, expected6;
    if (expected.ipv4) expected4 = expected.ipv4->interface;
    if (expected.ipv6) expected6 = expected.ipv6->interface;
    Mismatch mismatch = checkPrimaryInterface(*connection, false, current4, expected4);
    if (mismatch == Mismatch::restored) return;
    // A delayed IPv4 re-check covers IPv6 as well.
    if (mismatch == Mismatch::none && checkPrimaryInterface(*connection, true, current6, expected6) == Mismatch::restored)
        return;

    if (!primaryIPStateMatches(*store)) restore(*connection, "Primary IP state change detected, restoring DNS settings");
}

DNSSupport::Mismatch DNSSupport::checkPrimaryInterface(VPNGUIConnection& connection, bool ipv6,
                                                       const std::optional<std::pair<std::string, std::string>>& current,
                                                       const std::optional<std::string>& expectedInterface)
{
    if (!expectedInterface || (current && current->second == *expectedInterface)) return Mismatch::none;
    const std::int64_t now = nowSeconds();
    if (connection.delayPrimaryServiceCheck && now - lastPrimaryServiceCheck < primaryServiceRecheckSeconds) {
        // The helper has just found the primary service wrong; give the system time to settle.
        limitedQueue.asyncAfter(platform::dispatchNow() + std::chrono::seconds(primaryServiceRecheckSeconds), [] {
            if (auto manager = NetworkChangeManager::shared()) manager->networkChanged();
        });
        return Mismatch::delayed;
    }
    connection.addLogEntry(VPNGUIConnection::LogLevel::info,
                           "Primary " + family(ipv6) + " service change detected (" +
                               (current ? current->second : std::string()) + "->" + *expectedInterface +
                               "), restoring DNS settings");
    lastPrimaryServiceCheck = now;
    connection.refreshInterfaceRegistration();
    return Mismatch::restored;
}

void DNSSupport::restoreDNSIfChanged(const std::string& interfaceName)
{
    if (!monitorDNSChanges) return;
    auto manager = NetworkChangeManager::shared();
    auto connection = manager ? manager->connectedConnection(interfaceName) : nullptr;
    if (!connection) return;
    const auto servers = connection->dnsServers;
    const auto domains = connection->dnsSearchDomains;
    if (!servers || !domains || connection->dnsMode != DNSMode::split) return;

    const auto [serviceServers, serviceDomains] = readServiceDNSConfiguration(interfaceName);
    const std::set<std::string> registered(serviceServers.begin(), serviceServers.end());
    if (registered != textsOf(*servers)) {
        // The helper registers only the servers the tunnel can reach.
        if (registered != textsOf(connection->partitionDNSServers(false).first))
            restore(*connection, "DNS change detected, restoring DNS settings");
        return;
    }
    if (!domains->empty() &&
        std::set<std::string>(domains->begin(), domains->end()) !=
            std::set<std::string>(serviceDomains.begin(), serviceDomains.end()))
        restore(*connection, "DNS search domains change detected, restoring DNS settings");
}

bool DNSSupport::primaryIPStateMatches(platform::DynamicStore& store) const
{
    for (bool ipv6 : {false, true}) {
        auto ours = dictionaryAt(store, "State:/Network/Service/" + fullServiceId + "/" + family(ipv6));
        std::optional<PropertyList::Dictionary> other;
        if (ours && !ours->empty())
            if (const std::string* name = textAt(*ours, "InterfaceName")) other = findServiceIPState(*name, ipv6, store);
        // What the helper adds to its copy of the service.
        for (auto* each : {&ours, &other}) {
            if (!*each) continue;
            (*each)->erase("OverridePrimary");
            (*each)->erase("VPNInterface");
        }
        if (ours.has_value() != other.has_value()) return false;
        if (ours && *ours != *other) return false;
    }
    return true;
}

std::optional<PropertyList::Dictionary> DNSSupport::findServiceIPState(const std::string& interfaceName, bool ipv6,
                                                                       platform::DynamicStore& store) const
{
    const std::string suffix = "/" + family(ipv6);
    const std::string ownKey = "State:/Network/Service/" + fullServiceId + suffix;
    for (const auto& [key, value] : store.copyMultiple({}, {"State:/Network/Service/.*" + suffix})) {
        if (key == ownKey) continue;
        const auto* dictionary = value.asDictionary();
        if (!dictionary || dictionary->empty()) continue;
        const std::string* name = textAt(*dictionary, "InterfaceName");
        if (name && *name == interfaceName) return *dictionary;
    }
    return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> DNSSupport::readPrimaryService(bool ipv6,
                                                                                  platform::DynamicStore& store) const
{
    auto global = dictionaryAt(store, "State:/Network/Global/" + family(ipv6));
    if (!global) return std::nullopt;
    const std::string* service = textAt(*global, "PrimaryService");
    const std::string* interface = textAt(*global, "PrimaryInterface");
    if (!service || !interface) return std::nullopt;
    return std::pair{*service, *interface};
}

DNSSupport::DNSConfiguration DNSSupport::readGlobalDNSConfiguration() const
{
    return readDNS("State:/Network/Global/DNS");
}

DNSSupport::DNSConfiguration DNSSupport::readServiceDNSConfiguration(const std::string& interfaceName) const
{
    return readDNS("State:/Network/Service/com.corvantis.Tamberlyn." + interfaceName + "/DNS");
}

std::map<std::string, std::string> DNSSupport::interfacesBySearchDomain() const
{
    std::map<std::string, std::string> map;
    auto store = platform::DynamicStore::create("Tamberlyn");
    if (!store) return map;
    const auto setup = store->copyMultiple({}, {"Setup:/Network/Service/.*"});
    for (const auto& [key, value] : setup) {
        if (!key.ends_with("/DNS") || !value.asDictionary()) continue;
        auto sibling = setup.find(key.substr(0, key.size() - 4) + "/Interface");
        if (sibling == setup.end() || !sibling->second.asDictionary()) continue;
        const std::string* device = textAt(*sibling->second.asDictionary(), "DeviceName");
        const auto found = value.asDictionary()->find("SearchDomains");
        if (!device || found == value.asDictionary()->end() || !found->second.asArray()) continue;
        for (const auto& domain : textsAt(*value.asDictionary(), "SearchDomains")) map[domain] = *device;
    }
    return map;
}

} // namespace tamberlyn
