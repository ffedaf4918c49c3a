#include <gtest/gtest.h>

#include <string>

#include "CorvantisCore/Configuration/OpenVPNConfiguration.hpp"

using corvantis::OpenVPNConfiguration;
using corvantis::VPNConfiguration;
using platform::PropertyList;
using Proxies = PropertyList::Dictionary;
using Values = PropertyList::Array;

TEST(ConfigurationProxies, MetaCommandsAndPushedOptions) {
    struct Case {
        std::string text;
        Proxies expected;
    };
    const std::vector<Case> cases = {
        {"remote a\n", {}},
        {"dhcp-option PROXY_HTTP proxy.example:3128\n", {{"proxy-http", Values{"proxy.example", 3128}}}},
        {"dhcp-option PROXY_HTTP proxy.example 3128\n", {{"proxy-http", Values{"proxy.example", 8080}}}},
        {"dhcp-option SOCKSPROXY socks.example\ndhcp-option HTTPSPROXY s:0\n",
         {{"proxy-socks", Values{"socks.example", 1080}}, {"proxy-https", Values{"s", 8080}}}},
        {"dhcp-option SOCKSPROXY s:-1\n", {{"proxy-socks", Values{"s", 1080}}}},
        {"dhcp-option PROXY_HTTPS s:99999\n", {{"proxy-https", Values{"s", 99999}}}},
        // Adjacent separators leave an empty piece: the port is then missing.
        {"dhcp-option HTTPPROXY \"h: 81\"\n", {{"proxy-http", Values{"h", 8080}}}},
        {"dhcp-option HTTPPROXY :81\n", {{"proxy-http", Values{"", 81}}}},
        // The first entry of a kind wins; HTTPPROXY and PROXY_HTTP are one kind.
        {"dhcp-option WPAD http://a/wpad.dat\ndhcp-option PROXY_AUTO_CONFIG_URL http://b/p.pac\ndhcp-option HTTPPROXY h1:1\n"
         "dhcp-option PROXY_HTTP h2:2\n",
         {{"proxy-automatic", Values{"http://a/wpad.dat"}}, {"proxy-http", Values{"h1", 1}}}},
        {"dhcp-option proxy_http h:1\ndhcp-option PROXY_HTTP\n", {}},
        // A meta command wins over pushed options of its kind.
        {"#tamberlyn proxy-http meta.example 3128\ndhcp-option HTTPPROXY pushed:1\n", {{"proxy-http", Values{"meta.example", 3128}}}},
        {"#tamberlyn proxy-https h x\n", {{"proxy-https", Values{"h", "x"}}}},
        {"#tamberlyn proxy-socks h 70000 extra\n", {{"proxy-socks", Values{"h", 70000, "extra"}}}},
        {"#tamberlyn proxy-socks h +5\n#tamberlyn proxy-http h\n", {{"proxy-socks", Values{"h", 5}}, {"proxy-http", Values{"h"}}}},
        {"#tamberlyn proxy-automatic http://pac 8080\n", {{"proxy-automatic", Values{"http://pac", "8080"}}}},
        {"#tamberlyn proxy-http\ndhcp-option PROXY_HTTP h:2\n", {{"proxy-http", Values{"h", 2}}}},
    };
    for (const auto& c : cases) EXPECT_EQ(OpenVPNConfiguration::fromString(c.text, std::nullopt)->proxyServers(), c.expected) << c.text;

    // The base class reads the meta commands only.
    auto base = VPNConfiguration::fromString("#tamberlyn proxy-http h 1\ndhcp-option PROXY_HTTPS s:2\n", std::nullopt);
    EXPECT_EQ(base->proxyServers(), (Proxies{{"proxy-http", Values{"h", 1}}}));
}
