#include "CorvantisCore/IP/IPHeader.hpp"

#include <gtest/gtest.h>

#include <vector>

using corvantis::IPProtocol;

TEST(IPProtocol, RawValues) {
  const std::pair<std::uint8_t, IPProtocol> known[] = {
      {6, IPProtocol::tcp}, {17, IPProtocol::udp}, {1, IPProtocol::icmp}, {58, IPProtocol::icmpv6}, {59, IPProtocol::other}};
  for (const auto& [raw, protocol] : known) {
    EXPECT_EQ(corvantis::ipProtocolFromRawValue(raw), protocol);
    EXPECT_EQ(static_cast<std::uint8_t>(protocol), raw);
  }
  for (std::uint8_t raw : {0, 2, 41, 47, 255}) EXPECT_FALSE(corvantis::ipProtocolFromRawValue(raw)) << int(raw);
}

TEST(IPv4Header, ReadsNetworkOrderFields) {
  const std::vector<std::uint8_t> packet = {0x45, 0xb9, 0x00, 0x54, 0x1c, 0x46, 0x40, 0x01, 0x40, 0x11, 0xab, 0xcd,
                                            10,   8,    0,    1,    192,  168,  1,    2,    0xde, 0xad};
  auto h = corvantis::IPv4Header::fromPacket(packet);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->ipVersion(), 4);
  EXPECT_EQ(h->headerLength(), 5);
  EXPECT_EQ(h->dscp(), 0x2e);  // expedited forwarding
  EXPECT_EQ(h->ecn(), 1);
  EXPECT_EQ(h->totalLength(), 84);
  EXPECT_EQ(h->identification(), 0x1c46);
  EXPECT_EQ(h->flags(), 2);  // don't fragment
  EXPECT_EQ(h->fragmentOffset(), 1);
  EXPECT_EQ(h->ttl(), 64);
  EXPECT_EQ(corvantis::ipProtocolFromRawValue(h->ipProtocolRaw()), IPProtocol::udp);
  EXPECT_EQ(h->headerChecksum(), 0xabcd);
  EXPECT_EQ(h->sourceAddressRaw(), 0x0a080001u);
  EXPECT_EQ(h->destinationAddressRaw(), 0xc0a80102u);

  auto broken = packet;
  broken[0] = 0x65;  // version 6
  EXPECT_FALSE(corvantis::IPv4Header::fromPacket(broken));
  broken[0] = 0x44;  // header shorter than 20 bytes
  EXPECT_FALSE(corvantis::IPv4Header::fromPacket(broken));
  broken[0] = 0x46;  // options past the end
  EXPECT_FALSE(corvantis::IPv4Header::fromPacket(std::span(broken).first(20)));
  EXPECT_FALSE(corvantis::IPv4Header::fromPacket(std::span(packet).first(19)));
}

TEST(IPv6Header, ReadsNetworkOrderFields) {
  std::vector<std::uint8_t> packet = {0x6a, 0xb1, 0x23, 0x45, 0x00, 0x20, 58, 255};
  for (int i = 0; i < 16; ++i) packet.push_back(static_cast<std::uint8_t>(i));
  for (int i = 0; i < 16; ++i) packet.push_back(static_cast<std::uint8_t>(0xf0 + i));
  auto h = corvantis::IPv6Header::fromPacket(packet);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->ipVersion, 6);
  EXPECT_EQ(h->trafficClass, 0xab);
  EXPECT_EQ(h->flowLabel, 0x12345u);
  EXPECT_EQ(h->payloadLength, 32);
  EXPECT_EQ(h->hopLimit, 255);
  EXPECT_EQ(h->ipProtocolRaw(), 58);
  EXPECT_EQ(h->sourceAddressRaw.first, 0x0001020304050607u);
  EXPECT_EQ(h->sourceAddressRaw.second, 0x08090a0b0c0d0e0fu);
  EXPECT_EQ(h->destinationAddressRaw.second, 0xf8f9fafbfcfdfeffu);
  EXPECT_FALSE(corvantis::IPv6Header::fromPacket(std::span(packet).first(39)));
  packet[0] = 0x4a;
  EXPECT_FALSE(corvantis::IPv6Header::fromPacket(packet));
}
