#include <gtest/gtest.h>

#include <string>

#include "CorvantisCore/Configuration/OpenVPNConfiguration.hpp"

using corvantis::OpenVPNConfiguration;
using List = corvantis::VPNConfiguration::ParameterList;
using Lists = std::vector<List>;
using Names = std::vector<std::string>;

namespace {

std::shared_ptr<OpenVPNConfiguration> parse(const std::string& text) { return OpenVPNConfiguration::fromString(text, std::nullopt); }

const Names scripts{"up", "down", "route-up", "route-pre-down"};

} // namespace

TEST(ConfigurationUnsafeCommands, Findings) {
    struct Case {
        std::string text;
        Names allow;
        std::optional<std::string> finding;
    };
    const std::vector<Case> cases = {
        {"remote a\ncipher AES-256-GCM\n", {}, std::nullopt},
        {"up /path/script.sh\n", {}, "up"},
        {"up /path/script.sh\n", {"up"}, std::nullopt},
        {"up /x\nplugin /p.so\n", scripts, "plugin"},
        // Wrapped options are found under their own names, to any depth.
        {"setenv opt up /x\n", {}, "up"},
        {"setenv opt up /x\n", {"up"}, std::nullopt},
        {"setenv opt setenv opt plugin p.so\n", {}, "plugin"},
        {"setenv opt setenv FOO 1\n", {}, "setenv FOO"},
        {"setenv opt block-outside-dns\n", {}, std::nullopt},
        // Environment variables.
        {"setenv FOO 1\n", {}, "setenv FOO"},
        {"setenv OPENVPN_X 1\nsetenv UV_ID 2\nsetenv PUSH_PEER_INFO\n", {}, std::nullopt},
        {"setenv OPENVPN_A-B 1\n", {}, "setenv OPENVPN_A-B"},
        {"setenv openvpn_x 1\n", {}, "setenv openvpn_x"},
        {"setenv UV_Ωλ 1\n", {}, std::nullopt},
        {"setenv FOO 1\n", {"setenv", "FOO"}, "setenv FOO"},
        // Table order decides, not line order.
        {"log x\nstatus y\n", {}, "status"},
        {"user nobody\nup x\n", {}, "up"},
        {"user nobody\nsetenv FOO 1\n", {"user"}, "setenv FOO"},
        // Credentials files and special forms.
        {"http-proxy host 8080 auto\nhttp-proxy host 8080\nhttp-proxy h 1 stdin\nhttp-proxy h 1 auto-nct\n", {}, std::nullopt},
        {"http-proxy host 8080 creds.txt\n", {}, "http-proxy (with authfile)"},
        {"socks-proxy host 1080 stdin\nsocks-proxy host 1080\n", {}, std::nullopt},
        {"socks-proxy host 1080 auto\n", {}, "socks-proxy (with authfile)"},
        {"auth-user-pass\n", {}, std::nullopt},
        {"auth-user-pass pass.txt\n", {"auth-user-pass"}, "auth-user-pass (with authfile)"},
        {"crl-verify crl.pem\n", {}, std::nullopt},
        {"crl-verify dir dir\n", {}, "crl-verify (with directory flag)"},
        {"dev-node utun\ndev-node tap0\ndev-node feth3\ndev-node vtap1\ndev-node en5\ndev-node\n", {}, std::nullopt},
        {"dev-node /dev/tun0\n", {}, "dev-node (with custom node)"},
        {"dev-node TAP0\n", {}, "dev-node (with custom node)"},
        // Findings come in the order of the checks.
        {"dev-node /dev/x\nhttp-proxy h 1 f\n", {}, "http-proxy (with authfile)"},
        // Meta commands and inline blocks are not commands.
        {"#tamberlyn up /x\n<auth-user-pass>\nu\np\n</auth-user-pass>\n", {}, std::nullopt},
        // OpenVPN reads <connection> blocks as options too.
        {"<connection>\nremote a\nhttp-proxy p 8080 /etc/shadow\n</connection>\n", {}, "http-proxy (with authfile)"},
        {"<connection>\nremote a\n</connection>\n<connection>\nremote b\nsocks-proxy s 1080 f\n</connection>\n", {}, "socks-proxy (with authfile)"},
        {"<connection>\nremote a 443 tcp\nhttp-proxy p 8080 auto\n</connection>\n", {}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.text)->findUnsafeCommands(c.allow), c.finding) << c.text;
}

