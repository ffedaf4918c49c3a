#include "CorvantisCore/IP/IPAddress.hpp"

#include <gtest/gtest.h>
#include <net/if.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "CorvantisCore/IP/DecodingError.hpp"

using corvantis::IPAddress;
using Family = IPAddress::Family;

namespace {

std::vector<std::uint8_t> bytesOf(const IPAddress& a) { return {a.addr().begin(), a.addr().end()}; }

// An interface index that names no interface here.
std::uint16_t unusedIndex() {
  char name[IF_NAMESIZE + 1];
  for (std::uint16_t i = 4000; i < 5000; ++i)
    if (!if_indextoname(i, name)) return i;
  return 0;
}

}  // namespace

TEST(IPAddress, ParsesTextByFamily) {
  struct Case {
    const char* text;
    std::optional<Family> family;
    std::optional<std::string> expected;  // description, none: no address
  };
  const Case cases[] = {
      {"192.168.1.1", std::nullopt, "192.168.1.1"},
      {"::ffff:192.168.1.1", std::nullopt, "::ffff:192.168.1.1"},
      {"1.2.3.4", Family::IPv6, std::nullopt},
      {"::1", Family::IPv4, std::nullopt},
      {"7f000001", std::nullopt, "127.0.0.1"},
      {"7F000001", std::nullopt, "127.0.0.1"},
      {"0x7f000001", std::nullopt, "127.0.0.1"},
      {"0X7f000001", std::nullopt, std::nullopt},
      {"0x7f00000", std::nullopt, std::nullopt},
      {"12345678", std::nullopt, "18.52.86.120"},  // eight decimal digits read as hex
      {"1.2.3", std::nullopt, std::nullopt},
      {"256.1.1.1", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"2001:db8::1", std::nullopt, "2001:db8::1"},
      {"2001:db8:::1", std::nullopt, std::nullopt},
      {"fe80::1%", std::nullopt, "fe80::1"},
      {"fe80::1%4", std::nullopt, "fe80::1"},
      {"fe80::1%nosuchif0", std::nullopt, "fe80::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = IPAddress::fromString(c.text, c.family);
    ASSERT_EQ(a.has_value(), c.expected.has_value());
    if (a) {
      EXPECT_EQ(a->description(), *c.expected);
    }
  }
  EXPECT_EQ(IPAddress::fromString("::ffff:192.168.1.1")->addr().size(), 16u);
  EXPECT_EQ(IPAddress::fromString("192.168.1.1")->family(), Family::IPv4);
}

TEST(IPAddress, FamilyRawValues) {
  EXPECT_EQ(IPAddress::familyFromRawValue(4), Family::IPv4);
  EXPECT_EQ(IPAddress::familyFromRawValue(6), Family::IPv6);
  for (int other : {0, 5, 10, -4}) EXPECT_FALSE(IPAddress::familyFromRawValue(other).has_value());
}

TEST(IPAddress, ScopeFromInterfaceName) {
  unsigned lo = if_nametoindex("lo");
  ASSERT_NE(lo, 0u);
  auto a = IPAddress::fromString("fe80::1%lo");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->linkLocalScope(), lo);
  EXPECT_EQ(a->linkLocalInterfaceName(), "lo");
  EXPECT_EQ(a->description(), "fe80::1");
  EXPECT_EQ(a->address(), "fe80::1");
  EXPECT_EQ(a->addressWithScope(), "fe80::1%lo");
  EXPECT_EQ(a->string(true), "fe80::1%lo");
  EXPECT_EQ(a->addr()[3], lo & 0xff);

  // Numbers name no interface; non-link-local addresses drop the scope.
  EXPECT_FALSE(IPAddress::fromString("fe80::1%1")->linkLocalScope());
  auto multicast = IPAddress::fromString("ff02::1%lo");
  ASSERT_TRUE(multicast);
  EXPECT_FALSE(multicast->linkLocalScope());
  EXPECT_EQ(bytesOf(*multicast), bytesOf(*IPAddress::fromString("ff02::1")));
}

TEST(IPAddress, ScopeSetter) {
  auto global = *IPAddress::fromString("2001:db8::1");
  global.setLinkLocalScope(4);
  EXPECT_EQ(global, *IPAddress::fromString("2001:db8::1"));
  auto v4 = *IPAddress::fromString("169.254.1.1");
  v4.setLinkLocalScope(4);
  EXPECT_EQ(v4, *IPAddress::fromString("169.254.1.1"));

  auto ll = *IPAddress::fromString("fe80::1");
  auto copy = ll;
  ll.setLinkLocalScope(4);
  EXPECT_EQ(ll.linkLocalScope(), 4);
  EXPECT_FALSE(copy.linkLocalScope()) << "setting the scope changes only that value";
  EXPECT_NE(ll, copy);
  ll.setLinkLocalScope(0);
  EXPECT_FALSE(ll.linkLocalScope());
  ll.setLinkLocalScope(7);
  ll.setLinkLocalScope(std::nullopt);
  EXPECT_EQ(ll, copy);
}

