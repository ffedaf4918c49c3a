#include "OpenVPNConnectionFixture.hpp"

#include "Tamberlyn/OpenVPN/internal/TextPieces.hpp"
#include "platform/foundation/Base64.hpp"

using namespace openvpntest;

namespace {

const std::string base = "client\nremote 192.0.2.1 1194 udp\n";

// A "LOG" message's text (after "LOG:") cut at every comma, as the management handling does.
std::vector<std::string> pieces(const std::string& text)
{
    return detail::splitAll(text, ',');
}

std::string logText(const std::string& message)
{
    return "1714555812,I," + message;
}

std::optional<corvantis::IPAddress> address(const std::string& text)
{
    return corvantis::IPAddress::fromString(text);
}

class LogMessageTest : public OpenVPNConnectionTest {
protected:
    std::shared_ptr<TestConnection> connectionWith(const std::string& lines = "")
    {
        auto connection = makeConnection(base + lines);
        logStart = connection->log().size();
        connection->clearEvents();
        return connection;
    }
    void feed(TestConnection& connection, const std::string& message) { connection.processLogMessage(pieces(logText(message))); }
    std::vector<std::pair<LogLevel, std::string>> newEntries(const TestConnection& connection) const
    {
        auto all = logOf(connection);
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), logStart)), all.end()};
    }
    std::vector<std::string> eventsBesidesStates(const TestConnection& connection) const
    {
        std::vector<std::string> out;
        for (const auto& event : connection.events())
            if (!event.starts_with("state:")) out.push_back(event);
        return out;
    }
    std::size_t logStart = 0;
};

} // namespace

TEST_F(LogMessageTest, TheEndpointInUseIsTakenOncePerAttempt)
{
    auto connection = connectionWith();
    feed(*connection, "TCP connection established with [AF_INET6]2001:db8::1:443");
    EXPECT_EQ(connection->serverIPv6Address, address("2001:db8::1"));
    EXPECT_FALSE(connection->serverIPv4Address);
    feed(*connection, "TCP connection established with [AF_INET6]2001:db8::2:443");
    feed(*connection, "[server] Peer Connection Initiated with [AF_INET]192.0.2.1:1194");
    EXPECT_EQ(connection->serverIPv6Address, address("2001:db8::1"));
    EXPECT_FALSE(connection->serverIPv4Address);

    auto peer = connectionWith();
    feed(*peer, "[server] Peer Connection Initiated with [AF_INET]192.0.2.1:1194");
    EXPECT_EQ(peer->serverIPv4Address, address("192.0.2.1"));
    EXPECT_TRUE(newEntries(*peer).empty());

    auto unparsable = connectionWith();
    feed(*unparsable, "TCP connection established with [AF_INET]999.1.1.1:443");
    EXPECT_FALSE(unparsable->serverIPv4Address);
}

