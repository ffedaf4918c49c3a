// The interface as a network service of the system: its keys in the dynamic store, the VPN mark
// of fake-Ethernet interfaces, and the network-preferences clean-up.
#include "CorvantisCore/IP/NetworkServiceCleanup.hpp"
#include "helper-networking/Interfaces/KRNetworkInterface.hpp"
#include "platform/sysconfig/DynamicStore.hpp"

namespace kr {

namespace {

using platform::PropertyList;
// A service removed here leaves every place it has in a set's service order, not only the first.
using Occurrences = corvantis::NetworkServiceCleanup::Occurrences;

// Addresses that give no text are left out, so the array can be shorter than the list passed in,
// or empty.
PropertyList::Array addressTexts(const std::vector<KRIPAddress>& addresses)
{
    PropertyList::Array texts;
    for (const auto& address : addresses)
        if (auto text = address.address()) texts.emplace_back(*text);
    return texts;
}

PropertyList::Array stringArray(const std::vector<std::string>& values)
{
    return PropertyList::Array(values.begin(), values.end());
}

// The pointer looks into the optional passed in, so the caller has to keep that value in a named
// variable for as long as it uses the dictionary. Null stands both for a missing value and for one
// that is not a dictionary.
const PropertyList::Dictionary* dictionaryOf(const std::optional<PropertyList>& value)
{
    return value ? value->asDictionary() : nullptr;
}

} // namespace

// The first call settles the id and stores it in serviceId_; later calls return the stored one, so
// registration and removal work on the same keys. For adapter class 3 it takes over the id of the
// PPP service already in the store whose InterfaceName is this adapter. In other cases it builds
// an id from the adapter name.
std::string KRNetworkInterface::chooseServiceId()
{
    if (serviceId_) return *serviceId_;
    const std::string name = bsdAdapter_.value_or("(null)");
    if (bsdAdapterClass_ == 3) {
        if (auto store = platform::DynamicStore::create("TamberlynService")) {
            for (const auto& key : store->copyKeyList("State:/Network/Service/.*/PPP")) {
                const auto value = store->copyValue(key);
                const auto* ppp = dictionaryOf(value);
                if (!ppp) continue;
                auto found = ppp->find("InterfaceName");
                if (found == ppp->end() || !found->second.asString() || *found->second.asString() != name) continue;
                // "State:", "Network", "Service", <id>, "PPP"
                std::vector<std::string> parts;
                std::size_t start = 0;
                for (;;) {
                    // The search restarts one past each slash. When no slash is left, the rest of
                    // the key becomes the last part and the loop ends;
                    // "State:/Network/Service/ABC/PPP" gives five parts, with "ABC" at index 3.
                    auto at = key.find('/', start);
                    parts.push_back(key.substr(start, at == std::string::npos ? std::string::npos : at - start));
                    if (at == std::string::npos) break;
                    start = at + 1;
                }
                if (parts.size() > 3) {
                    serviceId_ = parts[3];
                    return *serviceId_;
                }
            }
        }
    }
    // Also reached for class 3 when the store cannot be opened or no PPP entry names the adapter.
    // The result is stored, so a PPP service that appears later is not looked up again.
    serviceId_ = "com.corvantis.Tamberlyn." + name;
    return *serviceId_;
}

// Collects the dictionaries first and writes them afterwards, and only if the store opened.
// Without a store the id and domain are still settled, and the route deletion and DNS flush still
// run.
void KRNetworkInterface::registerWithDynamicStore()
{
    auto store = platform::DynamicStore::create("TamberlynService");
    const std::string id = chooseServiceId();
    const std::string name = bsdAdapter_.value_or("(null)");
    const std::string userDefinedName = "Tamberlyn Interface " + name;

    const PropertyList::Dictionary interface{{"DeviceName", name},
                                             {"Hardware", "Ethernet"},
                                             {"Type", "Ethernet"},
                                             {"UserDefinedName", userDefinedName}};
    std::optional<PropertyList::Dictionary> ipv4, ipv6, dns, smb;
    // Returns a copy, because the dictionary found lives inside the local value and ends with it.
    // The family text brings its own slash, as in "State:/Network/Interface/tap0/IPv4".
    auto systemState = [&](const char* family) -> std::optional<PropertyList::Dictionary> {
        if (!store) return std::nullopt;
        const auto value = store->copyValue("State:/Network/Interface/" + name + family);
        if (const auto* dictionary = dictionaryOf(value)) return *dictionary;
        return std::nullopt;
    };
    // Mode 2 writes a fixed configuration method, for IPv4 only at layer 2; mode 1 copies what the
    // system holds for the interface. With any other mode the optional stays empty and no key is
    // written for that family.
    if (ipv4Mode_ == 2 && osiLayer_ == 2) ipv4 = PropertyList::Dictionary{{"ConfigMethod", "DHCP"}};
    if (ipv4Mode_ == 1) ipv4 = systemState("/IPv4");
    if (ipv6Mode_ == 2) ipv6 = PropertyList::Dictionary{{"ConfigMethod", "Automatic"}};
    if (ipv6Mode_ == 1) ipv6 = systemState("/IPv6");

    // A domain set before, by setDomain or an earlier registration, stays.
    if (!domain_) domain_ = searchDomains_.empty() ? "tamberlyn." + name : searchDomains_.front();
    // One filled list is enough, so either array inside may be empty. The domain was settled just
    // above, which makes reading it here valid.
    if (!dnsServers_.empty() || !searchDomains_.empty()) {
        dns = PropertyList::Dictionary{{"ServerAddresses", addressTexts(dnsServers_)},
                                       {"SearchDomains", stringArray(searchDomains_)},
                                       {"SupplementalMatchDomains", stringArray(searchDomains_)},
                                       {"DomainName", *domain_}};
    }
    if (!winsServers_.empty()) smb = PropertyList::Dictionary{{"WINSAddresses", addressTexts(winsServers_)}};

    if (store) {
        const std::string setup = "Setup:/Network/Service/" + id;
        const std::string state = "State:/Network/Service/" + id;
        store->setValue(setup, PropertyList::Dictionary{{"UserDefinedName", userDefinedName}});
        store->setValue(setup + "/Interface", interface);
        if (ipv4) store->setValue(setup + "/IPv4", *ipv4);
        if (ipv6) store->setValue(setup + "/IPv6", *ipv6);
        if (dns) store->setValue(setup + "/DNS", *dns);
        if (smb) store->setValue(setup + "/SMB", *smb);
        // The State entries differ from the Setup ones only by the added InterfaceName, so each is
        // made on a copy. The pairs hold pointers to the optionals: one dereference reaches the
        // optional, the second its dictionary.
        for (auto [family, value] : {std::pair{"/IPv4", &ipv4}, std::pair{"/IPv6", &ipv6}}) {
            if (!*value) continue;
            auto withName = **value;
            withName["InterfaceName"] = name;
            store->setValue(state + family, withName);
        }
        if (dns) store->setValue(state + "/DNS", *dns);
    }
    // Address and mask of zero name the default route, and -ifscope limits the deletion to the one
    // on this interface.
    route({std::string("-n"), std::string("delete"), std::string("0.0.0.0"), std::string("-netmask"),
           std::string("0.0.0.0"), std::string("-ifscope"), name});
    flushDNS();
}

// Uses the id kept from registration. If none was chosen it builds the one from the adapter name,
// without the PPP search of chooseServiceId, and keeps it even when the store cannot be opened.
void KRNetworkInterface::removeFromDynamicStore()
{
    auto store = platform::DynamicStore::create("TamberlynService");
    const std::string name = bsdAdapter_.value_or("(null)");
    if (!serviceId_) serviceId_ = "com.corvantis.Tamberlyn." + name;
    if (!store) return;
    const std::string setup = "Setup:/Network/Service/" + *serviceId_;
    const std::string state = "State:/Network/Service/" + *serviceId_;
    // This list is fixed and not built from what was registered, so it also names /Proxies, which
    // registerWithDynamicStore does not write.
    std::vector<std::string> keys{setup,
                                  setup + "/IPv4",
                                  setup + "/IPv6",
                                  setup + "/Interface",
                                  setup + "/Proxies",
                                  setup + "/DNS",
                                  setup + "/SMB"};
    // The interface's own State keys, as opposed to the service's, are removed only in this
    // status.
    if (status_ == 1) {
        for (const char* suffix : {"/IPv4", "/IPv6", "/Link"}) keys.push_back("State:/Network/Interface/" + name + suffix);
    }
    for (const char* suffix : {"/IPv4", "/IPv6", "/Link", "/DNS"}) keys.push_back(state + suffix);
    for (const auto& key : keys) store->removeValue(key);
}

std::optional<std::string> KRNetworkInterface::getServiceForBSDInterface(const std::string& name)
{
    if (auto service = corvantis::NetworkServiceCleanup::findService(name)) return service->serviceId;
    return std::nullopt;
}

void KRNetworkInterface::removeUserEthernetServiceForBSDInterface(const std::optional<std::string>& name)
{
    if (!name) return;
    corvantis::NetworkServiceCleanup::removeService(*name, serviceId_, Occurrences::every);
}

void KRNetworkInterface::manuallyRemoveServiceFromSets(const std::string& serviceId,
                                                       platform::NetworkPreferences& preferences)
{
    corvantis::NetworkServiceCleanup::removeServiceLinks(serviceId, preferences, Occurrences::every);
}

void KRNetworkInterface::manuallyCleanupUnlinkedServicesInSets()
{
    corvantis::NetworkServiceCleanup::manuallyCleanupUnlinkedServicesInSets(Occurrences::every);
}

} // namespace kr