TEST(IPAddress, UnknownScopeShowsInsideTheAddress) {
  std::uint16_t index = unusedIndex();
  ASSERT_NE(index, 0);
  auto a = *IPAddress::fromString("fe80::1");
  a.setLinkLocalScope(index);
  char expected[64];
  std::snprintf(expected, sizeof expected, "fe80:%x::1", index);
  EXPECT_EQ(a.description(), expected);
  EXPECT_EQ(a.addressWithScope(), expected);
  EXPECT_FALSE(a.linkLocalInterfaceName());

  // Encoding writes that text, which decodes to the same bytes.
  auto encoded = a.encode();
  EXPECT_EQ(encoded["address"], expected);
  EXPECT_EQ(IPAddress::decode(encoded), a);
}

TEST(IPAddress, SockAddrs) {
  sockaddr_storage storage{};
  auto* in = reinterpret_cast<sockaddr_in*>(&storage);
  in->sin_family = AF_UNSPEC;
  in->sin_addr.s_addr = htonl(0x0a000000);
  auto unspecified = IPAddress::fromSockAddr(&storage);
  ASSERT_TRUE(unspecified);
  EXPECT_EQ(unspecified->description(), "10.0.0.0");
  in->sin_family = AF_INET;
  EXPECT_EQ(IPAddress::fromSockAddr(reinterpret_cast<sockaddr*>(in))->description(), "10.0.0.0");
  for (int other : {AF_PACKET, 18, AF_UNIX}) {
    storage.ss_family = static_cast<sa_family_t>(other);
    EXPECT_FALSE(IPAddress::fromSockAddr(&storage)) << other;
  }

  // Linux keeps the scope beside the address: it is folded in when read and taken out when written.
  sockaddr_storage six{};
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&six);
  in6->sin6_family = AF_INET6;
  inet_pton(AF_INET6, "fe80::1", &in6->sin6_addr);
  in6->sin6_scope_id = 4;
  auto scoped = IPAddress::fromSockAddr(&six);
  ASSERT_TRUE(scoped);
  EXPECT_EQ(scoped->linkLocalScope(), 4);
  sockaddr_storage written{};
  ASSERT_EQ(scoped->toSockAddr(written, 443), sizeof(sockaddr_in6));
  auto* out6 = reinterpret_cast<sockaddr_in6*>(&written);
  EXPECT_EQ(out6->sin6_scope_id, 4u);
  EXPECT_EQ(ntohs(out6->sin6_port), 443);
  EXPECT_EQ(std::memcmp(&out6->sin6_addr, &in6->sin6_addr, 16), 0);
  EXPECT_EQ(IPAddress::fromSockAddr(&written), scoped);

  // A global address ignores the scope id.
  inet_pton(AF_INET6, "2001:db8::1", &in6->sin6_addr);
  EXPECT_EQ(IPAddress::fromSockAddr(&six), IPAddress::fromString("2001:db8::1"));

  sockaddr_storage four{};
  ASSERT_EQ(IPAddress::fromString("10.1.2.3")->toSockAddr(four, 53), sizeof(sockaddr_in));
  EXPECT_EQ(IPAddress::fromSockAddr(&four), IPAddress::fromString("10.1.2.3"));
}

TEST(IPAddress, RawBytes) {
  const std::vector<std::uint8_t> five = {10, 0, 0, 1, 99};
  auto cut = IPAddress::fromBytes(five, Family::IPv4);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->description(), "10.0.0.1");
  EXPECT_FALSE(IPAddress::fromBytes(std::vector<std::uint8_t>(3), Family::IPv4));
  EXPECT_FALSE(IPAddress::fromData(std::vector<std::uint8_t>(15), Family::IPv6));
  EXPECT_EQ(IPAddress::fromData(std::vector<std::uint8_t>(17), Family::IPv6)->description(), "::");
}

