#include <gtest/gtest.h>

#include <string>

#include "CorvantisCore/Configuration/OpenVPNConfiguration.hpp"

using corvantis::IPAddress;
using corvantis::OpenVPNConfiguration;
using corvantis::VPNConfiguration;
using Lists = std::vector<VPNConfiguration::ParameterList>;
using Strings = std::vector<std::string>;

namespace {

std::shared_ptr<OpenVPNConfiguration> parse(const std::string& text) { return OpenVPNConfiguration::fromString(text, std::nullopt); }

Strings texts(const std::vector<IPAddress>& addresses) {
    Strings result;
    for (const auto& address : addresses) result.push_back(address.addressWithScope());
    return result;
}

IPAddress address(const std::string& text) { return *IPAddress::fromString(text); }

} // namespace

TEST(ConfigurationNameService, EmptyConfiguration) {
    OpenVPNConfiguration c;
    EXPECT_TRUE(c.dnsServers().empty());
    EXPECT_TRUE(c.dnsDomains().empty());
    EXPECT_EQ(c.dnsMode(), "automatic");
    EXPECT_TRUE(c.winsServers().empty());
}

TEST(ConfigurationNameService, ReadingDnsServers) {
    struct Case {
        std::string text;
        Strings expected;
    };
    const std::vector<Case> cases = {
        // Meta commands first, then dns servers by priority, then dhcp-option; first place wins.
        {"dhcp-option DNS 10.0.0.9\ndns server 1 address 10.0.0.1\ndns server -5 address 10.0.0.5 10.0.0.6\n#tamberlyn dnsserver 10.0.0.9\n",
         {"10.0.0.9", "10.0.0.5", "10.0.0.6", "10.0.0.1"}},
        {"dns server 128 address 1.1.1.1\ndns server -129 address 1.1.1.2\ndns server x address 1.1.1.3\n"
         "dns server 127 address 1.1.1.4\ndns server -128 address 1.1.1.5\ndns server +3 address 1.1.1.6\n",
         {"1.1.1.5", "1.1.1.6", "1.1.1.4"}},
        // Ports are dropped; brackets hold an IPv6 address; text that is no address is skipped.
        {"dns server 0 address [2001:db8::53]:5353 10.0.0.1:53 nonsense 2001:db8::54\n", {"2001:db8::53", "10.0.0.1", "2001:db8::54"}},
        // Either family under either keyword; keywords are case-sensitive; short entries are not read.
        {"dhcp-option DNS6 10.0.0.1\ndhcp-option DNS 2001:db8::1\ndhcp-option dns 10.0.0.2\ndhcp-option DNS\ndns server 0 address\n"
         "dns server 0 Address 10.0.0.3\n",
         {"10.0.0.1", "2001:db8::1"}},
        // Scopes are part of the address: the same link-local address on two interfaces is two addresses.
        {"#tamberlyn dnsserver fe80::1%lo\n#tamberlyn dnsserver fe80::1%lo\ndhcp-option DNS fe80::1\n", {"fe80::1%lo", "fe80::1"}},
        {"#tamberlyn dnsserver bad\n#tamberlyn dnsserver\n#tamberlyn dnsserver 10.0.0.1 extra\n", {"10.0.0.1"}},
    };
    for (const auto& c : cases) EXPECT_EQ(texts(parse(c.text)->dnsServers()), c.expected) << c.text;
}

TEST(ConfigurationNameService, WritingDnsServers) {
    auto c = parse("#tamberlyn dnsserver 10.0.0.1\ndhcp-option DNS 10.0.0.2\ndhcp-option dns 10.0.0.3\ndhcp-option dns6 ::1\n"
                   "dhcp-option DOMAIN corp\ndhcp-option WINS 10.0.0.4\ndns Server 0 address 10.0.0.5\n"
                   "dns server 1 resolve-domains corp.example\ndns search-domains s.example\n");
    const auto read = c->dnsServers();
    c->setDnsServers(read);
    // "Server" in capitals is not read, but it is removed.
    EXPECT_EQ(c->getMetaCommands("dnsserver"), (Lists{{"10.0.0.1"}, {"10.0.0.2"}}));
    EXPECT_EQ(c->getCommands("dhcp-option"), (Lists{{"DOMAIN", "corp"}, {"WINS", "10.0.0.4"}}));
    // The servers' other sub-options go too, so the domains change.
    EXPECT_EQ(c->getCommands("dns"), (Lists{{"search-domains", "s.example"}}));
    EXPECT_EQ(c->dnsDomains(), (Strings{"s.example", "corp"}));

    // Written in full, duplicates included, without scope.
    c->setDnsServers({address("fe80::1%lo"), address("10.0.0.1"), address("10.0.0.1")});
    EXPECT_EQ(c->getMetaCommands("dnsserver"), (Lists{{"fe80::1"}, {"10.0.0.1"}, {"10.0.0.1"}}));
    c->setDnsServers({});
    EXPECT_FALSE(c->existsMetaCommand("dnsserver"));
}

