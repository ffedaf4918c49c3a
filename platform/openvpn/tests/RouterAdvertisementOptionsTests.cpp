// The kernel's router-advertisement options as the adapter reads them, built byte by byte.
#include "platform/openvpn/RouterAdvertisementOptions.hpp"

#include "platform/foundation/Base64.hpp"
#include "tests/support/netlink/NetlinkMessages.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <netinet/icmp6.h>

namespace platform {
namespace {

using netlinktest::Bytes;

constexpr int kOurs = 7;

Bytes address(const char* text) {
  Bytes bytes(16);
  inet_pton(AF_INET6, text, bytes.data());
  return bytes;
}

// An option: type, length in units of 8 bytes (by default what the body makes), two reserved
// bytes, the lifetime, then the body.
Bytes option(std::uint8_t type, std::uint32_t lifetime, const Bytes& body, int units = -1) {
  Bytes bytes{type, static_cast<std::uint8_t>(units >= 0 ? units : (8 + body.size()) / 8), 0, 0,
              static_cast<std::uint8_t>(lifetime >> 24), static_cast<std::uint8_t>(lifetime >> 16),
              static_cast<std::uint8_t>(lifetime >> 8), static_cast<std::uint8_t>(lifetime)};
  bytes.insert(bytes.end(), body.begin(), body.end());
  return bytes;
}

Bytes rdnss(std::uint32_t lifetime, std::initializer_list<const char*> servers) {
  Bytes body;
  for (const char* server : servers) {
    auto bytes = address(server);
    body.insert(body.end(), bytes.begin(), bytes.end());
  }
  return option(25, lifetime, body);
}

// "ra.tamberlyn.test" and "lab.test" in wire form, padded to whole units.
Bytes names() {
  Bytes wire{2, 'r', 'a', 9, 't', 'a', 'm', 'b', 'e', 'r', 'l', 'y', 'n', 4, 't', 'e', 's', 't', 0,
             3, 'l', 'a', 'b', 4, 't', 'e', 's', 't', 0};
  wire.resize(32, 0);
  return wire;
}

// One RTM_NEWNDUSEROPT message: the header, the option bytes, the router's address.
Bytes userOption(const Bytes& options, int ifindex = kOurs, std::uint8_t icmpType = ND_ROUTER_ADVERT,
                 std::optional<std::uint16_t> declaredLength = std::nullopt, const char* router = "fe80::1") {
  nduseroptmsg header{};
  header.nduseropt_family = AF_INET6;
  header.nduseropt_opts_len = declaredLength.value_or(static_cast<std::uint16_t>(options.size()));
  header.nduseropt_ifindex = ifindex;
  header.nduseropt_icmp_type = icmpType;
  Bytes body = netlinktest::join({netlinktest::bytesOf(header), options});
  netlinktest::pad(body);
  auto source = netlinktest::attribute(NDUSEROPT_SRCADDR, address(router));
  body.insert(body.end(), source.begin(), source.end());
  return netlinktest::message(RTM_NEWNDUSEROPT, body);
}

TEST(RouterAdvertisementOptions, ReadsOnlyWhatBelongsToTheInterfacesAdvertisements) {
  const Bytes dnssl = option(31, 600, names());
  struct Case {
    const char* what;
    Bytes answer;
    std::vector<std::string> servers;
    std::size_t searchLists;
    std::vector<std::string> routers;
  };
  const std::vector<Case> cases{
      {"two addresses", userOption(rdnss(600, {"fd00:9::53", "fd00:9::54"})), {"fd00:9::53", "fd00:9::54"}, 0, {"fe80::1"}},
      {"lifetime 0 withdraws them", userOption(rdnss(0, {"fd00:9::53"})), {}, 0, {"fe80::1"}},
      {"a search list with two names", userOption(dnssl), {}, 1, {"fe80::1"}},
      {"another interface", userOption(rdnss(600, {"fd00:9::53"}), kOurs + 1), {}, 0, {}},
      {"not an advertisement", userOption(rdnss(600, {"fd00:9::53"}), kOurs, ND_ROUTER_SOLICIT), {}, 0, {}},
      {"an option longer than the message: the message is skipped",
       userOption(rdnss(600, {"fd00:9::53"}), kOurs, ND_ROUTER_ADVERT, 48), {}, 0, {}},
      {"an option whose length runs past the options: skipped, never read past",
       userOption(option(25, 600, address("fd00:9::53"), 5)), {}, 0, {"fe80::1"}},
      {"an address list too short for one address", userOption(option(25, 600, Bytes(8, 0xAA))), {}, 0, {"fe80::1"}},
      {"a zero length ends the options", userOption(netlinktest::join({option(25, 600, {}, 0), rdnss(600, {"fd00:9::53"})})),
       {}, 0, {"fe80::1"}},
      {"other options pass by", userOption(netlinktest::join({option(38, 600, Bytes(8, 0)), rdnss(600, {"fd00:9::55"})})),
       {"fd00:9::55"}, 0, {"fe80::1"}},
      {"two messages in one answer",
       netlinktest::join({userOption(rdnss(600, {"fd00:9::53"})), userOption(dnssl, kOurs, ND_ROUTER_ADVERT, std::nullopt, "fe80::2")}),
       {"fd00:9::53"}, 1, {"fe80::1", "fe80::2"}},
      {"another message type", netlinktest::message(RTM_NEWADDR, Bytes(40, 0)), {}, 0, {}},
      {"a message cut short", [] {
         auto whole = userOption(rdnss(600, {"fd00:9::53"}));
         whole.resize(whole.size() - 12);
         return whole;
       }(), {}, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The storage goes on past the answer with a marker: a read past it would show.
    netlinktest::Received received(c.answer, rdnss(600, {"fd00:9::99"}));
    auto options = readRouterAdvertisementOptions(received.storage.data(), received.size, kOurs);
    EXPECT_EQ(options.dnsServers, c.servers);
    EXPECT_EQ(options.searchLists.size(), c.searchLists);
    EXPECT_EQ(options.routers, c.routers);
  }
}

TEST(RouterAdvertisementOptions, LogLinesCarryTheSearchListBytesInBase64) {
  auto options = readRouterAdvertisementOptions(userOption(option(31, 600, names())).data(),
                                                userOption(option(31, 600, names())).size(), kOurs);
  ASSERT_EQ(options.searchLists.size(), 1u);
  EXPECT_EQ(options.searchLists[0], names()) << "the bytes after the option's 8-byte header";
  RouterAdvertisementOptions both{{"fd00:9::53"}, {names()}, {"fe80::1"}};
  EXPECT_EQ(routerAdvertisementLogLines(both),
            (std::vector<std::string>{"tamberlyn_ipv6_ra_rdnss:fd00:9::53", "tamberlyn_ipv6_ra_dnssl:" + base64Encode(names()),
                                      "tamberlyn_ipv6_ra_router:fe80::1"}));
}

}  // namespace
}  // namespace platform
