#include "CorvantisCore/IP/IPNetwork.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "CorvantisCore/IP/DecodingError.hpp"

using corvantis::IPAddress;
using corvantis::IPNetwork;

namespace {
IPAddress ip(const char* text) { return *IPAddress::fromString(text); }

sockaddr_storage sockAddr6(const char* text, std::uint32_t scope = 0) {
  sockaddr_storage s{};
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&s);
  in6->sin6_family = AF_INET6;
  inet_pton(AF_INET6, text, &in6->sin6_addr);
  in6->sin6_scope_id = scope;
  return s;
}

sockaddr_storage sockAddr4(const char* text, sa_family_t family = AF_INET) {
  sockaddr_storage s{};
  auto* in = reinterpret_cast<sockaddr_in*>(&s);
  in->sin_family = family;
  inet_pton(AF_INET, text, &in->sin_addr);
  return s;
}
}  // namespace

TEST(IPNetwork, ParsesAddressWithMaskOrPrefix) {
  struct Case {
    const char* text;
    std::optional<std::string> longForm;
    std::optional<std::string> shortForm;
    std::optional<unsigned> prefix;
  };
  const Case cases[] = {
      {"10.1.2.3/24", "10.1.2.3/255.255.255.0", "10.1.2.3/24", 24},
      {"10.0.0.0/255.0.255.0", "10.0.0.0/255.0.255.0", "10.0.0.0/255.0.255.0", std::nullopt},
      {"10.0.0.0/ffffff00", "10.0.0.0/255.255.255.0", "10.0.0.0/24", 24},
      {"10.0.0.0//24", "10.0.0.0/255.255.255.0", "10.0.0.0/24", 24},
      {"10.0.0.0/24/", "10.0.0.0/255.255.255.0", "10.0.0.0/24", 24},
      {" 10.0.0.0/+8\n", "10.0.0.0/255.0.0.0", "10.0.0.0/8", 8},
      {"0.0.0.0/0", "0.0.0.0/0.0.0.0", "0.0.0.0/0", 0},
      {"10.0.0.0/32", "10.0.0.0/255.255.255.255", "10.0.0.0/32", 32},
      {"2001:db8::/64", "2001:db8::/64", "2001:db8::/64", 64},
      {"2001:db8::/128", "2001:db8::/128", "2001:db8::/128", 128},
      {"10.0.0.0/33", std::nullopt, std::nullopt, std::nullopt},
      {"10.0.0.0/-1", std::nullopt, std::nullopt, std::nullopt},
      {"10.0.0.0/abc", std::nullopt, std::nullopt, std::nullopt},
      {"/24", std::nullopt, std::nullopt, std::nullopt},
      {"10.0.0.0", std::nullopt, std::nullopt, std::nullopt},
      {"10.0.0.0/8/8", std::nullopt, std::nullopt, std::nullopt},
      {"2001:db8::/129", std::nullopt, std::nullopt, std::nullopt},
      {"2001:db8::1/255.255.0.0", std::nullopt, std::nullopt, std::nullopt},
      {"nohost/24", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto n = IPNetwork::fromStringWithMask(c.text);
    ASSERT_EQ(n.has_value(), c.longForm.has_value());
    if (!n) continue;
    EXPECT_EQ(n->addressAndMask(), *c.longForm);
    EXPECT_EQ(n->description(), *c.longForm);
    EXPECT_EQ(n->shortAddressAndMask(), *c.shortForm);
    EXPECT_EQ(n->prefix(), c.prefix);
  }
  auto n = *IPNetwork::fromStringWithMask("10.1.2.3/24");
  EXPECT_EQ(n.address(), "10.1.2.3");
  EXPECT_EQ(n.mask(), "255.255.255.0");
  EXPECT_EQ(IPNetwork::fromStringWithMask("2001:db8::/48")->mask(), "48");
}

TEST(IPNetwork, MaskAndPrefixInitialisers) {
  EXPECT_FALSE(IPNetwork::fromString("2001:db8::", "255.255.0.0"));
  EXPECT_FALSE(IPNetwork::fromString("10.0.0.0", "ffff::"));
  EXPECT_FALSE(IPNetwork::fromString("10.0.0.0", 33u));
  EXPECT_FALSE(IPNetwork::fromString("::", 129u));
  EXPECT_EQ(IPNetwork::fromString("10.0.0.0", "255.255.0.0")->prefix(), 16u);
  // A mask text and a prefix give equal networks; host bits stay and take part.
  EXPECT_EQ(*IPNetwork::fromString("10.0.0.0", "255.0.0.0"), *IPNetwork::fromString("10.0.0.0", 8u));
  EXPECT_NE(*IPNetwork::fromString("10.0.0.1", 8u), *IPNetwork::fromString("10.0.0.0", 8u));
  EXPECT_NE(*IPNetwork::fromString("10.0.0.0", 8u), *IPNetwork::fromString("10.0.0.0", 16u));
  EXPECT_NE(*IPNetwork::fromString("2001:db8::", 32u), *IPNetwork::fromString("2001:db8::", 48u));
  EXPECT_EQ(*IPNetwork::fromString("2001:db8::", 32u), *IPNetwork::fromStringWithMask("2001:db8::/32"));
}

TEST(IPNetwork, CIDRToMask) {
  const std::pair<unsigned, std::optional<std::string>> cases[] = {
      {0, "0.0.0.0"}, {1, "128.0.0.0"}, {24, "255.255.255.0"}, {31, "255.255.255.254"},
      {32, "255.255.255.255"}, {33, std::nullopt}};
  for (const auto& [prefix, mask] : cases) EXPECT_EQ(IPNetwork::ipv4CIDRToMask(prefix), mask) << prefix;
  EXPECT_EQ(IPNetwork::ipv4MaskString(-1), std::nullopt);
  EXPECT_EQ(IPNetwork::ipv4MaskString(24), "255.255.255.0");
}

TEST(IPNetwork, MaskAsInt32HasInAddrLayout) {
  auto word = [](const char* mask) {
    in_addr a{};
    inet_pton(AF_INET, mask, &a);
    return a.s_addr;
  };
  EXPECT_EQ(IPNetwork::fromStringWithMask("10.0.0.0/24")->maskAsInt32(), word("255.255.255.0"));
  EXPECT_EQ(IPNetwork::fromStringWithMask("10.0.0.0/1")->maskAsInt32(), word("128.0.0.0"));
  EXPECT_EQ(IPNetwork::fromStringWithMask("0.0.0.0/0")->maskAsInt32(), 0u);
  EXPECT_EQ(IPNetwork::fromStringWithMask("10.0.0.0/255.0.255.0")->maskAsInt32(), word("255.0.255.0"));
  EXPECT_EQ(IPNetwork::fromStringWithMask("2001:db8::/48")->maskAsInt32(), 48u);
}

TEST(IPNetwork, Containment) {
  struct Case {
    const char* network;
    const char* address;
    bool contained;
  };
  const Case cases[] = {
      {"10.1.2.3/24", "10.1.2.200", true},
      {"10.1.2.3/24", "10.1.3.1", false},
      {"10.0.0.0/255.0.255.0", "10.7.0.9", true},
      {"10.0.0.0/255.0.255.0", "10.0.1.0", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "::1", false},
      {"::/0", "2001:db8::1", true},
      {"::/0", "10.0.0.1", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"2001:db8::/64", "2001:db8::ffff:ffff:ffff:ffff", true},
      {"2001:db8::/64", "2001:db8:0:1::", false},
      {"2001:db8::/80", "2001:db8::ffff:1:2:3", false},
      {"2001:db8::/80", "2001:db8::0:1:2:3", true},
      {"2001:db8::1/128", "2001:db8::1", true},
      {"2001:db8::1/128", "2001:db8::2", false},
      {"fe80::/10", "febf::1", true},
      {"fe80::/10", "fec0::1", false},
  };
  for (const auto& c : cases) {
    auto n = IPNetwork::fromStringWithMask(c.network);
    ASSERT_TRUE(n) << c.network;
    EXPECT_EQ(n->networkContains(*IPAddress::fromString(c.address)), c.contained) << c.network << " " << c.address;
  }
}

TEST(IPNetwork, ScopedLinkLocalNetwork) {
  auto address = sockAddr6("fe80::", 4);
  auto mask = sockAddr6("ffff:ffff:ffff:ffff::");
  auto n = IPNetwork::fromSockAddr(&address, &mask);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->prefix(), 64u);
  auto scoped = ip("fe80::1");
  scoped.setLinkLocalScope(4);
  EXPECT_TRUE(n->networkContains(scoped));
  EXPECT_FALSE(n->networkContains(ip("fe80::1")));
  EXPECT_TRUE(IPNetwork::linklocalIPv6Network().networkContains(scoped));
  EXPECT_TRUE(n->isLinkLocal());
}

