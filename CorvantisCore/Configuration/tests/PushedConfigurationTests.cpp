#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "CorvantisCore/Configuration/OpenVPNConfiguration.hpp"

using corvantis::OpenVPNConfiguration;
using corvantis::VPNConfiguration;
using Lists = std::vector<VPNConfiguration::ParameterList>;
using Traffic = OpenVPNConfiguration::AllTraffic;
using platform::PropertyList;

namespace {

std::shared_ptr<OpenVPNConfiguration> parse(const std::string& text) { return OpenVPNConfiguration::fromString(text, std::nullopt); }

// A PUSH_REPLY message as OpenVPN sends it: options separated by commas.
std::shared_ptr<OpenVPNConfiguration> pushedOptions(const std::string& reply) {
    std::string lines;
    std::istringstream in(reply);
    std::string option;
    std::getline(in, option, ',');
    EXPECT_EQ(option, "PUSH_REPLY");
    while (std::getline(in, option, ',')) lines += option + "\n";
    return parse(lines);
}

std::string fixture(const std::string& name) {
    std::ifstream file(std::string(TAMBERLYN_TEST_DIR) + "/fixtures/" + name);
    std::string line;
    std::getline(file, line);
    return line;
}

} // namespace

TEST(ConfigurationTunnelCoverage, AllTraffic) {
    const std::vector<std::pair<std::string, Traffic>> cases = {
        {"", {false, false}},
        {"redirect-gateway def1\n", {true, false}},
        {"redirect-gateway ipv6 !ipv4\n", {false, true}},
        {"redirect-gateway\n", {true, false}},
        {"redirect-gateway !ipv4\nredirect-gateway IPV6\n", {true, false}},
        {"route 0.0.0.0 0.0.0.0 net_gateway\n", {false, false}},
        {"route 0.0.0.0 0.0.0.0 remote_host\nroute 0.0.0.0 0.0.0.0\n", {true, false}},
        {"route 0.0.0.0 0.0.0.0 10.8.0.1\n", {true, false}},
        {"route 0.0.0.0\n", {false, false}},
        {"route 128.0.0.0 128.0.0.0\nroute 10.0.0.0 255.0.0.0\nroute 0.0.0.0 128.0.0.0 net_gateway\n", {true, false}},
        {"route 128.0.0.0 128.0.0.0\n", {false, false}},
        {"route 0.0.0.0 128.0.0.0\nroute 0.0.0.0 128.0.0.0\n", {false, false}},
        {"route vpn.example 0.0.0.0\nroute\n", {false, false}},
        {"route-ipv6 ::/0\n", {false, true}},
        {"route-ipv6 ::/0 net_gateway\n", {false, false}},
        {"route-ipv6 2000::/3\n", {false, true}},
        {"route-ipv6 2000::/4 net_gateway\n", {false, true}},
        {"route-ipv6 3000::/4\nroute-ipv6 2000::/16\nroute-ipv6 2000::\nroute-ipv6 bad\n", {false, false}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse(text)->allTraffic(), expected) << text;
}

TEST(ConfigurationPushedOptions, ClientRulesDecide) {
    struct Case {
        std::string configuration;
        std::string command;
        VPNConfiguration::ParameterList parameters;
        bool merged;
    };
    const std::vector<Case> cases = {
        {"remote a\n", "route", {"10.0.0.0", "255.0.0.0"}, false},
        {"pull\n", "route", {"10.0.0.0", "255.0.0.0"}, true},
        {"client\n", "ifconfig", {"10.8.0.2", "255.255.255.0"}, true},
        {"client\n", "ping", {"10"}, false},
        {"client\n", "up", {"/bin/sh"}, false},
        {"client\n#tamberlyn usepeerdns false\n", "dhcp-option", {"DNS", "10.0.0.1"}, false},
        {"client\n#tamberlyn usepeerdns false\n", "dns", {"server", "0", "address", "10.0.0.1"}, false},
        {"client\n#tamberlyn usepeerdns false\n", "route", {"10.0.0.0"}, true},
        {"client\n#tamberlyn usepeerdns FALSE\n", "dhcp-option", {"DNS", "10.0.0.1"}, true},
        {"client\n#tamberlyn usepeerdns\n", "dhcp-option", {"DNS", "10.0.0.1"}, true},
        {"client\nroute-nopull\n", "route", {"10.0.0.0"}, false},
        {"client\nroute-nopull\n", "redirect-gateway", {"def1"}, false},
        {"client\nroute-nopull\n", "dhcp-option", {"DNS", "10.0.0.1"}, false},
        {"client\nroute-nopull\n", "block-outside-dns", {}, false},
        {"client\nroute-nopull\n", "ifconfig", {"10.8.0.2", "255.255.255.0"}, true},
        {"client\nroute-nopull\n", "ifconfig-ipv6", {"fd00::2/64", "fd00::1"}, true},
        // Filters match the line's leading characters.
        {"client\npull-filter ignore \"dhcp-option DNS\"\n", "dhcp-option", {"DNS6", "fd00::53"}, false},
        {"client\npull-filter ignore \"dhcp-option DNS \"\n", "dhcp-option", {"DNS6", "fd00::53"}, true},
        {"client\npull-filter reject route\n", "route-ipv6", {"::/0"}, false},
        {"client\npull-filter ignore Route\n", "route", {"10.0.0.0"}, true},
        {"client\npull-filter accept \"route 10.\"\npull-filter ignore route\n", "route", {"10.1.0.0", "255.255.0.0"}, true},
        {"client\npull-filter accept \"route 10.\"\npull-filter ignore route\n", "route", {"172.16.0.0", "255.240.0.0"}, false},
        {"client\npull-filter ignore route\npull-filter accept \"route 10.\"\n", "route", {"10.1.0.0", "255.255.0.0"}, false},
        {"client\npull-filter other route\npull-filter ignore\npull-filter reject route\n", "route", {"10.0.0.0"}, false},
        {"client\npull-filter other route\n", "route", {"10.0.0.0"}, true},
        // The line is matched in its quoted form.
        {"client\npull-filter ignore \"dhcp-option DOMAIN \\\"a b\"\n", "dhcp-option", {"DOMAIN", "a b"}, false},
        {"client\npull-filter ignore \"dhcp-option DOMAIN a b\"\n", "dhcp-option", {"DOMAIN", "a b"}, true},
    };
    for (const auto& c : cases) {
        auto configuration = parse(c.configuration);
        configuration->addCommand(c.command, {"existing"});
        configuration->addPushedCommand(c.command, c.parameters);
        Lists expected{{"existing"}};
        if (c.merged) expected.push_back(c.parameters);
        EXPECT_EQ(configuration->getCommands(c.command), expected) << c.configuration << c.command;
    }

    // Values of any kind are stored as text; names outside the tables need unknown names allowed.
    auto configuration = parse("pull\n");
    configuration->addPushedCommand("route-delay", {5, true});
    EXPECT_EQ(configuration->getCommands("route-delay"), (Lists{{"5", "true"}}));
    configuration->allowUnknownCommands = false;
    configuration->addPushedCommand("block-outside-dns", {});
    configuration->addPushedCommand("route", {"10.0.0.0"});
    EXPECT_FALSE(configuration->existsCommand("block-outside-dns"));
    EXPECT_EQ(configuration->getCommands("route"), (Lists{{"10.0.0.0"}}));
}

TEST(ConfigurationPushedOptions, MergesInTheOrderOfThePushableCommands) {
    auto pushed = parse("ifconfig 10.8.0.2 255.255.255.0\nping 10\nroute 10.1.0.0 255.255.0.0\ndhcp-option DNS 10.0.0.1\nroute 10.2.0.0 255.255.0.0\n"
                        "#tamberlyn dnsserver 10.9.9.9\n<ca>\nX\n</ca>\n");
    auto configuration = parse("client\npull-filter reject \"route 10.2.\"\n");
    configuration->addPushedConfiguration(*pushed);
    EXPECT_EQ(configuration->getCommands("route"), (Lists{{"10.1.0.0", "255.255.0.0"}}));
    EXPECT_EQ(configuration->getCommands("dhcp-option"), (Lists{{"DNS", "10.0.0.1"}}));
    EXPECT_FALSE(configuration->existsCommand("ping"));
    EXPECT_FALSE(configuration->existsMetaCommand("dnsserver"));
    EXPECT_FALSE(configuration->existsMultilineCommand("ca"));
    const std::string written = configuration->generateRawConfigurationData();
    EXPECT_LT(written.find("route 10.1.0.0"), written.find("dhcp-option DNS"));
}

TEST(ConfigurationPushedOptions, ServerPushReplyMergesIntoTheSettings) {
    const std::string reply = fixture("push-reply.txt");
    ASSERT_FALSE(reply.empty());
    auto pushed = pushedOptions(reply);

    auto stored = parse("client\ndev tun\nremote vpn.example 1194 udp\n#tamberlyn dnsserver 10.8.0.53\n#tamberlyn dns split\n"
                        "pull-filter ignore \"dhcp-option DOMAIN\"\n");
    auto connection = OpenVPNConfiguration::fromCopy(*stored);
    connection->addPushedConfiguration(*pushed);

    EXPECT_EQ(connection->allTraffic(), (Traffic{true, true}));
    std::vector<std::string> servers;
    for (const auto& address : connection->dnsServers()) servers.push_back(address.description());
    EXPECT_EQ(servers, (std::vector<std::string>{"10.8.0.53", "10.8.0.1", "fd00:8::53"}));
    EXPECT_EQ(connection->dnsDomains(), (std::vector<std::string>{"lab.example"}));
    EXPECT_EQ(connection->dnsMode(), "split");
    ASSERT_EQ(connection->winsServers().size(), 1u);
    EXPECT_EQ(connection->winsServers()[0].description(), "10.8.0.54");
    EXPECT_EQ(connection->proxyServers(), (PropertyList::Dictionary{{"proxy-http", PropertyList::Array{"proxy.corp.example", 3128}}}));
    EXPECT_EQ(connection->getCommands("route"), (Lists{{"10.20.0.0", "255.255.0.0"}, {"192.168.50.0", "255.255.255.0", "net_gateway"}}));
    EXPECT_EQ(connection->getCommands("ifconfig"), (Lists{{"10.8.0.2", "255.255.255.0"}}));
    EXPECT_TRUE(connection->existsCommand("block-outside-dns"));
    for (const auto* notPushable : {"ping", "ping-restart", "cipher", "peer-id", "topology", "tun-mtu", "protocol-flags"})
        EXPECT_FALSE(connection->existsCommand(notPushable)) << notPushable;

    // The stored configuration is untouched.
    EXPECT_EQ(stored->allTraffic(), (Traffic{false, false}));
    EXPECT_FALSE(stored->existsCommand("dhcp-option"));
}
