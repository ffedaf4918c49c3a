// The log patterns over real lines: Debian's openvpn 2.6 output and the lines our OpenVPN
// program adds.
#include "Tamberlyn/OpenVPN/DNSNameList.hpp"
#include "Tamberlyn/OpenVPN/OpenVPNLogPatterns.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace tamberlyn;

namespace {

using Groups = std::vector<std::optional<std::string>>;

struct PatternCase {
    const LogPattern& (*pattern)();
    std::string name;
    std::string line;
    // Groups 1 onwards; none: no match.
    std::optional<Groups> groups;
};

} // namespace

TEST(OpenVPNLogPatterns, EveryGroupOfEveryPatternOverRealLines)
{
    const std::optional<std::string> none;
    const std::vector<PatternCase> cases{
        {echoRegex, "echo", "ECHO:1714555812,1:2:forget-passwords", Groups{"1714555812", "1", "2", "forget-passwords"}},
        {echoRegex, "echo with colons", "ECHO:1714555812,10:3:a:b:c", Groups{"1714555812", "10", "3", "a:b:c"}},
        {echoRegex, "not an echo", "ECHO:x,1:2:y", std::nullopt},
        {timestampRegex, "seconds with a fraction", "1714555812.123456 1 Initialization Sequence Completed",
         Groups{"Initialization Sequence Completed"}},
        {timestampRegex, "seconds alone", "1714555812 a0 TUN/TAP device tun0 opened", Groups{"TUN/TAP device tun0 opened"}},
        // The lazy flags stop at the first blank; the rest, blanks and all, is the text.
        {timestampRegex, "a text with blanks after flags", "1714555812 1 2 3", Groups{"2 3"}},
        {timestampRegex, "no time stamp", "Initialization Sequence Completed", std::nullopt},
        {timestampRegex, "upper-case flags", "1714555812 A text", std::nullopt},
        {tcpConnectionEstablishedRegex, "TCP over IPv4", "TCP connection established with [AF_INET]192.0.2.1:443",
         Groups{"AF_INET", "192.0.2.1", "443"}},
        {tcpConnectionEstablishedRegex, "TCP over IPv6", "TCP connection established with [AF_INET6]2001:db8::1:443",
         Groups{"AF_INET6", "2001:db8::1", "443"}},
        {tcpConnectionEstablishedRegex, "TCP over IPv6 in brackets", "TCP connection established with [AF_INET6][2001:db8::1]:443",
         Groups{"AF_INET6", "2001:db8::1", "443"}},
        {peerConnectionInitiatedRegex, "peer", "[server] Peer Connection Initiated with [AF_INET]192.0.2.1:1194",
         Groups{"AF_INET", "192.0.2.1", "1194"}},
        {peerConnectionInitiatedRegex, "peer over IPv4-mapped IPv6", "[vpn.example.net] Peer Connection Initiated with [AF_INET6]::ffff:192.0.2.1:1194",
         Groups{"AF_INET6", "::ffff:192.0.2.1", "1194"}},
        {tunDeviceOpenedRegex, "Linux device", "TUN/TAP device tun0 opened", Groups{"TUN/TAP device ", "tun0", " opened"}},
        {tunDeviceOpenedRegex, "utun device", "Opened utun device utun3", Groups{"Opened utun device ", "utun3", none}},
        {tunDeviceOpenedRegex, "other", "TUN/TAP TX queue length set to 1000", std::nullopt},
        {authTokenRegex, "token", "Auth-Token:SESS_ID_abc", Groups{"SESS_ID_abc"}},
        {crv1ChallengeRegex, "dynamic challenge",
         "AUTH: Received control message: AUTH_FAILED,['CRV1:R,E:Om01u7Fh4LrGBS7uh0SWmzwabUiGiW6l:Y3Ix:Enter PIN']",
         Groups{"R,E", "Om01u7Fh4LrGBS7uh0SWmzwabUiGiW6l", "Y3Ix", "Enter PIN"}},
        {crv1ChallengeRegex, "challenge text holding colons", "['CRV1:R:state:dXNlcg==:Code: 6 digits']",
         Groups{"R", "state", "dXNlcg==", "Code: 6 digits"}},
        {ifconfigInet6Regex, "ifconfig", "/sbin/ifconfig utun3 inet6 fd00::2/64 mtu 1500 up",
         Groups{"utun3", "fd00::2", "64", " mtu 1500 up"}},
        {ifconfigInet6Regex, "ifconfig without mtu", "/sbin/ifconfig utun3 inet6 fd00::2/112", Groups{"utun3", "fd00::2", "112", none}},
        {netAddrV6AddRegex, "Linux address line", "net_addr_v6_add: fd00:8::1000/64 dev tun0", Groups{"fd00:8::1000", "64", "tun0"}},
        {unrecognizedOptionRegex, "unknown option",
         "Options error: Unrecognized option or missing or extra parameter(s) in /tmp/c.conf:12: bogus-option (2.6.3)",
         Groups{"/tmp/c.conf", "12", "bogus-option", "2.6.3"}},
        {unrecognizedOptionRegex, "a file name holding colons",
         "Options error: Unrecognized option or missing or extra parameter(s) in /tmp/a:b.conf:7: dev (2.6)",
         Groups{"/tmp/a:b.conf", "7", "dev", "2.6"}},
        {weakCADigestRegex, "OpenSSL's verify failure",
         "OpenSSL: error:0A000086:SSL routines::certificate verify failed: ca md too weak",
         Groups{"OpenSSL: error", "ca md too weak"}},
        {weakCADigestRegex, "the first of both kinds",
         "VERIFY ERROR: depth=1, error=CA signature digest algorithm too weak: CN=Old CA (OpenSSL: error:x)",
         Groups{"VERIFY ERROR", "CA signature digest algorithm too weak"}},
        {weakCADigestRegex, "another failure", "OpenSSL: error:0A000086:SSL routines::certificate verify failed", std::nullopt},
        {unsupportedTLSProtocolRegex, "old protocol", "OpenSSL: error:0A000102:SSL routines::unsupported protocol", Groups{}},
        {connectionResetPushedRegex, "next server", "Connection reset command was pushed by server ('[N]')", Groups{"N"}},
        {connectionResetPushedRegex, "no flags", "Connection reset command was pushed by server ('')", Groups{""}},
        {failedToNegotiateCipherRegex, "negotiation",
         "OPTIONS ERROR: failed to negotiate cipher with server.  Add the server's cipher ('AES-256-CBC') to --data-ciphers "
         "(currently 'AES-256-GCM:AES-128-GCM') if you want to connect to this server.",
         Groups{"AES-256-CBC", "AES-256-GCM:AES-128-GCM"}},
        {negotiatedCipherNotAllowedRegex, "not allowed",
         "Error: negotiated cipher not allowed - BF-CBC not in AES-256-GCM:AES-128-GCM:CHACHA20-POLY1305",
         Groups{"BF-CBC", "AES-256-GCM:AES-128-GCM:CHACHA20-POLY1305"}},
        {tcpLocalIPRegex, "local address", "tamberlyn_tcp_local_ip:[AF_INET]10.0.0.2:51234", Groups{"AF_INET", "10.0.0.2", "51234"}},
        {tcpLocalIPRegex, "local IPv6 address", "tamberlyn_tcp_local_ip:[AF_INET6]fd00::2:51234",
         Groups{"AF_INET6", "fd00::2", "51234"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto match = c.pattern().firstMatch(c.line);
        ASSERT_EQ(match.has_value(), c.groups.has_value());
        if (!match) continue;
        EXPECT_EQ(Groups(match->groups.begin() + 1, match->groups.end()), *c.groups);
        if (c.pattern != crv1ChallengeRegex) {
            EXPECT_EQ(match->group(0), c.line);
        }
    }
}

TEST(OpenVPNLogPatterns, HostileTextNeitherCrashesNorSpins)
{
    const std::string longLine = "VERIFY ERROR:" + std::string(200000, 'a');
    EXPECT_FALSE(weakCADigestRegex().matches(longLine));
    EXPECT_FALSE(unsupportedTLSProtocolRegex().matches("OpenSSL: error:" + std::string(200000, ' ')));
    const std::string invalid = std::string("1714555812 1 \xff\xfe text");
    const auto match = timestampRegex().firstMatch(invalid);
    ASSERT_TRUE(match);
    EXPECT_EQ(match->group(1), "\xEF\xBF\xBD\xEF\xBF\xBD text");
    EXPECT_FALSE(timestampRegex().matches(std::string("17145\0 1 x", 10)));
}

TEST(DNSNameList, NamesInWireFormInFirstSeenOrder)
{
    using Bytes = std::vector<std::uint8_t>;
    const Bytes corpLan{4, 'c', 'o', 'r', 'p', 3, 'l', 'a', 'n', 0};
    Bytes twice = corpLan;
    twice.insert(twice.end(), corpLan.begin(), corpLan.end());
    Bytes unended(corpLan.begin(), corpLan.end() - 1);
    Bytes two = corpLan;
    for (std::uint8_t b : Bytes{0, 0, 3, 'e', 'x', 'a', 0}) two.push_back(b);
    const Bytes invalidLabel{2, 0xff, 0xfe, 3, 'l', 'a', 'n', 0};
    const Bytes runsPast{9, 'a', 'b'};
    const std::vector<std::pair<Bytes, std::vector<std::string>>> cases{
        {corpLan, {"corp.lan"}},
        {twice, {"corp.lan"}},
        {unended, {}},
        {{}, {}},
        {two, {"corp.lan", "exa"}},
        {invalidLabel, {"lan"}},
        {runsPast, {}},
        {{0, 0, 0}, {}},
        // A compression pointer is no label length: it runs past the end, and the name is dropped.
        {{0xc0, 0x0c}, {}},
        {{3, 'l', 'a', 'n', 0xc0, 0x0c}, {}},
        {{3, 'l', 'a', 'n', 0, 0xc0, 0x0c}, {"lan"}},
        // Empty labels between names are skipped.
        {{0, 3, 'l', 'a', 'n', 0, 0, 0, 2, 'a', 'b', 0}, {"lan", "ab"}},
        // A length that cuts the data short keeps what was read, unfinished.
        {{3, 'l', 'a', 'n', 0, 5, 'x'}, {"lan"}},
    };
    for (const auto& [bytes, names] : cases) EXPECT_EQ(decodeDNSNameList(bytes), names) << bytes.size();
}