TEST(IPAddress, Classification) {
  struct Case {
    const char* text;
    bool isDefault, isLocalhost, isLinkLocal;
  };
  const Case cases[] = {
      {"0.0.0.0", true, false, false},         {"::", true, false, false},
      {"127.255.255.254", false, true, false}, {"127.0.0.1", false, true, false},
      {"::1", false, true, false},             {"::ffff:127.0.0.1", false, false, false},
      {"169.254.0.1", false, false, true},     {"fe80::1", false, false, true},
      {"febf::1", false, false, true},         {"fec0::1", false, false, false},
      {"10.0.0.1", false, false, false},       {"128.0.0.1", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = *IPAddress::fromString(c.text);
    EXPECT_EQ(a.isDefault(), c.isDefault);
    EXPECT_EQ(a.isLocalhost(), c.isLocalhost);
    EXPECT_EQ(a.isLinkLocal(), c.isLinkLocal);
  }
}

TEST(IPAddress, Equality) {
  auto scoped = *IPAddress::fromString("fe80::1");
  scoped.setLinkLocalScope(4);
  EXPECT_NE(scoped, *IPAddress::fromString("fe80::1"));
  EXPECT_NE(*IPAddress::fromString("1.2.3.4"), *IPAddress::fromString("::ffff:1.2.3.4"));
  EXPECT_EQ(*IPAddress::fromString("7f000001"), *IPAddress::fromString("127.0.0.1"));
  EXPECT_TRUE(corvantis::ipAddressEquals(*IPAddress::fromString("::1"), IPAddress::localhostIPv6()));
  EXPECT_EQ(IPAddress::localhostIPv4(), IPAddress::fromString("127.0.0.1"));
}

TEST(IPAddress, FamilyIsNotReassignedOverOtherBytes) {
  auto a = *IPAddress::fromString("10.0.0.1");
  EXPECT_FALSE(a.setFamily(Family::IPv6));
  EXPECT_EQ(a.family(), Family::IPv4);
  EXPECT_TRUE(a.setFamily(Family::IPv4));
}

TEST(IPAddress, SplitsAddressAndPort) {
  struct Case {
    const char* text;
    std::optional<std::string> address;
    std::optional<int> port;
  };
  const Case cases[] = {
      {"10.0.0.1:1194", "10.0.0.1", 1194},
      {"[2001:db8::1]:443", "2001:db8::1", 443},
      {"2001:db8::1", "2001:db8::1", std::nullopt},
      {"[2001:db8::1]", "2001:db8::1", std::nullopt},
      {"[2001:db8::1", std::nullopt, std::nullopt},
      {"[2001:db8::1]x:443", "2001:db8::1", std::nullopt},
      {"10.0.0.1:", "10.0.0.1", std::nullopt},
      {"10.0.0.1:65536", "10.0.0.1", std::nullopt},
      {"10.0.0.1:65535", "10.0.0.1", 65535},
      {"10.0.0.1:0", "10.0.0.1", 0},
      {"10.0.0.1:-1", "10.0.0.1", std::nullopt},
      {"10.0.0.1:+80", "10.0.0.1", 80},
      {"10.0.0.1:8a", "10.0.0.1", std::nullopt},
      {"myserver:1194", std::nullopt, 1194},
      {"myserver", std::nullopt, std::nullopt},
      {"10.0.0.1", "10.0.0.1", std::nullopt},
      {"  10.0.0.1:53 \n", "10.0.0.1", 53},
      {"[fe80::1%lo]:22", "fe80::1", 22},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = IPAddress::parse(c.text);
    ASSERT_EQ(r.ipAddress.has_value(), c.address.has_value());
    if (r.ipAddress) {
      EXPECT_EQ(r.ipAddress->description(), *c.address);
    }
    EXPECT_EQ(r.port, c.port);
  }
  EXPECT_EQ(IPAddress::parse("[fe80::1%lo]:22").ipAddress->linkLocalInterfaceName(), "lo");
}

TEST(IPAddress, Encoding) {
  auto scoped = *IPAddress::fromString("fe80::1%lo");
  EXPECT_EQ(scoped.encode(), nlohmann::json({{"address", "fe80::1"}}));
  EXPECT_EQ(IPAddress::decode(nlohmann::json({{"address", "10.0.0.1"}})), *IPAddress::fromString("10.0.0.1"));
  EXPECT_EQ(IPAddress::decode(nlohmann::json({{"address", "fe80::1%lo"}})), scoped);
  for (const auto& bad : {nlohmann::json({{"address", "nope"}}), nlohmann::json({{"address", 4}}),
                          nlohmann::json::object(), nlohmann::json("10.0.0.1")}) {
    EXPECT_THROW(IPAddress::decode(bad), corvantis::DecodingError) << bad.dump();
  }
}
