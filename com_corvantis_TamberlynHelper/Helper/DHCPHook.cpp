/*
 * Applies one DHCP client event to a VPN interface: it turns the client's environment into a
 * lease, puts the leased addresses on the interface and records the result in the dynamic store.
 * The functions keep no memory between events; which addresses to take away is read back from the
 * IPv4 or IPv6 state that an earlier event published. That state is therefore written last, after
 * the reply and the addresses, and must stay readable by the two parsers below. The system's
 * effects go through DHCPHookActions, so the event logic itself makes no kernel calls. The IPv4
 * and IPv6 paths follow the same order but use separate store keys.
 */
#include "com_corvantis_TamberlynHelper/Helper/DHCPHook.hpp"

#include "com_corvantis_TamberlynHelper/Helper/DHCPLease.hpp"
#include "com_corvantis_TamberlynHelper/Helper/DHCPv6Lease.hpp"
#include "com_corvantis_TamberlynHelper/Helper/HelperSystemStore.hpp"
#include "com_corvantis_TamberlynHelper/Helper/InterfaceRegistration.hpp"
#include "com_corvantis_TamberlynHelper/Helper/NetworkChores.hpp"
#include "platform/net/Netlink.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

namespace tamberlyn::helper {

using corvantis::IPAddress;
using platform::PropertyList;

namespace {

// copyMultiple takes patterns, so a key that is to match literally needs a backslash before each
// special character: "a.b" becomes "a\.b". Without it the dot would match any character.
std::string escaped(const std::string& key)
{
    std::string pattern;
    for (char c : key) {
        if (std::string_view(".[]{}()*+?^$|\\").find(c) != std::string_view::npos) pattern += '\\';
        pattern += c;
    }
    return pattern;
}

// The addresses this script put on the interface, as its last IPv4 state says.
std::vector<std::pair<IPAddress, unsigned>> publishedAddresses(HelperDynamicStore& store, const std::string& serviceId)
{
    std::vector<std::pair<IPAddress, unsigned>> published;
    auto values = store.copyMultiple({escaped(DHCPLease::ipv4Key(serviceId))});
    // A store that cannot be read and a key that is not there both count as nothing published, so
    // the callers then remove no address.
    if (!values || values->empty()) return published;
    const auto* state = values->begin()->second.asDictionary();
    if (!state) return published;
    auto addresses = state->find("Addresses");
    auto masks = state->find("SubnetMasks");
    if (addresses == state->end() || !addresses->second.asArray()) return published;
    const auto* maskList = masks == state->end() ? nullptr : masks->second.asArray();
    // Addresses and masks belong together by index. An entry that is no IPv4 address is skipped,
    // and a missing or unreadable mask counts as 32, the length a lease without a subnet gets.
    for (std::size_t i = 0; i < addresses->second.asArray()->size(); ++i) {
        const auto* text = (*addresses->second.asArray())[i].asString();
        auto address = text ? IPAddress::fromString(*text, IPAddress::Family::IPv4) : std::nullopt;
        if (!address) continue;
        unsigned length = 32;
        if (maskList && i < maskList->size())
            if (const auto* maskText = (*maskList)[i].asString())
                length = DHCPLease::prefixLengthOfMask(*maskText).value_or(32);
        published.emplace_back(*address, length);
    }
    return published;
}

// The IPv6 addresses this script put on the interface, as its last IPv6 state says.
std::vector<IPAddress> publishedIPv6Addresses(HelperDynamicStore& store, const std::string& serviceId)
{
    std::vector<IPAddress> published;
    auto values = store.copyMultiple({escaped(DHCPv6Lease::ipv6Key(serviceId))});
    if (!values || values->empty()) return published;
    const auto* state = values->begin()->second.asDictionary();
    // The placeholder iterator is not compared with anything: the test of state comes first in the
    // condition below.
    auto addresses = state ? state->find("Addresses") : PropertyList::Dictionary::const_iterator{};
    if (!state || addresses == state->end() || !addresses->second.asArray()) return published;
    for (const auto& entry : *addresses->second.asArray())
        if (const auto* text = entry.asString())
            if (auto address = IPAddress::fromString(*text, IPAddress::Family::IPv6)) published.push_back(*address);
    return published;
}

// A hook without a log function is allowed; its lines are dropped.
void log(const DHCPHookActions& actions, const std::string& line)
{
    if (actions.log) actions.log(line);
}

} // namespace

// The log member is left empty here, so nothing is logged unless the caller sets it.
DHCPHookActions systemDHCPHookActions()
{
    DHCPHookActions actions;
    actions.dynamicStore = systemDynamicStoreFactory();
    actions.addAddress = [](const std::string& interface, const std::vector<std::uint8_t>& address, unsigned length) {
        platform::AddressChange change;
        // The family follows from the number of bytes: 16 is IPv6, anything else is taken as IPv4.
        // IPv6 has no broadcast address, hence the flag for IPv4 alone.
        change.family = address.size() == 16 ? AF_INET6 : AF_INET;
        change.local = address;
        change.prefixLength = length;
        change.broadcast = change.family == AF_INET;
        return platform::addAddress(interface, change);
    };
    actions.deleteAddress = [](const std::string& interface, const std::vector<std::uint8_t>& address, unsigned length) {
        platform::AddressChange change;
        change.family = address.size() == 16 ? AF_INET6 : AF_INET;
        change.local = address;
        change.prefixLength = length;
        return platform::deleteAddress(interface, change);
    };
    // Looks for the prefix in the routing table, where the kernel enters it once a router has
    // advertised it. If it is not there yet, one solicitation is sent and the table is polled. The
    // caller blocks for the 30 waits of 100 ms, about 3 seconds, plus the time of the dumps when
    // no prefix comes.
    actions.awaitOnLinkPrefix = [](const std::string& interface, const std::vector<std::uint8_t>& address) {
        const unsigned index = if_nametoindex(interface.c_str());
        if (index == 0 || address.size() != 16) return false;
        auto onLink = [&] {
            const auto routes = platform::dumpRoutes(AF_INET6, false);
            if (!routes) return false;
            for (const auto& route : *routes) {
                // Skips routes that prove no on-link prefix: those of other interfaces, those
                // through a gateway, default routes (length 0) and host routes (length 128), such
                // as the one for the leased address itself.
                if (route.outputInterface != static_cast<int>(index) || !route.gateway.empty() ||
                    route.prefixLength == 0 || route.prefixLength >= 128 || route.destination.size() != 16)
                    continue;
                bool inside = true;
                // Compares just the bits the prefix covers, from the highest bit of each byte
                // down: bit 10 is in byte 1 under mask 0x20. A /64 route thus compares bytes 0 to
                // 7 and ignores the rest.
                for (unsigned bit = 0; bit < route.prefixLength && inside; ++bit) {
                    const std::uint8_t mask = static_cast<std::uint8_t>(0x80 >> (bit % 8));
                    inside = (route.destination[bit / 8] & mask) == (address[bit / 8] & mask);
                }
                // Not the link-local prefix every interface has.
                if (inside && !(route.destination[0] == 0xfe && (route.destination[1] & 0xc0) == 0x80)) return true;
            }
            return false;
        };
        if (onLink()) return true;
        // A router solicitation: type 133, code 0, the kernel fills in the checksum.
        const int s = ::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
        // Without a raw socket the wait below still takes place, since a router may also advertise
        // unasked.
        if (s >= 0) {
            // Neighbour discovery messages must arrive with hop limit 255; receivers drop others,
            // and the default for multicast is 1.
            int hops = 255;
            ::setsockopt(s, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof(hops));
            ::setsockopt(s, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof(index));
            const std::uint8_t solicitation[8] = {133, 0, 0, 0, 0, 0, 0, 0};
            sockaddr_in6 routers{};
            routers.sin6_family = AF_INET6;
            inet_pton(AF_INET6, "ff02::2", &routers.sin6_addr);
            // "ff02::2", all routers on the link, is a link-local address and means nothing
            // without the interface it belongs to.
            routers.sin6_scope_id = index;
            ::sendto(s, solicitation, sizeof(solicitation), 0, reinterpret_cast<sockaddr*>(&routers), sizeof(routers));
            ::close(s);
        }
        for (int i = 0; i < 30; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (onLink()) return true;
        }
        return false;
    };
    actions.setAddressGenerationMode = [](const std::string& interface, const std::string& mode) {
        std::ofstream file("/proc/sys/net/ipv6/conf/" + interface + "/addr_gen_mode");
        file << mode << "\n";
        // The stream buffers, so a refusal by the kernel may show only when the text is flushed.
        // Closing before asking fail() catches that as well as a file that did not open; the
        // stream keeps no errno, so each failure is reported as EIO.
        file.close();
        return file.fail() ? EIO : 0;
    };
    return actions;
}

// Filters the event, finds the service, and then either withdraws or replaces what was published.
// Ignored events such as "leasefail" and "nak" return 0 before the store is opened and leave the
// current lease as it is.
int runDHCPHook(const std::string& event, const std::map<std::string, std::string>& environment,
                const DHCPHookActions& actions)
{
    const bool bound = event == "bound" || event == "renew";
    if (!bound && event != "deconfig") return 0;
    auto name = environment.find("interface");
    // interfaceServiceId also serves as the gate: a name for which it gives no service is refused
    // before any address is touched.
    const auto serviceId = name == environment.end() ? std::nullopt : interfaceServiceId(name->second);
    if (!serviceId) {
        log(actions, "DHCP client event " + event + " without a VPN interface");
        return 1;
    }
    const std::string& interface = name->second;
    auto store = actions.dynamicStore ? actions.dynamicStore(NetworkChores::storeName) : nullptr;
    if (!store) {
        log(actions, "Could not open the dynamic store for the DHCP lease of " + interface);
        return 1;
    }
    // Has to be read before the state is removed or overwritten below, as it is the only record of
    // the addresses to delete.
    const auto before = publishedAddresses(*store, *serviceId);

    if (!bound) {
        // The result of the deletion is not looked at: an address that is already gone must not
        // keep the two keys in the store.
        for (const auto& [address, length] : before) actions.deleteAddress(interface, address.data(), length);
        store->setMultiple({}, {DHCPLease::replyKey(*serviceId), DHCPLease::ipv4Key(*serviceId)}, {});
        return 0;
    }

    const auto lease = DHCPLease::fromClientEnvironment(environment);
    // Nothing has been changed up to here, so after an unusable lease the earlier address and its
    // state remain.
    if (!lease) {
        log(actions, "The DHCP client gave no usable lease for " + interface);
        return 1;
    }
    for (const auto& [address, length] : before)
        if (!(address == lease->address) || length != lease->prefixLength)
            actions.deleteAddress(interface, address.data(), length);
    // The reply before the address: whoever sees the address appear finds the reply there, and
    // whoever waits for the IPv4 state finds both.
    const auto priorReply = store->copyMultiple({escaped(lease->replyKey())});
    if (!store->setMultiple({{lease->replyKey(), PropertyList(lease->reply())}}, {}, {})) {
        log(actions, "Could not publish the DHCP reply of " + interface);
        return 1;
    }
    // Runs on every renewal as well, when the address is usually there already. The action has to
    // answer 0 in that case, or the reply would be rolled back.
    if (int error = actions.addAddress(interface, lease->address.data(), lease->prefixLength); error != 0) {
        log(actions, "Could not put the leased address " + lease->address.description() + " on " + interface + ": " +
                         std::to_string(error));
        // A lease whose address is not there is not announced: the reply goes back to what it was.
        if (priorReply && !priorReply->empty())
            store->setMultiple(*priorReply, {}, {});
        else
            store->setMultiple({}, {lease->replyKey()}, {});
        return 1;
    }
    // This key completes the lease and is also what the next event reads to learn which address to
    // remove.
    if (!store->setMultiple({{lease->ipv4Key(), PropertyList(lease->ipv4State())}}, {}, {})) {
        log(actions, "Could not publish the IPv4 state of " + interface);
        return 1;
    }
    return 0;
}

// Handles two kinds of event. The first three restore the link-local address and need no store;
// the others publish or withdraw the DHCPv6 reply, the addresses and the IPv6 state, as the IPv4
// hook does.
int runDHCPv6Hook(const std::string& reason, const std::map<std::string, std::string>& environment,
                  const DHCPHookActions& actions)
{
    if (reason == "PREINIT" || reason == "CARRIER" || reason == "STOPPED") {
        auto name = environment.find("interface");
        auto mode = environment.find("TAMBERLYN_ADDR_GEN_MODE");
        // The mode ends up in a kernel settings file, so just a single digit from 0 to 3 is let
        // through. Without a usable mode, interface or action there is nothing to restore, which
        // is no failure.
        if (name == environment.end() || !interfaceServiceId(name->second) || mode == environment.end() ||
            mode->second.size() != 1 || mode->second[0] < '0' || mode->second[0] > '3' || !actions.setAddressGenerationMode)
            return 0;
        if (int error = actions.setAddressGenerationMode(name->second, mode->second); error != 0) {
            log(actions, "Could not give " + name->second + " its link-local address back: " + std::to_string(error));
            return 1;
        }
        return 0;
    }
    const bool bound = reason == "BOUND6" || reason == "RENEW6" || reason == "REBIND6" || reason == "REBOOT6" ||
                       reason == "INFORM6";
    // Has to come after the link-local events above, which it would otherwise swallow.
    if (!bound && reason != "EXPIRE6" && reason != "RELEASE6" && reason != "STOP6") return 0;
    auto name = environment.find("interface");
    const auto serviceId = name == environment.end() ? std::nullopt : interfaceServiceId(name->second);
    if (!serviceId) {
        log(actions, "DHCPv6 client event " + reason + " without a VPN interface");
        return 1;
    }
    const std::string& interface = name->second;
    auto store = actions.dynamicStore ? actions.dynamicStore(NetworkChores::storeName) : nullptr;
    if (!store) {
        log(actions, "Could not open the dynamic store for the DHCPv6 reply of " + interface);
        return 1;
    }
    const auto before = publishedIPv6Addresses(*store, *serviceId);
    if (!bound) {
        // The length must equal the one the address was added with, which is 128 for each leased
        // IPv6 address.
        for (const auto& address : before) actions.deleteAddress(interface, address.data(), 128);
        store->setMultiple({}, {DHCPv6Lease::replyKey(*serviceId), DHCPv6Lease::ipv6Key(*serviceId)}, {});
        return 0;
    }
    const auto lease = DHCPv6Lease::fromClientEnvironment(environment);
    if (!lease) {
        log(actions, "The DHCPv6 client gave no usable reply for " + interface);
        return 1;
    }
    // Comparing the address alone is enough here, because the length does not vary. With an
    // information-only reply the list is empty, so this loop removes every address published
    // earlier.
    for (const auto& address : before)
        if (std::find(lease->addresses.begin(), lease->addresses.end(), address) == lease->addresses.end())
            actions.deleteAddress(interface, address.data(), 128);
    // The reply before the addresses: whoever sees an address appear finds the reply there.
    if (!store->setMultiple({{lease->replyKey(), PropertyList(lease->reply())}}, {}, {})) {
        log(actions, "Could not publish the DHCPv6 reply of " + interface);
        return 1;
    }
    // An information-only reply leaves the addresses to the router advertisements.
    if (lease->addresses.empty()) {
        // The addresses behind the old state were deleted above, so the state must go too.
        store->setMultiple({}, {lease->ipv6Key()}, {});
        return 0;
    }
    // The prefix before the address: whoever sees the address appear can reach the servers.
    if (actions.awaitOnLinkPrefix && !actions.awaitOnLinkPrefix(interface, lease->addresses.front().data()))
        log(actions, "No router advertised the prefix of " + lease->addresses.front().description() + " on " + interface);
    // Unlike the prefix, which may be missing at the cost of a log line, an address that cannot be
    // added ends the event before the IPv6 state is published.
    for (const auto& address : lease->addresses)
        if (int error = actions.addAddress(interface, address.data(), 128); error != 0) {
            log(actions, "Could not put the leased address " + address.description() + " on " + interface + ": " +
                             std::to_string(error));
            return 1;
        }
    if (!store->setMultiple({{lease->ipv6Key(), PropertyList(lease->ipv6State())}}, {}, {})) {
        log(actions, "Could not publish the IPv6 state of " + interface);
        return 1;
    }
    return 0;
}

} // namespace tamberlyn::helper