TEST(ConfigurationUnsafeCommands, UnwrapsTheOptionsOurRulesRead) {
    auto c = parse("setenv opt ca a.crt\nsetenv FOO 1\nsetenv opt block-outside-dns\nsetenv opt setenv opt key \"k y\"\n"
                   "setenv opt\nsetenv opt setenv opt\n<connection>\nremote a\n  setenv \"opt\" http-proxy p 8080 \"my file\"\n"
                   "setenv opt ignore-unknown-option x\n</connection>\n");
    c->unwrapSetenvOptions();
    EXPECT_EQ(c->getCommands("ca"), (std::optional<Lists>{{{"a.crt"}}}));
    EXPECT_EQ(c->getCommands("key"), (std::optional<Lists>{{{"k y"}}}));
    EXPECT_EQ(c->getCommands("setenv"), (std::optional<Lists>{{{"FOO", "1"}, {"opt", "block-outside-dns"}, {"opt"}, {"opt"}}}));
    EXPECT_EQ(c->getMultilineCommand("connection"), "remote a\nhttp-proxy p 8080 \"my file\"\nsetenv opt ignore-unknown-option x\n");
    // Nothing is left to unwrap a second time.
    auto again = OpenVPNConfiguration::fromString(c->generateRawConfigurationData(), std::nullopt);
    again->unwrapSetenvOptions();
    EXPECT_EQ(again->generateRawConfigurationData(), c->generateRawConfigurationData());
}

TEST(ConfigurationUnsafeCommands, OnlyATextWithAnOptionOfTheTablesHoldsOne) {
    struct Case {
        const char* name;
        std::string text;
        bool holds;
    };
    const Case cases[] = {
        {"empty", "", false},
        {"prose", "Dear user,\nplease find the settings attached.\n", false},
        {"a password file", "alice\nhunter2\n", false},
        {"an account file", "root:x:0:0:root:/root:/bin/bash\ndaemon:x:1:1::/usr/sbin:/usr/sbin/nologin\n", false},
        {"meta commands and comments only", "#tamberlyn name Office\n# remote a\n; ca ca.crt\n", false},
        {"an unknown tag with prose", "<notes>\nsee you\n</notes>\n", false},
        {"a remote", "remote vpn.example.com 1194\n", true},
        {"client alone", "client\n", true},
        {"dashed options", "--client\n--remote a\n", true},
        {"a pushable option", "route 10.0.0.0 255.0.0.0\n", true},
        {"an option a rule reads", "verb 3\n", true},
        {"an option sanitize removes", "win-sys env\n", true},
        {"an unsafe option", "up /bin/true\n", true},
        {"an inline file", "<ca>\nCA\n</ca>\n", true},
        {"a connection block", "<connection>\nremote a\n</connection>\n", true},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.text)->holdsOpenVPNOption(), c.holds) << c.name;
}

TEST(ConfigurationUnsafeCommands, EveryListedNameIsFound) {
    const auto& names = OpenVPNConfiguration::unsafeCommandNames();
    ASSERT_EQ(names.size(), 45u);
    for (const auto& name : names) {
        OpenVPNConfiguration c;
        c.addCommand(name, {});
        EXPECT_EQ(c.findUnsafeCommands({}), name);
        EXPECT_EQ(c.findUnsafeCommands({name}), std::nullopt) << name;
    }
    EXPECT_EQ(OpenVPNConfiguration::safeSetenvNames().size(), 12u);
    EXPECT_EQ(OpenVPNConfiguration::sanitizeRemovedCommands().size(), 48u);
}

