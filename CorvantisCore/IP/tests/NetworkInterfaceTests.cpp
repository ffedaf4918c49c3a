#include <gtest/gtest.h>

#include "CorvantisCore/IP/NetworkInterface.hpp"

using corvantis::NetworkInterface;
using Layer = NetworkInterface::OSILayer;
using Components = NetworkInterface::NameComponents;

namespace {

TEST(InterfaceNames, SplitIntoTypeAndIndex) {
  struct Case {
    const char* name;
    bool requireIndex;
    std::optional<Components> expected;
  };
  const std::vector<Case> cases = {
      {"utun12", true, Components{"utun", 12}},
      {"en", false, Components{"en", std::nullopt}},
      {"en", true, std::nullopt},
      {"utun3a", false, std::nullopt},
      {"Utun3", false, std::nullopt},
      {"utun 3", false, std::nullopt},
      {"", false, std::nullopt},
      {"12", false, std::nullopt},
      {"feth99999999999999999999", true, Components{"feth", std::nullopt}},
      {"tun9223372036854775807", true, Components{"tun", 9223372036854775807}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NetworkInterface::nameToComponents(c.name, c.requireIndex), c.expected) << c.name << " " << c.requireIndex;
  }
  EXPECT_EQ(NetworkInterface::splitName("utun7"), (Components{"utun", 7}));
}

TEST(InterfaceNames, Layers) {
  const std::vector<std::pair<const char*, std::optional<Layer>>> cases = {
      {"utun3", Layer::layer3}, {"tun0", Layer::layer3},   {"ppp0", Layer::layer3},   {"gif0", Layer::layer3},
      {"tap1", Layer::layer2},  {"vtap", Layer::layer2},   {"feth20", Layer::layer2}, {"en0", Layer::layer2},
      {"bridge0", Layer::layer2}, {"lo0", Layer::layer2},  {"ipsec0", std::nullopt},  {"eth0", std::nullopt},
      {"", std::nullopt},       {"utun3a", std::nullopt},
  };
  for (const auto& [name, layer] : cases) {
    EXPECT_EQ(NetworkInterface::nameToOSILayer(name), layer) << name;
    EXPECT_EQ(NetworkInterface::osiLayerForName(name), layer) << name;
  }
  EXPECT_EQ(NetworkInterface::fromInterfaceType("utun")->osiLayer, Layer::layer3);
  EXPECT_EQ(NetworkInterface::fromInterfaceType("ipsec"), nullptr);
  EXPECT_EQ(NetworkInterface::supportedTypeFromRawValue("feth"), NetworkInterface::SupportedTypes::feth);
  EXPECT_EQ(NetworkInterface::supportedTypeFromRawValue("tap"), std::nullopt);
}

TEST(ExistingInterfaces, WrapByNameOrYieldNothing) {
  EXPECT_EQ(NetworkInterface::fromExistingInterface("ipsec0"), nullptr);
  // "lo" is layer 2 by its name; it has neither point-to-point nor broadcast addresses.
  auto loopback = NetworkInterface::fromExistingInterface("lo");
  ASSERT_NE(loopback, nullptr);
  EXPECT_EQ(loopback->status, NetworkInterface::Status::attached);
  EXPECT_EQ(loopback->interfaceName(), "lo");
  EXPECT_EQ(loopback->mtu, NetworkInterface::readInterfaceMTU("lo"));
  EXPECT_TRUE(loopback->interfaceIPv4.empty());
  EXPECT_FALSE(loopback->open());
  loopback->close();
  EXPECT_EQ(loopback->status, NetworkInterface::Status::attached);
}

TEST(InterfaceFacts, UnknownNames) {
  EXPECT_TRUE(NetworkInterface::isActive("nosuch0"));
  EXPECT_TRUE(NetworkInterface::mediaIsActive(""));
  EXPECT_FALSE(NetworkInterface::readInterfaceMTU("nosuch0").has_value());
  EXPECT_FALSE(NetworkInterface::readInterfaceMTU("a-name-longer-than-15").has_value());
  NetworkInterface unnamed(Layer::layer3);
  EXPECT_FALSE(unnamed.trafficTotals().has_value());
  EXPECT_FALSE(unnamed.refresh());
  unnamed.bsdAdapter = "nosuch0";
  EXPECT_EQ(unnamed.trafficTotals(), (NetworkInterface::TrafficTotals{0, 0}));
  EXPECT_FALSE(NetworkInterface::interfaceName(*corvantis::IPAddress::fromString("203.0.113.77")).has_value());
  EXPECT_EQ(NetworkInterface::interfaceName(*corvantis::IPAddress::fromString("127.0.0.1")), "lo");
}

TEST(InterfaceFacts, ByteCounts) {
  EXPECT_EQ(NetworkInterface::formatted(0), "0 bytes");
  EXPECT_EQ(NetworkInterface::formattedBytesPerSecond(0), "0 bytes/s");
  EXPECT_EQ(NetworkInterface::formattedBytesPerSecond(2048), "2 KB/s");
}

TEST(VirtualInterfaces, DescriptorAndStateBookkeeping) {
  NetworkInterface tunnel(Layer::layer3);
  EXPECT_EQ(tunnel.status, NetworkInterface::Status::closed);
  EXPECT_EQ(tunnel.mtu, 1500u);
  tunnel.fileDescriptor = -1;
  tunnel.closeFileDescriptor();
  EXPECT_EQ(tunnel.fileDescriptor, -1);  // negative values stay
  tunnel.close();
  EXPECT_EQ(tunnel.status, NetworkInterface::Status::closed);
  // Opening would make devices here, so layer-2 open() is in the root tests.
  NetworkInterface ethernet(Layer::layer2);
  ethernet.close();
  EXPECT_EQ(ethernet.status, NetworkInterface::Status::closed);
  EXPECT_FALSE(ethernet.openedType);
}

TEST(VirtualInterfaces, AddressesPutLinkLocalLast) {
  NetworkInterface tunnel(Layer::layer3);
  auto entry = [](const char* network) {
    return NetworkInterface::InterfaceIPNetwork{*corvantis::IPNetwork::fromStringWithMask(network), std::nullopt, std::nullopt};
  };
  tunnel.interfaceIPv4 = {entry("169.254.10.1/16"), entry("10.0.0.2/24"), entry("169.254.3.3/16"), entry("10.0.0.9/24")};
  tunnel.interfaceIPv6 = {entry("fe80::1/64"), entry("fd00::2/64")};
  std::vector<std::string> texts;
  for (const auto& n : tunnel.ipv4Addresses()) texts.push_back(n.address());
  EXPECT_EQ(texts, (std::vector<std::string>{"10.0.0.2", "10.0.0.9", "169.254.10.1", "169.254.3.3"}));
  EXPECT_EQ(tunnel.ipv4Address()->address(), "10.0.0.2");
  EXPECT_EQ(tunnel.ipv6Address()->address(), "fd00::2");
  EXPECT_FALSE(NetworkInterface(Layer::layer3).ipv6Address().has_value());
}

}  // namespace
