// Addresses of a TAP interface, which come from DHCP and router discovery behind the tunnel:
// the waits for them, the DHCP settings imported into the pushed options, the route-delay
// release and the registration that waits for DHCP.
#include "Tamberlyn/OpenVPN/OpenVPNGUIConnection.hpp"

#include "CorvantisCore/Configuration/UnicodeCharacterSet.hpp"
#include "CorvantisCore/Core/DataEncodings.hpp"
#include "CorvantisCore/IP/IPHost.hpp"
#include "CorvantisCore/Sockets/TamberlynIPCConnection.hpp"
#include "Tamberlyn/OpenVPN/DNSNameList.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/Task.hpp"
#include "platform/sysconfig/DynamicStore.hpp"

#include <algorithm>
#include <thread>

namespace tamberlyn {

namespace {

// Builds the dynamic store key for one kind of data about an interface: "tap0" with "IPv4" gives a
// key ending in "tap0/IPv4". The waits and imports here use the entities IPv4, DHCP and DHCPv6.
std::string serviceKey(const std::string& interfaceName, const std::string& entity)
{
    return "State:/Network/Service/com.corvantis.Tamberlyn." + interfaceName + "/" + entity;
}

// Opens a store for each read. A store that cannot be opened looks the same to callers as a key
// that is absent.
std::optional<platform::PropertyList> storeValue(const std::string& key)
{
    auto store = platform::DynamicStore::create("Tamberlyn");
    return store ? store->copyValue(key) : std::nullopt;
}

// Sleeps a second in short steps; false once the token trips.
bool sleepSecond(const platform::CancellationToken& token)
{
    // Ten steps of 100 ms make the second, so a cancelled wait ends within about a tenth of a
    // second.
    for (int i = 0; i < 10; ++i) {
        if (token.isCancelled()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Checked once more because the token may trip during the last step.
    return !token.isCancelled();
}

} // namespace

// Tells OpenVPN to stop holding back its routes once every address the configuration asks for is
// there. It is called on ASSIGN_IP and by both TAP checks. With DHCP and IPv6 both on, the first
// address to arrive returns early here and the second one sends the release.
void OpenVPNGUIConnection::releaseRouteDelay()
{
    // Any other route-delay value means OpenVPN is not waiting for this command.
    if (openVPNConfiguration->getFirstParameter("route-delay") != "auto") return;
    if (openVPNConfiguration->getFirstParameterOfMetaCommand("dhcp") == "true" && !ipv4Address) return;
    if (openVPNConfiguration->getFirstParameterOfMetaCommand("ipv6") == "true" && !ipv6Address) return;
    // The line break is part of the command, since the management interface reads line by line.
    if (channel()) sendManagementLine("route-delay-release\n");
}

void OpenVPNGUIConnection::interfaceUp()
{
    registerConnectedInterface();
}

// Registers the interface at once, or first waits up to about a minute for a DHCP lease if the
// interface is a tap-like device with DHCP on and no address yet.
void OpenVPNGUIConnection::registerConnectedInterface()
{
    const std::optional<std::string> name = networkInterface ? networkInterface->bsdAdapter : std::nullopt;
    // Recognises the device by the start of its adapter name, so "tap0" and "feth1" pass while
    // "utun3" does not.
    const bool tapName = name && (name->starts_with("tap") || name->starts_with("vtap") || name->starts_with("feth") ||
                                  name->starts_with("en"));
    // The order matters: networkInterface is used only after a name has been found, which proves
    // it is not null, and refresh runs before the two address queries so that they see current
    // data.
    if (!name || !dhcpEnabled.value_or(false) || !tapName || dhcpWatchThread || !networkInterface->refresh() ||
        networkInterface->ipv4Address() || networkInterface->ipv6Address()) {
        registerInterface();
        return;
    }
    // The wait takes a weak pointer, so it ends by itself once the connection is destroyed.
    std::weak_ptr<OpenVPNGUIConnection> weak = std::static_pointer_cast<OpenVPNGUIConnection>(shared_from_this());
    const std::string interfaceName = *name;
    dhcpWatchThread = platform::Task::detached([weak, interfaceName](const platform::CancellationToken& token) {
        bool found = false;
        // Sixty polls a second apart. If no lease shows up the loop simply runs out, and the
        // interface is still registered below.
        for (int poll = 0; poll < 60 && !found; ++poll) {
            found = storeValue(serviceKey(interfaceName, "IPv4")).has_value();
            if (found) break;
            // Locked anew in each round and let go at its end, so the wait holds the connection
            // for no more than one poll and its sleep.
            auto connection = weak.lock();
            if (!connection || connection->forceDisconnectSet() || !sleepSecond(token)) break;
        }
        auto connection = weak.lock();
        if (!connection) return;
        // A disconnect during the wait ends it: nothing registers after the attempt ended.
        if (!token.isCancelled() && !connection->forceDisconnectSet()) connection->registerInterface();
        // The handle is cleared on the lock queue. While it is set, a further call registers
        // directly and does not start a second wait.
        connection->onLockQueue([&] { connection->dhcpWatchThread.reset(); });
    });
}

// Starts the waits for the addresses a tap device gets from the remote network, then asks the
// helper to switch DHCP and automatic IPv6 on. Other device types, and tap devices with neither
// option set, return without doing anything.
void OpenVPNGUIConnection::startTapAddressAssignment()
{
    if (openVPNConfiguration->networkInterfaceType() != "tap") return;
    const bool dhcp = openVPNConfiguration->getFirstParameterOfMetaCommand("dhcp") == "true";
    const bool ipv6 = openVPNConfiguration->getFirstParameterOfMetaCommand("ipv6") == "true";
    if (!dhcp && !ipv6) return;
    const std::optional<std::string> name = networkInterface ? networkInterface->bsdAdapter : std::nullopt;
    std::weak_ptr<OpenVPNGUIConnection> weak = std::static_pointer_cast<OpenVPNGUIConnection>(shared_from_this());

    // One wait: check, then a second's sleep, then a poll, until the check says stop.
    auto startWait = [&](bool forIPv6) {
        const bool allowLinkLocal = openVPNConfiguration->getFirstParameterOfMetaCommand("routedelayallowlocal") == "true";
        // A shared holder lets the task's body refer to its own handle, which it needs at the end
        // to see whether the field still belongs to it.
        auto task = std::make_shared<std::shared_ptr<platform::Task>>();
        *task = platform::Task::detached([weak, forIPv6, allowLinkLocal, task](const platform::CancellationToken& token) {
            int polls = 0;
            while (true) {
                auto connection = weak.lock();
                if (!connection) return;
                bool stop = false;
                // The check and the poll touch the connection's fields and therefore run on the
                // lock queue. The sleep between them runs outside it, leaving the queue free for
                // other work.
                connection->lockQueue->sync([&] {
                    forIPv6 ? connection->checkTapIPv6Assigned(stop) : connection->checkTapIPv4Assigned(stop);
                });
                // The check comes before the sleep, so an address that is already known ends the
                // wait without a poll. Cancelling leaves by the same way.
                if (stop || !sleepSecond(token)) break;
                connection->lockQueue->sync([&] {
                    forIPv6 ? connection->pollTapIPv6Address(allowLinkLocal, polls) : connection->pollTapIPv4Address();
                });
            }
            if (auto connection = weak.lock())
                connection->lockQueue->async([connection, forIPv6, mine = *task] {
                    // A newer wait may hold the field already.
                    auto& field = forIPv6 ? connection->tapAutoIPv6AddressThread : connection->tapDHCPAddressThread;
                    // If startTapAddressAssignment has replaced this wait in the meantime, the
                    // handles differ and the newer one stays.
                    if (field == mine) field.reset();
                });
            // Lets go of the handle the body holds on its own task.
            task->reset();
        });
        return *task;
    };

    if (dhcp && name) {
        addLogEntry(LogLevel::info, "DHCP enabled on tap interface " + *name);
        dhcpEnabled = true;
        // An earlier wait is cancelled before its handle is overwritten, so two waits do not go on
        // polling for the same address.
        if (tapDHCPAddressThread) tapDHCPAddressThread->cancel();
        tapDHCPAddressThread = startWait(false);
    }
    if (ipv6 && name) {
        addLogEntry(LogLevel::info, "IPv6 enabled on tap interface " + *name);
        autoIPv6Enabled = true;
        if (tapAutoIPv6AddressThread) tapAutoIPv6AddressThread->cancel();
        tapAutoIPv6AddressThread = startWait(true);
    }
    // Reads the field and not the local dhcp, so DHCP switched on earlier counts too.
    const bool waitsForIPv4 = dhcpEnabled.value_or(false);
    if (openVPNConfiguration->getFirstParameter("route-delay") == "auto" && (waitsForIPv4 || ipv6))
        addLogEntry(LogLevel::info, waitsForIPv4 && ipv6 ? "Waiting for TAP IPv4 and IPv6 address assignment..."
                                    : waitsForIPv4       ? "Waiting for TAP IPv4 address assignment..."
                                                         : "Waiting for TAP IPv6 address assignment...");
    // The waits are already started when this pause blocks the caller for a second; the helper is
    // asked after it.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Both switches are sent even if one is false, so the helper learns the wanted state of each.
    if (auto current = channel(); current && name) {
        // A helper that never answers must not hold the queue for ever.
        if (!current->send("enableDHCPAndAutoIPv6",
                           corvantis::IPCDictionary{{"enableDHCP", platform::PropertyList(dhcp)},
                                                    {"enableAutoIPv6", platform::PropertyList(ipv6)},
                                                    {"interface", platform::PropertyList(*name)}},
                           true, dhcpHelperTimeout))
            addLogEntry(LogLevel::info, "The helper did not answer the request to turn DHCP on in " +
                                            std::to_string(dhcpHelperTimeout) + " seconds.");
    }
}

// Takes the first IPv4 address the interface reports. With none, the field keeps its value and
// checkTapIPv4Assigned lets the wait go on.
void OpenVPNGUIConnection::pollTapIPv4Address()
{
    if (!networkInterface) return;
    networkInterface->refresh();
    const auto addresses = networkInterface->ipv4Addresses();
    if (!addresses.empty()) ipv4Address = addresses.front();
}

// Prefers the first address that is not link-local, unless the configuration accepts link-local
// ones. Having only link-local addresses is tolerated for a while, as router discovery may still
// bring a better one.
void OpenVPNGUIConnection::pollTapIPv6Address(bool allowLinkLocal, int& polls)
{
    if (!networkInterface) return;
    networkInterface->refresh();
    const auto addresses = networkInterface->ipv6Addresses();
    if (addresses.empty()) return;
    for (const auto& network : addresses)
        if (allowLinkLocal || !network.isLinkLocal()) {
            ipv6Address = network;
            return;
        }
    // The count rises only on polls that found nothing but link-local addresses. Sixty such polls
    // take it from 0 to 60, and the next one, about a minute in, settles for the first link-local
    // address.
    if (polls > 59) {
        addLogEntry(LogLevel::info, "TAP IPv6 address timeout, using assigned link-local " + addresses.front().address());
        ipv6Address = addresses.front();
    } else {
        ++polls;
    }
}

// Decides whether the IPv4 wait is over: stop stays false until there is an address or a forced
// disconnect.
void OpenVPNGUIConnection::checkTapIPv4Assigned(bool& stop)
{
    if (!ipv4Address && !forceDisconnect.value_or(false)) return;
    // The import precedes the release, so the servers from DHCP are among the pushed options
    // before OpenVPN is told to go on. applyConnectedSettings later reads them from there.
    if (dhcpEnabled.value_or(false)) importDHCPReply();
    addLogEntry(LogLevel::info, "TAP IPv4 address assigned " + (ipv4Address ? ipv4Address->address() : std::string()));
    releaseRouteDelay();
    stop = true;
}

// Works like the IPv4 check, with its own switch and the DHCPv6 reply.
void OpenVPNGUIConnection::checkTapIPv6Assigned(bool& stop)
{
    if (!ipv6Address && !forceDisconnect.value_or(false)) return;
    if (autoIPv6Enabled.value_or(false)) importDHCPv6Reply();
    addLogEntry(LogLevel::info, "TAP IPv6 address assigned " + (ipv6Address ? ipv6Address->address() : std::string()));
    releaseRouteDelay();
    stop = true;
}

// Copies DNS servers, WINS servers and the domain from the DHCP reply into the pushed options as
// dhcp-option commands, as though the VPN server had sent them. Entries that are already there are
// left out.
void OpenVPNGUIConnection::importDHCPReply()
{
    const std::optional<std::string> name = networkInterface ? networkInterface->bsdAdapter : std::nullopt;
    if (!name) return;
    const auto reply = storeValue(serviceKey(*name, "DHCP"));
    if (!reply) return;
    const auto* entries = reply->asDictionary();
    // The debug output comes before the test for a usable dictionary, so a reply of another type
    // still leaves its begin and end lines in the log.
    if (openVPNConfiguration->getFirstParameterOfMetaCommand("debugdhcp") == "true") {
        addLogEntry(LogLevel::debug, "DHCP Reply:");
        if (entries)
            for (const auto& [key, value] : *entries)
                addLogEntry(LogLevel::debug, key + ": " + (value.asData() ? corvantis::hexString(*value.asData()) : value.debugDescription()));
        addLogEntry(LogLevel::debug, "End of DHCP Reply");
    }
    if (!entries) return;
    // Gives null both for a missing option and for one that is not raw data, so callers need one
    // test.
    auto bytesOf = [&](const char* option) -> const std::vector<std::uint8_t>* {
        auto found = entries->find(option);
        return found == entries->end() ? nullptr : found->second.asData();
    };
    auto importServers = [&](const char* option, const char* kind, const std::vector<corvantis::IPAddress>& known) {
        const auto* bytes = bytesOf(option);
        if (!bytes) return;
        auto seen = known;
        // Addresses are packed four bytes each: eight bytes give two addresses, at 0 and 4, while
        // six bytes give one and the last two are ignored.
        for (std::size_t at = 0; at + 4 <= bytes->size(); at += 4) {
            auto address = corvantis::IPAddress::fromData(corvantis::Data(bytes->begin() + at, bytes->begin() + at + 4), corvantis::IPAddress::Family::IPv4);
            // The list grows with each address added, so a repeat within the same reply is dropped
            // as well.
            if (!address || std::find(seen.begin(), seen.end(), *address) != seen.end()) continue;
            pushedCommands->addCommand("dhcp-option", {kind, address->description()});
            seen.push_back(*address);
        }
    };
    // In DHCP, option 6 lists DNS servers, option 44 NetBIOS name servers and option 15 the domain
    // name.
    importServers("Option_6", "DNS", pushedCommands->dnsServers());
    importServers("Option_44", "WINS", pushedCommands->winsServers());
    if (const auto* bytes = bytesOf("Option_15")) {
        std::string text(bytes->begin(), bytes->end());
        // Some servers end the name with a zero byte; one such byte is removed so that it does not
        // become part of the domain.
        if (!text.empty() && text.back() == '\0') text.pop_back();
        // Text that is not valid UTF-8 is dropped. The servers were imported before this point and
        // stay.
        if (!corvantis::unicode_text::isValidUTF8(text)) return;
        if (auto host = corvantis::IPHost::make(text)) {
            const auto known = pushedCommands->dnsDomains();
            if (std::find(known.begin(), known.end(), host->safeDomain()) == known.end())
                pushedCommands->addCommand("dhcp-option", {"DOMAIN", host->safeDomain()});
        }
    }
}

// Does for DHCPv6 what importDHCPReply does for DHCP, except that each option holds a list of data
// blocks and not a single one.
void OpenVPNGUIConnection::importDHCPv6Reply()
{
    const std::optional<std::string> name = networkInterface ? networkInterface->bsdAdapter : std::nullopt;
    if (!name) return;
    const auto reply = storeValue(serviceKey(*name, "DHCPv6"));
    if (!reply) return;
    // The reply's existence is enough to set this, even if its contents turn out to be unusable.
    ipv6DHCPAssigned = true;
    const auto* entries = reply->asDictionary();
    if (!entries) return;
    auto listOf = [&](const char* option) -> const platform::PropertyList::Array* {
        auto found = entries->find(option);
        return found == entries->end() ? nullptr : found->second.asArray();
    };
    // Option 23 carries the DNS servers in DHCPv6, and option 24 the domain search list.
    if (const auto* list = listOf("Option_23"))
        for (const auto& each : *list) {
            const auto* bytes = each.asData();
            if (!bytes) continue;
            // An IPv6 address takes 16 bytes, so a 32-byte block yields two and an incomplete tail
            // is skipped.
            for (std::size_t at = 0; at + 16 <= bytes->size(); at += 16) {
                auto address = corvantis::IPAddress::fromData(corvantis::Data(bytes->begin() + at, bytes->begin() + at + 16), corvantis::IPAddress::Family::IPv6);
                // Read again for every address, so one added a moment ago already counts as known.
                const auto known = pushedCommands->dnsServers();
                if (address && std::find(known.begin(), known.end(), *address) == known.end())
                    pushedCommands->addCommand("dhcp-option", {"DNS", address->description()});
            }
        }
    if (const auto* list = listOf("Option_24"))
        for (const auto& each : *list) {
            const auto* bytes = each.asData();
            if (!bytes) continue;
            // One block can hold several encoded names, and each is checked and added separately.
            for (const auto& domain : decodeDNSNameList(*bytes)) {
                auto host = corvantis::IPHost::make(domain);
                const auto known = pushedCommands->dnsDomains();
                if (host && std::find(known.begin(), known.end(), host->safeDomain()) == known.end())
                    pushedCommands->addCommand("dhcp-option", {"DOMAIN", host->safeDomain()});
            }
        }
}

} // namespace tamberlyn
