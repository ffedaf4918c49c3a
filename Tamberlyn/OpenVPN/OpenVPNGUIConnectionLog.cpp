// OpenVPN's "LOG" messages, mined for what the tunnel actually uses. Every step is tried on
// every message.
#include "Tamberlyn/OpenVPN/OpenVPNGUIConnection.hpp"
#include "Tamberlyn/OpenVPN/DNSNameList.hpp"
#include "Tamberlyn/OpenVPN/OpenVPNLogPatterns.hpp"
#include "Tamberlyn/OpenVPN/internal/TextPieces.hpp"

#include "CorvantisCore/IP/IPHost.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/Base64.hpp"
#include "platform/foundation/LocalizedString.hpp"

#include <algorithm>
#include <charconv>

namespace tamberlyn {

namespace {

std::string trimmedBlanks(std::string_view text)
{
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    // Copied because the view points into the caller's text, which is often a temporary.
    return std::string(text);
}

// from_chars takes no leading plus sign, so it is removed first. "+256" gives 256, while "256
// bit", an empty text and a number too large all give 0, so 0 also means unreadable.
std::int64_t signedOrZero(std::string_view text)
{
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return 0;
    return value;
}

// Splits at each single blank and keeps empty words: "a  b" gives "a", "" and "b". Callers trim
// first, or the first word would be empty and the positions would shift.
std::vector<std::string> words(const std::string& text)
{
    std::vector<std::string> out;
    std::string current;
    for (char c : text) {
        if (c == ' ' || c == '\t') {
            out.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    // The last word has no separator after it, so it is added here. Even an empty text therefore
    // gives one word.
    out.push_back(current);
    return out;
}

// A prefix length as the tunnel line gives it: 0 to 127 as written, anything else the host's.
unsigned prefixLength(const std::string& text)
{
    // "64" gives 64, while "128", "200", "64x" and an empty text all give 128, so a bad length
    // becomes a single host and never a wider network.
    unsigned value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > 255) return 128;
    return value <= 127 ? value : 128;
}

// Cuts at the first colon only, so an IPv6 address survives whole:
// "tamberlyn_ipv6_ra_router:fe80::1" gives "fe80::1". Without a colon the result is empty, which
// the address parsers are then given.
std::string afterFirstColon(const std::string& text)
{
    const auto colon = text.find(':');
    return colon == std::string::npos ? std::string() : text.substr(colon + 1);
}

} // namespace

// The steps share fields, so their order matters: readIPv6AddressFromLog may set the interface,
// and readTunnelInterfaceFromLog, later in the same pass, then finds it set and does nothing.
void OpenVPNGUIConnection::processLogMessage(const std::vector<std::string>& pieces)
{
    if (pieces.size() < 3) return;
    // The text was cut at its commas, so this is only the part up to the first one. Steps that
    // need the rest take all the pieces.
    const std::string& message = pieces[2];

    readServerAddressFromLog(message);
    readIPv4AddressFromLog(message);
    readIPv6AddressFromLog(message);
    checkPKCS11FailureInLog(message);
    checkLinkLayerAddressInLog(message);
    checkLegacyCipherResetInLog(pieces);
    readTunnelInterfaceFromLog(message);
    readCiphersFromLog(pieces);
    readPushedOptionFromLog(message);
    readRouterAdvertisementFromLog(message);
    readTCPLocalAddressFromLog(message);
    readIPv4GatewayFromLog(message);
    checkPushedResetInLog(message);
}

// The server address of the endpoint in use.
void OpenVPNGUIConnection::readServerAddressFromLog(const std::string& message)
{
    // The first address found is kept, and one of either family is enough to stop the search.
    if (!serverIPv4Address && !serverIPv6Address) {
        // Both patterns give the address family in group 1 and the address in group 2, so the code
        // below serves either.
        auto match = tcpConnectionEstablishedRegex().firstMatch(message);
        if (!match) match = peerConnectionInitiatedRegex().firstMatch(message);
        if (match) {
            auto address = corvantis::IPAddress::fromString(match->group(2));
            if (match->group(1) == "AF_INET6")
                serverIPv6Address = address;
            else
                serverIPv4Address = address;
        }
    }
}

// The tunnel's IPv4 address with the netmask ifconfig was given; the interface's own
// reading of a TUN device is a /32 whatever the pushed netmask.
void OpenVPNGUIConnection::readIPv4AddressFromLog(const std::string& message)
{
    // Unlike the IPv6 address, this one is replaced by each later match. A text that does not
    // parse leaves the old address in place.
    if (auto match = ifconfigInetRegex().firstMatch(message))
        if (auto network = corvantis::IPNetwork::fromString(match->group(2), match->group(3)); network && network->prefix())
            ipv4Address = network;
}

// The tunnel's IPv6 address; Linux writes it as "net_addr_v6_add: ADDR/LEN dev tunN", which
// also names the tunnel interface. A link-local address the interface had gives way to it.
void OpenVPNGUIConnection::readIPv6AddressFromLog(const std::string& message)
{
    // A real address is kept once known; only a missing or link-local one may be replaced.
    if (!ipv6Address || ipv6Address->isLinkLocal()) {
        if (auto match = ifconfigInet6Regex().firstMatch(message)) {
            ipv6Address = corvantis::IPNetwork::fromString(match->group(2), prefixLength(match->group(3)));
            ipv6AssignedByServer = true;
        } else if (auto linuxForm = netAddrV6AddRegex().firstMatch(message)) {
            ipv6Address = corvantis::IPNetwork::fromString(linuxForm->group(1), prefixLength(linuxForm->group(2)));
            ipv6AssignedByServer = true;
            if (!networkInterface) {
                auto interface = corvantis::NetworkInterface::fromExistingInterface(linuxForm->group(3));
                // The field is written on trafficQueue, which shares it. The call waits, so the
                // steps that follow for this message already see the interface.
                trafficQueue->sync([&] { networkInterface = interface; });
            }
        }
    }
}

// PKCS#11 PINs refused or locked.
void OpenVPNGUIConnection::checkPKCS11FailureInLog(const std::string& message)
{
    if (message.starts_with("PKCS#11:")) {
        std::optional<std::pair<std::string, std::string>> failure;
        // A wrong PIN matters here only if it came from the keychain; one the user typed is left
        // to OpenVPN's own request. A locked token is reported in either case.
        if (message.find("CKR_PIN_INCORRECT") != std::string::npos && usedKeychainLogin.value_or(false))
            failure = {"The saved password for your PKCS#11 device was rejected. Your saved password has been reset. "
                       "Multiple incorrect password attempts could potentially lock your token preventing further use. "
                       "Please reconnect to try again.",
                       "PKCS#11 Pin Incorrect"};
        else if (message.find("CKR_PIN_LOCKED") != std::string::npos)
            failure = {"The PKCS#11 device you are attempting to use is locked. Please contact your device provider for "
                       "further assistance.",
                       "PKCS#11 Pin Locked"};
        if (failure) {
            // The log line is not searched for the token it concerns, so every secret sent from
            // the keychain in this attempt is deleted.
            for (const auto& reference : seenPKCS11Refs.value_or(std::vector<std::string>{})) deletePassword(reference);
            showModalAlert(platform::localizedString("Verification Failed"), platform::localizedString(failure->first));
            disconnect(true, failure->second);
        }
    }
}

// The link-layer address a TAP start waits for.
void OpenVPNGUIConnection::checkLinkLayerAddressInLog(const std::string& message)
{
    // readTunnelInterfaceFromLog sets this flag when the start has to wait for the address.
    // Clearing it keeps a second such message from starting the assignment again.
    if (lladdrAction.value_or(false) && message.find("TUN/TAP link layer address set to") != std::string::npos) {
        startTapAddressAssignment();
        lladdrAction = false;
    }
}

// A restart that a legacy cipher may explain; the text arrives cut at its comma.
void OpenVPNGUIConnection::checkLegacyCipherResetInLog(const std::vector<std::string>& pieces)
{
    const std::string& message = pieces[2];
    // "Connection reset, restarting [0]" arrives as "Connection reset" and " restarting [0]".
    // Neither piece matches alone, so the commas are put back before the search.
    std::string whole = message;
    for (std::size_t i = 3; i < pieces.size(); ++i) whole += "," + pieces[i];
    if (whole.find("Connection reset, restarting [0]") != std::string::npos) warnLegacyCipherAfterReset();
}

// The tunnel interface.
void OpenVPNGUIConnection::readTunnelInterfaceFromLog(const std::string& message)
{
    // Only the first device opened is taken; once the interface is known, later messages are
    // ignored.
    if (!networkInterface) {
        if (auto match = tunDeviceOpenedRegex().firstMatch(message)) {
            auto interface = corvantis::NetworkInterface::fromExistingInterface(match->group(2));
            trafficQueue->sync([&] { networkInterface = interface; });
            // A null interface or one without an adapter name counts as not Ethernet.
            const bool ethernetName = interface && interface->bsdAdapter && interface->bsdAdapter->starts_with("en");
            // With lladdr set, "tap0" must wait until OpenVPN reports the link-layer address,
            // while "en5" starts at once. Without lladdr every name starts at once.
            if (!openVPNConfiguration->existsCommand("lladdr") || ethernetName)
                startTapAddressAssignment();
            else
                lladdrAction = true;
        }
    }
}

// Ciphers.
void OpenVPNGUIConnection::readCiphersFromLog(const std::vector<std::string>& pieces)
{
    const std::string& message = pieces[2];
    // The record's name follows the equals sign in this piece, and its values are in the
    // comma-separated pieces after it.
    if (message.starts_with("tamberlyn_crypto")) {
        const auto parts = detail::splitAll(message, '=');
        if (parts.size() >= 2) {
            const std::string& record = parts[1];
            if (record == "Data Channel Encrypt" || record == "Outgoing Data Channel") {
                // The data channel record needs five pieces: the cipher's name in 3 and its key
                // size in 4. A shorter record leaves the known cipher as it was.
                if (pieces.size() >= 5) cipher = Cipher{trimmedBlanks(pieces[3]), signedOrZero(trimmedBlanks(pieces[4]))};
            } else if (record == "Control Channel:") {
                // Six pieces are enough for the protocol text in 3 and the cipher in 5. The key
                // description in 7 is optional; without it the size is 0 and the type unset.
                if (pieces.size() >= 6) {
                    std::int64_t keySize = 0;
                    std::optional<std::string> keyType;
                    bool usable = true;
                    if (pieces.size() >= 8) {
                        // "2048 bit RSA" gives size 2048 from the first word and type "RSA" from
                        // the third.
                        const auto keyWords = words(trimmedBlanks(pieces[7]));
                        if (keyWords.size() >= 3) {
                            keySize = signedOrZero(keyWords[0]);
                            keyType = keyWords[2];
                        } else {
                            // A key description that is present but too short discards the whole
                            // record, so the control cipher read earlier stays.
                            usable = false;
                        }
                    }
                    if (usable)
                        controlCipher = ControlCipher{trimmedBlanks(pieces[5]), keySize, keyType, trimmedBlanks(pieces[3])};
                }
            }
        }
    }
}

// Options the server pushed.
void OpenVPNGUIConnection::readPushedOptionFromLog(const std::string& message)
{
    if (message.starts_with("tamberlyn_pushed_option:")) {
        // A line that does not parse, or holds no command, is dropped here, which also makes
        // front() below valid.
        const auto tokens = pushedCommands->parseLine(afterFirstColon(message), true);
        if (tokens && !tokens->empty()) {
            const std::string& command = tokens->front();
            const std::vector<std::string> parameters(tokens->begin() + 1, tokens->end());
            if (command == "route" && parameters.size() >= 2 && parameters[0] == "0.0.0.0" && parameters[1] == "0.0.0.0") {
                allowIPv4DefaultRouteOverride = true;
                addLogEntry(LogLevel::warning,
                            "WARNING: The server has pushed the IPv4 default route (0.0.0.0/0). This can result "
                            "incorrectly routed network traffic or dropped VPN connections. Please use "
                            "'redirect-gateway' instead.");
            } else if (command == "route-ipv6" && !parameters.empty() && parameters[0] == "::/0") {
                allowIPv6DefaultRouteOverride = true;
                addLogEntry(LogLevel::warning,
                            "WARNING: The server has pushed the IPv6 default route (::/0). This can result incorrectly "
                            "routed network traffic or dropped VPN connections. Please use 'redirect-gateway ipv6' "
                            "instead.");
            }
            // The default routes warned about above are added too; the warning does not filter
            // them. The router advertisement step also stores its DNS entries in this list.
            pushedCommands->addCommand(command, parameters);
        }
    }
}

// DNS from an IPv6 router advertisement on a TAP interface.
void OpenVPNGUIConnection::readRouterAdvertisementFromLog(const std::string& message)
{
    // Router advertisements are used only when the configuration's "ipv6" meta command is exactly
    // "true"; an absent one switches them off.
    if (openVPNConfiguration->getFirstParameterOfMetaCommand("ipv6") == "true") {
        // Here an absent setting means yes: only an explicit "false" turns the advertised DNS off.
        // The router address below is read either way.
        const bool peerDNS = openVPNConfiguration->getFirstParameterOfMetaCommand("usepeerdns") != "false";
        if (peerDNS && message.starts_with("tamberlyn_ipv6_ra_rdnss:")) {
            if (auto address = corvantis::IPAddress::fromString(afterFirstColon(message))) {
                // Advertisements repeat, and the server may have pushed the same address. Checking
                // the shared list keeps each server to one entry and one log line.
                const auto known = pushedCommands->dnsServers();
                if (std::find(known.begin(), known.end(), *address) == known.end()) {
                    // Stored in the form of a pushed option, so these servers come out of
                    // dnsServers() together with the server's own.
                    pushedCommands->addCommand("dhcp-option", {"DNS", address->description()});
                    addLogEntry(LogLevel::info, "DNS server assigned by IPv6 RA: " + address->description());
                }
            }
        } else if (peerDNS && message.starts_with("tamberlyn_ipv6_ra_dnssl:")) {
            // The name list arrives as Base64 because it is binary. Text that does not decode adds
            // nothing.
            if (auto bytes = platform::base64Decode(afterFirstColon(message))) {
                for (const auto& name : decodeDNSNameList(*bytes)) {
                    auto host = corvantis::IPHost::make(name);
                    // One unusable name is skipped, and the rest of the list is still read.
                    if (!host) continue;
                    // Read again for each name, so a name occurring twice in one list is found the
                    // second time.
                    const auto known = pushedCommands->dnsDomains();
                    if (std::find(known.begin(), known.end(), host->safeDomain()) != known.end()) continue;
                    pushedCommands->addCommand("dhcp-option", {"DOMAIN", name});
                    addLogEntry(LogLevel::info, "DNS domain assigned by IPv6 RA: " + name);
                }
            }
        } else if (message.starts_with("tamberlyn_ipv6_ra_router:")) {
            const std::string text = afterFirstColon(message);
            // An IPv4 address is not accepted as an IPv6 router.
            if (auto address = corvantis::IPAddress::fromString(text, corvantis::IPAddress::Family::IPv6)) {
                // The first router stays the gateway; later ones are only logged.
                if (!ipv6GatewayAddress) ipv6GatewayAddress = address;
                addLogEntry(LogLevel::info, "IPv6 Router Advertisement with IP: " + text);
            }
        }
    }
}

// The local address of a TCP connection.
void OpenVPNGUIConnection::readTCPLocalAddressFromLog(const std::string& message)
{
    if (message.starts_with("tamberlyn_tcp_local_ip:"))
        if (auto match = tcpLocalIPRegex().firstMatch(message))
            locallyBoundIPAddress = corvantis::IPAddress::fromString(match->group(2));
}

// The IPv4 gateway.
void OpenVPNGUIConnection::readIPv4GatewayFromLog(const std::string& message)
{
    // The first gateway found is kept, whichever of the two message forms gave it.
    if (!ipv4GatewayAddress) {
        if (message.find("tamberlyn_route-gateway") != std::string::npos) {
            const auto parts = detail::splitAll(message, '=');
            // Two pieces prove there was an equals sign. The address is the text after the last
            // one.
            if (parts.size() >= 2)
                if (auto address = corvantis::IPAddress::fromString(parts.back())) ipv4GatewayAddress = address;
        } else if (message.find("Extracted DHCP router address") != std::string::npos) {
            const auto at = message.find(": ");
            if (at != std::string::npos)
                if (auto address = corvantis::IPAddress::fromString(trimmedBlanks(message.substr(at + 2))))
                    ipv4GatewayAddress = address;
        }
    }
}

// A reset the server pushed that names the next server.
void OpenVPNGUIConnection::checkPushedResetInLog(const std::string& message)
{
    // An "N" in the captured flags asks for the next server. With hasConnectedThisSession false,
    // endConnection adds the current endpoint to failedEndpoints at the restart, unless it was
    // told to keep it.
    if (message.starts_with("Connection reset command was pushed by server"))
        if (auto match = connectionResetPushedRegex().firstMatch(message); match && match->group(1).find('N') != std::string::npos)
            hasConnectedThisSession = false;
}

} // namespace tamberlyn