TEST_F(LogMessageTest, TheTunnelsIPv6AddressInBothForms)
{
    struct Case {
        std::string message;
        std::optional<std::string> network;
        unsigned prefix;
    };
    const std::vector<Case> cases{
        {"/sbin/ifconfig utun3 inet6 fd00::2/64 mtu 1500 up", "fd00::2", 64},
        {"/sbin/ifconfig utun3 inet6 fd00::2/200", "fd00::2", 128},
        {"/sbin/ifconfig utun3 inet6 fd00::2/999", "fd00::2", 128},
        {"/sbin/ifconfig utun3 inet6 fd00::2/127", "fd00::2", 127},
        {"/sbin/ifconfig utun3 inet6 not-an-address/64", std::nullopt, 0},
        {"net_addr_v6_add: fd00:8::1000/64 dev tun0", "fd00:8::1000", 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto connection = connectionWith();
        feed(*connection, c.message);
        EXPECT_EQ(connection->ipv6AssignedByServer, true);
        ASSERT_EQ(connection->ipv6Address.has_value(), c.network.has_value());
        if (c.network) {
            EXPECT_EQ(connection->ipv6Address, corvantis::IPNetwork::fromString(*c.network, c.prefix));
        }
    }
    // The Linux form names the tunnel interface too, when it exists.
    auto linuxForm = connectionWith();
    feed(*linuxForm, "net_addr_v6_add: fd00::2/64 dev lo");
    ASSERT_TRUE(linuxForm->networkInterface);
    EXPECT_EQ(linuxForm->networkInterface->bsdAdapter, "lo");
    EXPECT_EQ(eventsBesidesStates(*linuxForm), std::vector<std::string>{});
}

// The tunnel's IPv4 address with the netmask the interface was given, as the ifconfig line
// names it for a subnet, a point-to-point (net30) and a TAP interface; the address read from
// the interface itself (a /32 for a TUN device) gives way to it.
TEST_F(LogMessageTest, TheTunnelsIPv4AddressCarriesTheNetmaskIfconfigWasGiven)
{
    struct Case {
        std::string message;
        std::optional<std::string> address, mask;
    };
    const std::vector<Case> cases{
        {"/sbin/ifconfig utun3 10.8.0.2 10.8.0.2 netmask 255.255.255.0 mtu 1500 up", "10.8.0.2", "255.255.255.0"},
        {"/sbin/ifconfig utun3 10.8.0.6 10.8.0.5 mtu 1500 netmask 255.255.255.255 up", "10.8.0.6", "255.255.255.255"},
        {"/sbin/ifconfig tap0 10.9.0.50 netmask 255.255.255.0 mtu 1500 up", "10.9.0.50", "255.255.255.0"},
        {"/sbin/ifconfig utun3 inet6 fd00::2/64 mtu 1500 up", std::nullopt, std::nullopt},
        {"/sbin/ifconfig utun3 10.8.0.2 10.8.0.2 netmask 255.0.255.0 mtu 1500 up", std::nullopt, std::nullopt},
        {"/sbin/ifconfig utun3 999.8.0.2 10.8.0.2 netmask 255.255.255.0 mtu 1500 up", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto connection = connectionWith();
        connection->ipv4Address = corvantis::IPNetwork::fromString("10.8.0.2", 32u);
        feed(*connection, c.message);
        if (c.address)
            EXPECT_EQ(connection->ipv4Address, corvantis::IPNetwork::fromString(*c.address, *c.mask));
        else
            EXPECT_EQ(connection->ipv4Address, corvantis::IPNetwork::fromString("10.8.0.2", 32u)) << "left as it was";
    }
    // A link-local IPv6 address, all the interface had, gives way to the pushed one.
    auto linkLocal = connectionWith();
    linkLocal->ipv6Address = corvantis::IPNetwork::fromString("fe80::30cc:5026:4af0:c0fa", 64u);
    feed(*linkLocal, "/sbin/ifconfig utun3 inet6 fd00:8::1000/64 mtu 1500 up");
    EXPECT_EQ(linkLocal->ipv6Address, corvantis::IPNetwork::fromString("fd00:8::1000", 64u));
}

TEST_F(LogMessageTest, PKCS11PinFailuresResetSavedPinsAlertAndDisconnect)
{
    const std::string incorrect = "alert:Verification Failed|The saved password for your PKCS#11 device was rejected. Your "
                                  "saved password has been reset. Multiple incorrect password attempts could potentially "
                                  "lock your token preventing further use. Please reconnect to try again.";
    const std::string locked = "alert:Verification Failed|The PKCS#11 device you are attempting to use is locked. Please "
                               "contact your device provider for further assistance.";
    struct Case {
        std::string name;
        std::string message;
        bool keychain;
        std::vector<std::string> refs;
        std::vector<std::string> events;
    };
    const std::vector<Case> cases{
        {"an incorrect saved PIN", "PKCS#11: C_Login failed: CKR_PIN_INCORRECT", true, {"token-a", "token-b"},
         {"delete:token-a", "delete:token-b", incorrect, "disconnect:manual:PKCS#11 Pin Incorrect"}},
        {"an incorrect typed PIN", "PKCS#11: C_Login failed: CKR_PIN_INCORRECT", false, {"token-a"}, {}},
        {"a locked token", "PKCS#11: C_Login failed: CKR_PIN_LOCKED", false, {}, {locked, "disconnect:manual:PKCS#11 Pin Locked"}},
        {"another PKCS#11 line", "PKCS#11: Adding PKCS#11 provider", true, {"token-a"}, {}},
        {"a PIN text outside PKCS#11 lines", "CKR_PIN_LOCKED", true, {"token-a"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto connection = connectionWith();
        connection->usedKeychainLogin = c.keychain;
        connection->seenPKCS11Refs = c.refs;
        feed(*connection, c.message);
        EXPECT_EQ(eventsBesidesStates(*connection), c.events);
    }
}

TEST_F(LogMessageTest, TheTunnelInterfaceStartsTAPAddressingAtOnceOrAfterTheLinkLayerLine)
{
    auto withoutLladdr = connectionWith();
    feed(*withoutLladdr, "TUN/TAP device lo opened");
    ASSERT_TRUE(withoutLladdr->networkInterface);
    EXPECT_EQ(withoutLladdr->networkInterface->bsdAdapter, "lo");
    EXPECT_EQ(eventsBesidesStates(*withoutLladdr), std::vector<std::string>{"startTapAddressAssignment"});
    // Only the first interface line of an attempt counts.
    feed(*withoutLladdr, "TUN/TAP device tap9 opened");
    EXPECT_EQ(withoutLladdr->events("startTapAddressAssignment").size(), 1u);

    auto withLladdr = connectionWith("dev tap\nlladdr 00:11:22:33:44:55\n");
    feed(*withLladdr, "TUN/TAP device tap0 opened");
    EXPECT_TRUE(withLladdr->events("startTapAddressAssignment").empty());
    EXPECT_EQ(withLladdr->lladdrAction, true);
    feed(*withLladdr, "TUN/TAP link layer address set to 00:11:22:33:44:55");
    EXPECT_EQ(withLladdr->events("startTapAddressAssignment").size(), 1u);
    EXPECT_EQ(withLladdr->lladdrAction, false);
    feed(*withLladdr, "TUN/TAP link layer address set to 00:11:22:33:44:55");
    EXPECT_EQ(withLladdr->events("startTapAddressAssignment").size(), 1u);
}

TEST_F(LogMessageTest, ARestartCutAtItsCommaStillWarnsOfALegacyCipher)
{
    auto connection = connectionWith();
    feed(*connection, "Connection reset, restarting [0]");
    EXPECT_EQ(eventsBesidesStates(*connection), std::vector<std::string>{"warnLegacyCipherAfterReset"});
    feed(*connection, "SIGUSR1[soft,connection-reset] received, process restarting");
    EXPECT_EQ(connection->events("warn").size(), 1u);
}

TEST_F(LogMessageTest, CiphersFromThePrivateCryptoLines)
{
    struct Case {
        std::string message;
        std::optional<std::pair<std::string, std::int64_t>> cipher;
        std::optional<std::tuple<std::string, std::int64_t, std::optional<std::string>, std::string>> control;
    };
    const std::vector<Case> cases{
        {"tamberlyn_crypto=Outgoing Data Channel,AES-256-GCM,256", std::pair<std::string, std::int64_t>{"AES-256-GCM", 256}, std::nullopt},
        {"tamberlyn_crypto=Data Channel Encrypt, AES-128-CBC , x", std::pair<std::string, std::int64_t>{"AES-128-CBC", 0}, std::nullopt},
        {"tamberlyn_crypto=Outgoing Data Channel,AES-256-GCM", std::nullopt, std::nullopt},
        {"tamberlyn_crypto=Control Channel:,TLSv1.3,cipher,TLS_AES_256_GCM_SHA384,peer certificate,2048 bit RSA",
         std::nullopt, std::tuple<std::string, std::int64_t, std::optional<std::string>, std::string>{"TLS_AES_256_GCM_SHA384", 2048, "RSA", "TLSv1.3"}},
        {"tamberlyn_crypto=Control Channel:,TLSv1.2,cipher,ECDHE-RSA-AES256-GCM-SHA384", std::nullopt,
         std::tuple<std::string, std::int64_t, std::optional<std::string>, std::string>{"ECDHE-RSA-AES256-GCM-SHA384", 0, std::nullopt, "TLSv1.2"}},
        {"tamberlyn_crypto=Control Channel:,TLSv1.3,cipher,TLS_AES_256_GCM_SHA384,peer certificate,2048 bit", std::nullopt,
         std::nullopt},
        {"tamberlyn_crypto=Control Channel:,TLSv1.3,cipher", std::nullopt, std::nullopt},
        {"tamberlyn_crypto=Something Else,a,1", std::nullopt, std::nullopt},
        {"tamberlyn_crypto", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto connection = connectionWith();
        feed(*connection, c.message);
        ASSERT_EQ(connection->cipher.has_value(), c.cipher.has_value());
        if (c.cipher) {
            EXPECT_EQ(connection->cipher->name, c.cipher->first);
            EXPECT_EQ(connection->cipher->keySize, c.cipher->second);
        }
        ASSERT_EQ(connection->controlCipher.has_value(), c.control.has_value());
        if (c.control) {
            EXPECT_EQ(connection->controlCipher->name, std::get<0>(*c.control));
            EXPECT_EQ(connection->controlCipher->keySize, std::get<1>(*c.control));
            EXPECT_EQ(connection->controlCipher->keyType, std::get<2>(*c.control));
            EXPECT_EQ(connection->controlCipher->extra, std::get<3>(*c.control));
        }
    }
}

TEST_F(LogMessageTest, PushedOptionsAreCollectedAndDefaultRoutesWarned)
{
    const std::string v4 = "WARNING: The server has pushed the IPv4 default route (0.0.0.0/0). This can result incorrectly "
                           "routed network traffic or dropped VPN connections. Please use 'redirect-gateway' instead.";
    const std::string v6 = "WARNING: The server has pushed the IPv6 default route (::/0). This can result incorrectly routed "
                           "network traffic or dropped VPN connections. Please use 'redirect-gateway ipv6' instead.";
    auto connection = connectionWith();
    feed(*connection, "tamberlyn_pushed_option:route 10.0.0.0 255.0.0.0");
    feed(*connection, "tamberlyn_pushed_option:route 0.0.0.0 0.0.0.0");
    feed(*connection, "tamberlyn_pushed_option:route-ipv6 ::/0");
    feed(*connection, "tamberlyn_pushed_option:dhcp-option DNS 10.8.0.1");
    feed(*connection, "tamberlyn_pushed_option:");
    EXPECT_TRUE(connection->allowIPv4DefaultRouteOverride);
    EXPECT_TRUE(connection->allowIPv6DefaultRouteOverride);
    EXPECT_EQ(logLines(*connection, LogLevel::warning), (std::vector<std::string>{v4, v6}));
    EXPECT_EQ(connection->pushedCommands->getCommands("route"),
              (std::vector<std::vector<std::string>>{{"10.0.0.0", "255.0.0.0"}, {"0.0.0.0", "0.0.0.0"}}));
    EXPECT_EQ(connection->pushedCommands->getCommand("route-ipv6"), std::vector<std::string>{"::/0"});
    EXPECT_EQ(connection->pushedCommands->dnsServers(), std::vector<corvantis::IPAddress>{*address("10.8.0.1")});

    // The lines OpenVPN's own log gives for pushed options change nothing here.
    auto plain = connectionWith();
    feed(*plain, "PUSH: Received control message: 'PUSH_REPLY,route 0.0.0.0 0.0.0.0'");
    feed(*plain, "tamberlyn_foreign_option_1=dhcp-option DNS 10.0.0.1");
    EXPECT_TRUE(plain->pushedCommands->commands.empty());
    EXPECT_FALSE(plain->allowIPv4DefaultRouteOverride);
}

TEST_F(LogMessageTest, RouterAdvertisementsAddDNSOnlyWithIPv6On)
{
    const auto dnssl = [](const std::vector<std::uint8_t>& bytes) { return "tamberlyn_ipv6_ra_dnssl:" + platform::base64Encode(bytes); };
    const std::vector<std::uint8_t> names{4, 'c', 'o', 'r', 'p', 3, 'l', 'a', 'n', 0, 3, 'e', 'x', 'a', 0};

    auto on = connectionWith("#tamberlyn ipv6 true\n");
    feed(*on, "tamberlyn_pushed_option:dhcp-option DNS6 fd00::53");
    feed(*on, "tamberlyn_pushed_option:dhcp-option DOMAIN exa");
    feed(*on, "tamberlyn_ipv6_ra_rdnss:fd00::53");
    feed(*on, "tamberlyn_ipv6_ra_rdnss:fd00::54");
    feed(*on, "tamberlyn_ipv6_ra_rdnss:not-an-address");
    feed(*on, dnssl(names));
    feed(*on, "tamberlyn_ipv6_ra_dnssl:***");
    feed(*on, "tamberlyn_ipv6_ra_router:192.0.2.1");
    feed(*on, "tamberlyn_ipv6_ra_router:fe80::1");
    feed(*on, "tamberlyn_ipv6_ra_router:fe80::2");
    EXPECT_EQ(logLines(*on, LogLevel::info),
              (std::vector<std::string>{"DNS server assigned by IPv6 RA: fd00::54", "DNS domain assigned by IPv6 RA: corp.lan",
                                        "IPv6 Router Advertisement with IP: fe80::1",
                                        "IPv6 Router Advertisement with IP: fe80::2"}));
    EXPECT_EQ(on->pushedCommands->dnsServers(), (std::vector<corvantis::IPAddress>{*address("fd00::53"), *address("fd00::54")}));
    EXPECT_EQ(on->pushedCommands->dnsDomains(), (std::vector<std::string>{"exa", "corp.lan"}));
    EXPECT_EQ(on->ipv6GatewayAddress, address("fe80::1"));

    for (const std::string lines : {"", "#tamberlyn ipv6 true\n#tamberlyn usepeerdns false\n"}) {
        SCOPED_TRACE(lines);
        auto off = connectionWith(lines);
        feed(*off, "tamberlyn_ipv6_ra_rdnss:fd00::54");
        feed(*off, dnssl(names));
        EXPECT_TRUE(off->pushedCommands->commands.empty());
        EXPECT_TRUE(newEntries(*off).empty());
    }
    auto noPeerDNS = connectionWith("#tamberlyn ipv6 true\n#tamberlyn usepeerdns false\n");
    feed(*noPeerDNS, "tamberlyn_ipv6_ra_router:fe80::1");
    EXPECT_EQ(noPeerDNS->ipv6GatewayAddress, address("fe80::1"));
}

TEST_F(LogMessageTest, LocalAddressGatewaysAndPushedResets)
{
    auto connection = connectionWith();
    feed(*connection, "tamberlyn_tcp_local_ip:[AF_INET]10.0.0.2:51234");
    EXPECT_EQ(connection->locallyBoundIPAddress, address("10.0.0.2"));
    feed(*connection, "tamberlyn_tcp_local_ip:[AF_INET]300.0.0.2:51234");
    EXPECT_FALSE(connection->locallyBoundIPAddress);

    feed(*connection, "tamberlyn_route-gateway=not-an-address");
    EXPECT_FALSE(connection->ipv4GatewayAddress);
    feed(*connection, "tamberlyn_route-gateway=10.8.0.1");
    EXPECT_EQ(connection->ipv4GatewayAddress, address("10.8.0.1"));
    feed(*connection, "tamberlyn_route-gateway=10.8.0.9");
    EXPECT_EQ(connection->ipv4GatewayAddress, address("10.8.0.1"));

    auto dhcp = connectionWith();
    feed(*dhcp, "Extracted DHCP router address: 10.9.0.1 ");
    EXPECT_EQ(dhcp->ipv4GatewayAddress, address("10.9.0.1"));

    const std::vector<std::pair<std::string, bool>> resets{
        {"Connection reset command was pushed by server ('[N]')", false},
        {"Connection reset command was pushed by server ('')", true},
        {"Connection reset command was pushed by server ('[R]')", true},
    };
    for (const auto& [message, stillConnected] : resets) {
        auto pushed = connectionWith();
        pushed->hasConnectedThisSession = true;
        feed(*pushed, message);
        EXPECT_EQ(pushed->hasConnectedThisSession, stillConnected) << message;
    }
    // Fewer than three pieces is no message.
    connection->processLogMessage({"1714555812", "I"});
    EXPECT_TRUE(newEntries(*connection).empty());
}