TEST(ConfigurationSanitize, RewritesCommands) {
    struct Case {
        std::string text;
        std::string command;
        std::optional<Lists> expected;
    };
    const std::vector<Case> cases = {
        {"client\npull x\n", "pull", Lists{{}}},
        {"client\n", "tls-client", Lists{{}}},
        {"client\n", "client", std::nullopt},
        {"dev-type tap\n", "dev", Lists{{"tap"}}},
        {"dev-type tap\n", "dev-type", std::nullopt},
        {"dev tun\ndev-type tap\n", "dev", Lists{{"tun"}}},
        {"dev tun\ndev-type tap\n", "dev-type", std::nullopt},
        {"dev-type\n", "dev-type", Lists{{}}},
        {"tls-auth ta.key\nkey-direction 1\n", "tls-auth", Lists{{"ta.key", "1"}}},
        {"tls-auth ta.key 0 x\nkey-direction 1\n", "tls-auth", Lists{{"ta.key", "0"}}},
        {"tls-auth ta.key 0\nkey-direction 1\n", "key-direction", std::nullopt},
        {"tls-auth ta.key\n", "tls-auth", Lists{{"ta.key"}}},
        {"tls-auth ta.key\nkey-direction\n", "key-direction", Lists{{}}},
        {"route 10.0.0.0/8\nroute 0.0.0.0/0\nroute 192.168.1.0 255.255.255.0\n", "route",
         Lists{{"10.0.0.0", "255.0.0.0"}, {"0.0.0.0", "0.0.0.0"}, {"192.168.1.0", "255.255.255.0"}}},
        {"route 10.0.0.0/24 255.255.0.0 vpn_gateway\nroute 10.0.0.0/24 vpn_gateway\nroute 10.1.0.0/+16\n", "route",
         Lists{{"10.0.0.0", "255.255.255.0", "vpn_gateway"}, {"10.0.0.0", "255.255.255.0"}, {"10.1.0.0", "255.255.0.0"}}},
        {"route 10.0.0.0/33\nroute 10.0.0.0/x\nroute 10.0.0.0/-1\nroute\n", "route",
         Lists{{"10.0.0.0/33"}, {"10.0.0.0/x"}, {"10.0.0.0/-1"}, {}}},
        {"proto tcp\nremote a\n", "remote", Lists{{"a", "1194", "tcp-client"}}},
        {"proto tcp\nremote a\n", "proto", std::nullopt},
        {"port 443\n", "port", std::nullopt},
        // A <connection> block takes the global proto and port as its defaults.
        {"proto tcp\n<connection>\nremote a\n</connection>\n", "proto", Lists{{"tcp"}}},
        {"rport 5000\n", "rport", Lists{{"5000"}}},
        {"verb 11\n", "verb", Lists{{"5"}}},
        {"verb 3\n", "verb", Lists{{"3"}}},
        {"verb x\n", "verb", Lists{{"x"}}},
        {"providers legacy default\n", "providers", std::nullopt},
        {"providers\n", "providers", std::nullopt},
        {"providers legacy pkcs11\n", "providers", Lists{{"legacy", "pkcs11"}}},
        {"script-security 2\nup /x\n", "script-security", std::nullopt},
        {"script-security 2\nroute-up /x\n", "script-security", Lists{{"2"}}},
        {"cryptoapicert SUBJ:x\n", "cryptoapicert", std::nullopt},
        {"auth-federate\n", "auth-federate", std::nullopt},
        {"log x\nlog-append y\nsyslog\nmanagement a b\ndh dh.pem\n", "log", std::nullopt},
    };
    for (const auto& c : cases) {
        auto configuration = parse(c.text);
        configuration->sanitize();
        EXPECT_EQ(configuration->getCommands(c.command), c.expected) << c.text;
    }
}

TEST(ConfigurationSanitize, WritesMetaCommands) {
    struct Case {
        std::string text;
        std::string metaCommand;
        std::optional<Lists> expected;
    };
    const std::vector<Case> cases = {
        {"dev tap\nifconfig 10.0.0.2 255.255.255.0\n", "dhcp", Lists{{"false"}}},
        {"dev tun\nifconfig 10.0.0.2 10.0.0.1\n", "dhcp", std::nullopt},
        {"dev tap\n", "dhcp", std::nullopt},
        {"cryptoapicert SUBJ:x\n", "system-identity", Lists{{"SUBJ:x"}}},
        {"management-external-cert macosx-keychain:Office\n", "system-identity", Lists{{"Office"}}},
        {"#tamberlyn system-identity Home\nmanagement-external-cert macosx-keychain:Office\n", "system-identity", Lists{{"Home"}}},
        {"#tamberlyn ipv6 automatic\n", "ipv6", Lists{{"true"}}},
        {"#tamberlyn ipv6 false\n", "ipv6", Lists{{"false"}}},
        {"auth-federate\n", "web-authentication-custom", Lists{{"aws"}}},
    };
    for (const auto& c : cases) {
        auto configuration = parse(c.text);
        configuration->sanitize();
        EXPECT_EQ(configuration->getMetaCommands(c.metaCommand), c.expected) << c.text;
    }
}

TEST(ConfigurationSanitize, KeepsBlocksAndIsIdempotent) {
    const std::string text =
        "client\ndev-type tap\nproto tcp\nport 443\nremote a\nremote 2001:db8::1 1194 udp6\nremote b 80\n"
        "tls-auth ta.key\nkey-direction 1\nroute 10.0.0.0/24 vpn_gateway\nroute 10.1.0.0/16\nifconfig 10.8.0.2 255.255.255.0\n"
        "script-security 2\nup /x\nverb 9\nproviders legacy\n#tamberlyn ipv6 automatic\nauth-federate\n"
        "management-external-cert macosx-keychain:Office\n<dh>\nDH\n</dh>\n<ca>\nCA\n</ca>\n";
    auto configuration = parse(text);
    configuration->sanitize();
    EXPECT_EQ(configuration->getMultilineCommand("dh"), "DH\n");
    EXPECT_EQ(configuration->getMultilineCommand("ca"), "CA\n");
    EXPECT_FALSE(configuration->existsCommand("dh"));
    EXPECT_EQ(configuration->getCommands("remote"), (Lists{{"a", "443", "tcp-client"}, {"2001:db8::1", "1194", "udp6"}, {"b", "80", "tcp-client"}}));

    const std::string once = configuration->generateRawConfigurationData();
    configuration->sanitize();
    EXPECT_EQ(configuration->generateRawConfigurationData(), once);
}
