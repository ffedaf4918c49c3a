#include "CorvantisCore/IP/IPRoute.hpp"

#include <gtest/gtest.h>

#include "CorvantisCore/IP/DecodingError.hpp"

using corvantis::IPAddress;
using corvantis::IPNetwork;
using corvantis::IPRoute;
using corvantis::IPRouteError;
using json = nlohmann::json;

TEST(IPRoute, TextInitialisers) {
  auto defaultRoute = IPRoute::withGateway("0.0.0.0", 0u, "10.8.0.1");
  ASSERT_TRUE(defaultRoute);
  EXPECT_TRUE(defaultRoute->isDefault());
  EXPECT_FALSE(defaultRoute->interface());
  EXPECT_EQ(defaultRoute->description(), "0.0.0.0/0.0.0.0, 10.8.0.1, (null)");
  EXPECT_FALSE(defaultRoute->isBlackholed || defaultRoute->isRejected || defaultRoute->isInterfaceScoped);
  EXPECT_FALSE(defaultRoute->interfaceAddress);

  EXPECT_FALSE(IPRoute::withGateway("10.0.0.0", 8u, "fe80::1"));
  EXPECT_FALSE(IPRoute::withGateway("10.0.0.0", 33u, "10.0.0.1"));
  EXPECT_FALSE(IPRoute::withGateway("10.0.0.0", "255.0.0.0", "gateway"));
  EXPECT_FALSE(IPRoute::withGateway("10.0.0.0", "8", "10.0.0.1"));
  EXPECT_EQ(IPRoute::withGateway("10.0.0.0", "255.0.0.0", "10.0.0.1")->description(), "10.0.0.0/255.0.0.0, 10.0.0.1, (null)");

  auto scopedGateway = IPRoute::withGateway("::", 0u, "fe80::1%lo");
  ASSERT_TRUE(scopedGateway);
  EXPECT_EQ(scopedGateway->gateway()->linkLocalInterfaceName(), "lo");

  auto viaInterface = IPRoute::withInterface("192.168.0.0", "255.255.0.0", "utun4");
  ASSERT_TRUE(viaInterface);
  EXPECT_FALSE(viaInterface->gateway());
  EXPECT_FALSE(viaInterface->isLinkLocal());
  EXPECT_EQ(viaInterface->description(), "192.168.0.0/255.255.0.0, (null), utun4");
  EXPECT_EQ(IPRoute::withInterface("2001:db8::", 32u, "utun3")->description(), "2001:db8::/32, (null), utun3");
  EXPECT_FALSE(IPRoute::withInterface("2001:db8::", 129u, "utun3"));

  IPRoute linkLayer(*IPNetwork::fromStringWithMask("192.168.1.0/24"), "eth0", "link#2");
  EXPECT_TRUE(linkLayer.isLinkLocal());
  EXPECT_EQ(linkLayer.linkLocalGateway(), "link#2");

  EXPECT_FALSE(IPRoute::make(*IPNetwork::fromStringWithMask("10.0.0.0/8"), *IPAddress::fromString("::1")));
}

TEST(IPRoute, EqualityIgnoresBlackholeRejectAndInterfaceAddress) {
  auto a = *IPRoute::withGateway("10.0.0.0", 8u, "10.0.0.1");
  auto b = a;
  b.isBlackholed = true;
  b.isRejected = true;
  b.interfaceAddress = IPAddress::fromString("10.0.0.2");
  EXPECT_EQ(a, b);
  b.isInterfaceScoped = true;
  EXPECT_NE(a, b);

  auto net = *IPNetwork::fromStringWithMask("10.0.0.0/8");
  EXPECT_NE(IPRoute(net, "en0"), IPRoute(net, "en1"));
  EXPECT_NE(IPRoute(net, "en0"), IPRoute(net, "en0", "link#1"));
  EXPECT_EQ(IPRoute(net, "en0", "link#1"), IPRoute(net, "en0", "link#1"));
  EXPECT_NE(*IPRoute::make(net, *IPAddress::fromString("10.0.0.1"), "en0"), *IPRoute::make(net, *IPAddress::fromString("10.0.0.1")));
  EXPECT_NE(a, *IPRoute::withGateway("10.0.0.0", 8u, "10.0.0.9"));
}

TEST(IPRoute, EncodesAndDecodesThroughOneTextForm) {
  auto gatewayRoute = *IPRoute::make(*IPNetwork::fromStringWithMask("10.0.0.0/8"), *IPAddress::fromString("10.0.0.1"), "en0");
  json encoded = gatewayRoute.encode();
  EXPECT_EQ(encoded, json({{"network", "10.0.0.0/255.0.0.0"}, {"gateway", "10.0.0.1"}, {"interface", "en0"},
                           {"linkLocalGateway", nullptr}}));
  const IPRoute roundTrips[] = {
      gatewayRoute,
      *IPRoute::withGateway("::", 0u, "fe80::1%lo"),
      IPRoute(*IPNetwork::fromStringWithMask("2001:db8::/32"), "utun3", "link#9"),
      IPRoute(*IPNetwork::fromStringWithMask("10.0.0.0/255.0.255.0"), "utun3"),
  };
  for (const auto& route : roundTrips) EXPECT_EQ(IPRoute::decode(route.encode()), route) << route.description();
}

TEST(IPRoute, Decoding) {
  auto through = IPRoute::decode(json({{"network", "10.0.0.0/8"}, {"gateway", "10.0.0.1"}}));
  EXPECT_EQ(through.gateway(), IPAddress::fromString("10.0.0.1"));

  auto viaInterface = IPRoute::decode(json({{"network", "10.0.0.0/8"}, {"interface", "en0"}, {"linkLocalGateway", "link#4"}}));
  EXPECT_FALSE(viaInterface.gateway());
  EXPECT_EQ(viaInterface.interface(), "en0");
  EXPECT_EQ(viaInterface.linkLocalGateway(), "link#4");

  // A gateway route drops the link-layer text.
  auto both = IPRoute::decode(json({{"network", "10.0.0.0/8"}, {"gateway", "10.0.0.1"}, {"linkLocalGateway", "link#4"}}));
  EXPECT_FALSE(both.linkLocalGateway());

  // A gateway that does not parse (or is mistyped) counts as absent.
  for (const json& gateway : {json("not an address"), json(7), json(nullptr)}) {
    auto route = IPRoute::decode(json({{"network", "10.0.0.0/8"}, {"gateway", gateway}, {"interface", "en0"}}));
    EXPECT_FALSE(route.gateway());
    EXPECT_EQ(route.interface(), "en0");
  }

  const json invalid[] = {
      json({{"network", "10.0.0.0/8"}}),
      json({{"network", "nonsense"}, {"interface", "en0"}}),
      json({{"network", "10.0.0.0/8"}, {"gateway", "fe80::1"}}),  // other family
      json({{"network", "10.0.0.0/8"}, {"interface", 5}}),
  };
  for (const auto& c : invalid) {
    try {
      IPRoute::decode(c);
      ADD_FAILURE() << c.dump();
    } catch (const IPRouteError& error) {
      EXPECT_EQ(error, IPRouteError::invalid());
      EXPECT_EQ(error.description(), "invalid");
    }
  }
  EXPECT_THROW(IPRoute::decode(json({{"network", 8}, {"interface", "en0"}})), corvantis::DecodingError);
  EXPECT_THROW(IPRoute::decode(json({{"interface", "en0"}})), corvantis::DecodingError);
  EXPECT_THROW(IPRoute::decode(json::array()), corvantis::DecodingError);
}