TEST(ConfigurationNameService, DnsDomains) {
    struct Case {
        std::string text;
        Strings expected;
    };
    const std::vector<Case> cases = {
        {"#tamberlyn dnsdomain Corp.Example\n", {"corp.example"}},
        {"#tamberlyn dnsdomain \"a b\"\n#tamberlyn dnsdomain bad-\n#tamberlyn dnsdomain -bad\n#tamberlyn dnsdomain \"\"\n", {}},
        {"#tamberlyn dnsdomain bücher.example\n", {"xn--bcher-kva.example"}},
        {"#tamberlyn dnsdomain 10.0.0.1\n", {"10.0.0.1"}},
        // Every source in order, each domain once.
        {"dhcp-option DOMAIN d1\ndhcp-option ADAPTER_DOMAIN_SUFFIX d2\ndhcp-option DOMAIN-SEARCH d3\ndns server 5 resolve-domains r5a r5b\n"
         "dns server -1 resolve-domains r-1\ndns search-domains s1 S2 d1\n#tamberlyn dnsdomain m1\ndns server 200 resolve-domains big\n"
         "dns server 0 exclude-domains x\ndhcp-option domain lower\n",
         {"m1", "s1", "s2", "d1", "r-1", "r5a", "r5b", "d2", "d3"}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.text)->dnsDomains(), c.expected) << c.text;

    auto c = parse("#tamberlyn dnsdomain old\ndhcp-option domain d\ndhcp-option DNS 10.0.0.1\ndns Search-Domains s\n"
                   "dns server 0 resolve-domains r\ndns server 0 exclude-domains x\ndns server 0 Resolve-Domains kept\n"
                   "dns server 0 address 10.0.0.2\n");
    c->setDnsDomains({"New.Example", "bad-"});
    EXPECT_EQ(c->getMetaCommands("dnsdomain"), (Lists{{"New.Example"}, {"bad-"}}));
    EXPECT_EQ(c->getCommands("dhcp-option"), (Lists{{"DNS", "10.0.0.1"}}));
    EXPECT_EQ(c->getCommands("dns"), (Lists{{"server", "0", "Resolve-Domains", "kept"}, {"server", "0", "address", "10.0.0.2"}}));
    EXPECT_EQ(c->dnsDomains(), (Strings{"new.example"}));
}

TEST(ConfigurationNameService, DnsMode) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"#tamberlyn dns FULL\n", "full"},
        {"#tamberlyn dns off\ndhcp-option DNSMODE split\n", "off"},
        {"#tamberlyn dns automatic\ndhcp-option DNSMODE Split\n", "split"},
        {"#tamberlyn dns other\ndhcp-option DNSMODE full\ndhcp-option DNSMODE off\ndhcp-option DNSMODE split\ndhcp-option DNSMODE x\n", "split"},
        {"dhcp-option DNSMODE off\n", "automatic"},
        {"dhcp-option dnsmode full\n", "automatic"},
        {"#tamberlyn dns\n", "automatic"},
        {"#tamberlyn dns split\n#tamberlyn dns nonsense\n", "automatic"},
    };
    for (const auto& [text, mode] : cases) EXPECT_EQ(parse(text)->dnsMode(), mode) << text;

    auto c = parse("#tamberlyn dns off\ndhcp-option dnsmode full\ndhcp-option DNS 10.0.0.1\n");
    c->setDnsMode("SPLIT");
    EXPECT_EQ(c->getMetaCommands("dns"), (Lists{{"SPLIT"}}));
    EXPECT_EQ(c->getCommands("dhcp-option"), (Lists{{"DNS", "10.0.0.1"}}));
    EXPECT_EQ(c->dnsMode(), "split");
    c->addCommand("dhcp-option", {"DNSMODE", "full"});
    c->setDnsMode(std::nullopt);
    EXPECT_FALSE(c->existsMetaCommand("dns"));
    EXPECT_EQ(c->dnsMode(), "automatic");
}

TEST(ConfigurationNameService, WinsServers) {
    auto c = parse("dhcp-option WINS 10.0.0.4\ndhcp-option WINS 10.0.0.53\ndhcp-option WINS 10.0.0.4\ndhcp-option wins 10.0.0.7\n"
                   "dhcp-option WINS bad\ndhcp-option DNS 10.0.0.53\n");
    EXPECT_EQ(texts(c->winsServers()), (Strings{"10.0.0.4", "10.0.0.4"}));

    c->setWinsServers({address("10.1.1.1"), address("fe80::2%lo")});
    EXPECT_EQ(c->getCommands("dhcp-option"), (Lists{{"DNS", "10.0.0.53"}, {"WINS", "10.1.1.1"}, {"WINS", "fe80::2"}}));
    EXPECT_EQ(texts(c->winsServers()), (Strings{"10.1.1.1", "fe80::2"}));
}
