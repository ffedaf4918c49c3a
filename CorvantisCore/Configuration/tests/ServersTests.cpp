#include <gtest/gtest.h>

#include <string>

#include "CorvantisCore/Configuration/OpenVPNConfiguration.hpp"

using corvantis::OpenVPNConfiguration;
using Server = OpenVPNConfiguration::RemoteServer;
using Servers = std::vector<Server>;
using Lists = std::vector<corvantis::VPNConfiguration::ParameterList>;

namespace {

std::shared_ptr<OpenVPNConfiguration> parse(const std::string& text) { return OpenVPNConfiguration::fromString(text, std::nullopt); }

} // namespace

TEST(ConfigurationServers, RemoteLinesWithDefaults) {
    struct Case {
        std::string text;
        std::optional<Servers> expected;
    };
    const std::vector<Case> cases = {
        {"", std::nullopt},
        {"remote\n", std::nullopt},
        {"remote a\n", Servers{{"a", 1194, "udp"}}},
        {"proto tcp\nremote a\n", Servers{{"a", 1194, "tcp-client"}}},
        {"port 443\nremote a\n", Servers{{"a", 443, "udp"}}},
        {"rport 5000\nremote a\n", Servers{{"a", 5000, "udp"}}},
        {"port 0\nrport 5000\nremote a\n", Servers{{"a", 1194, "udp"}}},
        {"port x\nrport 5000\nremote a\n", Servers{{"a", 5000, "udp"}}},
        {"remote a 80 TCP\n", Servers{{"a", 80, "udp"}}},
        {"remote a x tcp6\n", Servers{{"a", 1194, "tcp6-client"}}},
        {"remote a +443\nremote b -1\nremote c 70000\nremote d \"\" tcp4 extra\n",
         Servers{{"a", 443, "udp"}, {"b", 1194, "udp"}, {"c", 70000, "udp"}, {"d", 1194, "tcp4-client"}}},
        {"proto icmp\nremote a\n", Servers{{"a", 1194, "udp"}}},
        {"remote\nremote Host.Example 1 udp6\n", Servers{{"Host.Example", 1, "udp6"}}},
    };
    for (const auto& c : cases) {
        auto configuration = parse(c.text);
        EXPECT_EQ(configuration->servers(), c.expected) << c.text;
        EXPECT_EQ(configuration->server(), c.expected ? std::optional<Server>(c.expected->front()) : std::nullopt) << c.text;
    }
}

TEST(ConfigurationServers, WritingServersReplacesRemoteLines) {
    auto configuration = parse("remote x\nremote-random\nremote y 1\nproto tcp\npersist-remote-ip\n");
    configuration->setServers(Servers{{"a", 443, "tcp-client"}});
    EXPECT_EQ(configuration->getCommands("remote"), (Lists{{"a", "443", "tcp-client"}}));
    // The options about how remotes are used stay.
    EXPECT_TRUE(configuration->existsCommand("remote-random"));
    EXPECT_TRUE(configuration->existsCommand("persist-remote-ip"));
    EXPECT_NE(configuration->generateRawConfigurationData().find("remote a 443 tcp-client\n"), std::string::npos);
    configuration->setServers(Servers{});
    EXPECT_FALSE(configuration->existsCommand("remote"));
    EXPECT_EQ(configuration->servers(), std::nullopt);
}