TEST(IPNetwork, SockAddrMasks) {
  auto address = sockAddr6("2001:db8::");
  auto gappy = sockAddr6("ffff:0:ffff::");
  EXPECT_EQ(IPNetwork::fromSockAddr(&address, &gappy)->prefix(), 32u);

  auto v4 = sockAddr4("10.0.0.0");
  auto contiguous = sockAddr4("255.255.0.0", AF_UNSPEC);  // masks from route dumps may carry no family
  auto n = IPNetwork::fromSockAddr(&v4, &contiguous);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->shortAddressAndMask(), "10.0.0.0/16");
  auto nonContiguous = sockAddr4("255.0.255.0");
  EXPECT_EQ(IPNetwork::fromSockAddr(&v4, &nonContiguous)->prefix(), std::nullopt);
  EXPECT_FALSE(IPNetwork::fromSockAddr(&v4, &gappy)) << "families differ";

  EXPECT_EQ(IPNetwork::fromSockAddr(reinterpret_cast<sockaddr*>(&v4), 8u)->addressAndMask(), "10.0.0.0/255.0.0.0");
  EXPECT_FALSE(IPNetwork::fromSockAddr(reinterpret_cast<sockaddr*>(&v4), 33u));
}

TEST(IPNetwork, DefaultAndLinkLocal) {
  EXPECT_TRUE(IPNetwork::fromStringWithMask("0.0.0.0/0")->isDefault());
  EXPECT_TRUE(IPNetwork::fromStringWithMask("::/0")->isDefault());
  EXPECT_FALSE(IPNetwork::fromStringWithMask("0.0.0.0/8")->isDefault());
  EXPECT_FALSE(IPNetwork::fromStringWithMask("::/1")->isDefault());
  EXPECT_TRUE(IPNetwork::fromStringWithMask("169.254.3.0/24")->isLinkLocal());
  EXPECT_TRUE(IPNetwork::fromStringWithMask("fe80::/64")->isLinkLocal());
  EXPECT_FALSE(IPNetwork::fromStringWithMask("10.0.0.0/8")->isLinkLocal());
}

TEST(IPNetwork, Encoding) {
  for (const char* text : {"10.0.0.0/8", "10.0.0.0/255.0.255.0", "2001:db8::/64"}) {
    auto n = *IPNetwork::fromStringWithMask(text);
    auto encoded = n.encode();
    EXPECT_EQ(encoded["addressAndMask"], n.addressAndMask());
    EXPECT_EQ(IPNetwork::decode(encoded), n) << text;
  }
  for (const auto& bad : {nlohmann::json({{"addressAndMask", "10.0.0.0"}}), nlohmann::json({{"addressAndMask", 8}}),
                          nlohmann::json::object()})
    EXPECT_THROW(IPNetwork::decode(bad), corvantis::DecodingError) << bad.dump();
}
