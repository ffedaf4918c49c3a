#include "CorvantisCore/IP/IPHost.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using corvantis::IPAddress;
using corvantis::IPHost;
using Error = IPHost::ResolutionError;

TEST(IPHost, NormalisesText) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"Example.COM", "example.com"},
      {"b\u00fccher.example", "xn--bcher-kva.example"},
      {"B\u00dcCHER.Example", "xn--bcher-kva.example"},
      {"a..b.", "a.b"},
      {"_service.example", "_service.example"},
      {"a-.example", "a-.example"},
      {"a.-b.example", "a.-b.example"},
      {"10.0.0.1", "10.0.0.1"},
      {"7f000001", "127.0.0.1"},
      {"fe80::1%lo", "fe80::1"},
      {"2001:DB8::1", "2001:db8::1"},
      {"", std::nullopt},
      {".", std::nullopt},
      {"-vpn.example", std::nullopt},
      {"vpn.example-", std::nullopt},
      {"vpn example", std::nullopt},
      // Host texts reach resolver configuration: no line breaks, tabs or other controls.
      {"vpn.example\nnameserver 6.6.6.6", std::nullopt},
      {"vpn\t.example", std::nullopt},
      {"vpn.example\r", std::nullopt},
      {"vpn\x7f.example", std::nullopt},
      {"vpn\u00a0example", std::nullopt},
      {"vpn\u2028example", std::nullopt},
      {"\xc3(", std::nullopt},  // malformed UTF-8
  };
  for (const auto& [text, expected] : cases) {
    auto host = IPHost::make(text);
    ASSERT_EQ(host.has_value(), expected.has_value()) << text;
    if (host) {
      EXPECT_EQ(host->safeDomain(), *expected) << text;
    }
  }
  EXPECT_EQ(*IPHost::make("Example.com"), *IPHost::make("example.com"));
  EXPECT_FALSE(*IPHost::make("example.com") == *IPHost::make("example.org"));
  EXPECT_EQ(IPHost::make("b\u00fccher.example")->friendlyDomain(), "b\u00fccher.example");
  EXPECT_EQ(IPHost::make("plain.example")->friendlyDomain(), "plain.example");
}

TEST(IPHost, LiteralHostsResolveWithoutLookup) {
  auto host = *IPHost::make("10.0.0.1");
  const std::vector<IPAddress> expected{*IPAddress::fromString("10.0.0.1")};
  EXPECT_EQ(host.resolve(), expected);
  EXPECT_EQ(host.resolve({IPAddress::Family::IPv4, true}), expected);
  EXPECT_EQ(host.resolve({IPAddress::Family::IPv4, true}, platform::CancellationToken()), expected);
  try {
    host.resolve({IPAddress::Family::IPv6, false});
    ADD_FAILURE() << "an IPv4 literal has no IPv6 address";
  } catch (const Error& error) {
    EXPECT_EQ(error, Error::noResults());
    EXPECT_EQ(error.description(), "no results");
  }
  EXPECT_FALSE(host.ipv6Addresses());
  EXPECT_FALSE(host.ipv6Address());
  EXPECT_EQ(host.ipv4Address(), IPAddress::fromString("10.0.0.1"));
  EXPECT_EQ(host.randomIPAddress(), IPAddress::fromString("10.0.0.1"));

  auto scoped = *IPHost::make("fe80::1%lo");
  EXPECT_EQ(scoped.ipAddress()->linkLocalInterfaceName(), "lo") << "the literal keeps its scope";
}

TEST(IPHost, ResolvesLocalNamesOnceEach) {
  // localhost comes from the hosts file; the resolver gives one record per socket type.
  auto host = *IPHost::make("localhost");
  auto addresses = host.resolve();
  ASSERT_FALSE(addresses.empty());
  for (std::size_t i = 0; i < addresses.size(); ++i)
    for (std::size_t j = i + 1; j < addresses.size(); ++j) EXPECT_NE(addresses[i], addresses[j]);
  EXPECT_TRUE(std::all_of(addresses.begin(), addresses.end(), [](const IPAddress& a) { return a.isLocalhost(); }));
  EXPECT_EQ(host.ipAddress(), addresses.front());
  auto v4 = host.ipv4Addresses();
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->front(), *IPAddress::fromString("127.0.0.1"));
  EXPECT_EQ(host.resolve(IPHost::ResolutionOptions{}, platform::CancellationToken()), addresses);
}

TEST(IPHost, AsyncResolutionHonoursACancelledToken) {
  platform::CancellationToken token;
  token.cancel();
  EXPECT_THROW(IPHost::make("localhost")->resolve({}, token), corvantis::CancellationError);
  EXPECT_THROW(IPHost::make("10.0.0.1")->resolve({}, token), corvantis::CancellationError);
}

TEST(IPHost, ResolutionErrors) {
  EXPECT_EQ(Error::failed(-2, "Name or service not known"), Error::failed(-2, "Name or service not known"));
  EXPECT_FALSE(Error::failed(-2, "x") == Error::failed(-3, "x"));
  EXPECT_FALSE(Error::failed(-2, "x") == Error::failed(-2, "y"));
  EXPECT_FALSE(Error::cancelled() == Error::noResults());
  EXPECT_EQ(Error::cancelled().description(), "resolution cancelled");
  EXPECT_STREQ(Error::failed(-2, "boom").what(), "boom");
  EXPECT_TRUE(IPHost::ResolutionOptions{} == (IPHost::ResolutionOptions{std::nullopt, false}));
  EXPECT_FALSE(IPHost::ResolutionOptions{} == (IPHost::ResolutionOptions{IPAddress::Family::IPv4, false}));
}

TEST(IPHost, ParsesNameWithPort) {
  struct Case {
    const char* text;
    std::optional<std::string> host;
    std::optional<int> port;
  };
  const Case cases[] = {
      {"vpn.example:1194", "vpn.example", 1194},
      {"vpn.example", "vpn.example", std::nullopt},
      {"vpn.example:70000", "vpn.example", std::nullopt},
      {"vpn.example:abc", "vpn.example", std::nullopt},
      {"vpn.example:", "vpn.example", std::nullopt},
      {"vpn.example:+80", "vpn.example", 80},
      {"vpn.example:-1", "vpn.example", std::nullopt},
      {"[2001:db8::1]:443", "2001:db8::1", 443},
      {"2001:db8::1", "2001:db8::1", std::nullopt},
      {"10.0.0.1:53", "10.0.0.1", 53},
      {"bad host:80", std::nullopt, std::nullopt},
      {":80", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = IPHost::parse(c.text);
    ASSERT_EQ(parsed.has_value(), c.host.has_value()) << c.text;
    if (parsed) {
      EXPECT_EQ(parsed->host.safeDomain(), *c.host) << c.text;
      EXPECT_EQ(parsed->port, c.port) << c.text;
    }
  }
  auto scoped = IPHost::parse("[fe80::1%lo]:22");
  ASSERT_TRUE(scoped);
  EXPECT_EQ(scoped->host.ipAddress()->linkLocalInterfaceName(), "lo");
}