TEST(ConfigurationServers, ServerListText) {
    struct Case {
        std::string text;
        std::string defaultProtocol;
        std::int64_t defaultPort;
        Servers expected;
    };
    const std::vector<Case> cases = {
        {"vpn1:443:tcp", "udp", 1194, {{"vpn1", 443, "tcp-client"}}},
        {"10.0.0.1", "udp", 1194, {{"10.0.0.1", 1194, "udp"}}},
        {"[2001:db8::1]:8443", "udp", 1194, {{"2001:db8::1", 8443, "udp"}}},
        {"[2001:db8::1]:8443:udp6", "udp", 1194, {{"2001:db8::1", 8443, "udp6"}}},
        {"2001:db8::1", "udp", 1194, {{"2001:db8::1", 1194, "udp"}}},
        {"[2001:db8::1]", "udp", 1194, {{"2001:db8::1", 1194, "udp"}}},
        {"2001:db8::1:443", "udp", 1194, {{"2001:db8::1:443", 1194, "udp"}}},
        {"host:0 other: x:abc", "udp", 1194, {{"host", 1194, "udp"}, {"other", 1194, "udp"}, {"x:abc", 1194, "udp"}}},
        {"x:y:80", "udp", 1194, {{"x:y", 80, "udp"}}},
        {"a:b:80", "udp", 1194, {{"a:b:80", 1194, "udp"}}},
        {"beef:80", "udp", 1194, {{"beef:80", 1194, "udp"}}},
        {"GatewayA", "udp", 1194, {{"gatewaya", 1194, "udp"}}},
        {"a,,b\tc d", "udp", 1194, {{"a", 1194, "udp"}, {"b", 1194, "udp"}, {"c", 1194, "udp"}, {"d", 1194, "udp"}}},
        {"a\nb", "udp", 1194, {{"a\nb", 1194, "udp"}}},
        {"x:80\n", "udp", 1194, {{"x", 80, "udp"}}},
        {"[::1]:80\r\n", "udp", 1194, {{"::1", 80, "udp"}}},
        {"x\n:80", "udp", 1194, {{"x\n:80", 1194, "udp"}}},
        {"a b:tcp", "tcp", 1194, {{"a", 1194, "tcp"}, {"b", 1194, "tcp-client"}}},
        {"a", "icmp", 1194, {{"a", 1194, "udp"}}},
        {"a h:99999999999999999999", "udp", 0, {{"a", 1194, "udp"}, {"h", 1194, "udp"}}},
        {"a", "udp4", 5000, {{"a", 5000, "udp4"}}},
        {"HOST:TCP6", "udp", 1194, {{"host", 1194, "tcp6-client"}}},
    };
    for (const auto& c : cases) {
        auto configuration = parse("remote old\n");
        configuration->setServers(c.text, c.defaultProtocol, c.defaultPort);
        Lists expectedLines;
        for (const auto& server : c.expected) expectedLines.push_back({server.address, std::to_string(server.port), server.proto});
        EXPECT_EQ(configuration->getCommands("remote"), expectedLines) << c.text;
    }

    for (const std::string blank : {"", "  \t ", ",,"}) {
        auto configuration = parse("remote old\n");
        configuration->setServers(blank, "udp", 1194);
        EXPECT_FALSE(configuration->existsCommand("remote")) << blank;
    }
}

TEST(ConfigurationServers, TextFormRoundTrips) {
    auto configuration = parse("remote srv\nremote host 443 tcp-client\nremote 2001:db8::1 1194 udp6\nremote 10.0.0.1 53 tcp4\n");
    const auto text = configuration->serversAsString();
    ASSERT_TRUE(text);
    EXPECT_EQ(text->string, "srv, host:443:tcp, [2001:db8::1]:1194:udp6, 10.0.0.1:53:tcp4");
    EXPECT_EQ(text->defaultPort, 1194);
    EXPECT_EQ(text->defaultProtocol, "udp");
    const auto before = configuration->servers();

    configuration->setServers(text->string, text->defaultProtocol, text->defaultPort);
    EXPECT_EQ(configuration->servers(), before);

    auto tcpFirst = parse("remote Host 8443 tcp\nremote ::1 1 udp\n");
    const auto tcpText = tcpFirst->serversAsString();
    ASSERT_TRUE(tcpText);
    EXPECT_EQ(tcpText->defaultProtocol, "tcp-client");
    tcpFirst->setServers(tcpText->string, tcpText->defaultProtocol, tcpText->defaultPort);
    EXPECT_EQ(tcpFirst->servers(), (Servers{{"host", 8443, "tcp-client"}, {"::1", 1, "udp"}}));

    EXPECT_EQ(parse("proto udp\n")->serversAsString().has_value(), false);
}
