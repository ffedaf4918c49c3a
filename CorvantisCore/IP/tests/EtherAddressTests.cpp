#include "CorvantisCore/IP/EtherAddress.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "CorvantisCore/IP/DecodingError.hpp"

using corvantis::EtherAddress;

TEST(EtherAddress, ParsesText) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"00:1A:2b:3c:4D:5e", "00:1a:2b:3c:4d:5e"},
      {"00-1a-2b-3c-4d-5e", "00:1a:2b:3c:4d:5e"},
      {"0:1:2:3:4:5", "00:01:02:03:04:05"},
      {"ff:ff:ff:ff:ff:ff", "ff:ff:ff:ff:ff:ff"},
      {"+a:1:2:3:4:5", "0a:01:02:03:04:05"},
      {"00:1a:2b:3c:4d", std::nullopt},
      {"00:1a:2b:3c:4d:5e:6f", std::nullopt},
      {"00:1a:2b-3c-4d-5e", std::nullopt},
      {"000:1a:2b:3c:4d:5e", std::nullopt},
      {"00:1a:2b:3c:4d:zz", std::nullopt},
      {"00::2b:3c:4d:5e", std::nullopt},
      {" 00:1a:2b:3c:4d:5e", std::nullopt},
      {"00:1a:2b:3c:4d:5e ", std::nullopt},
      {"+:1:2:3:4:5", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    auto a = EtherAddress::fromAddress(text);
    ASSERT_EQ(a.has_value(), expected.has_value()) << text;
    if (a) {
      EXPECT_EQ(a->address(), *expected);
      EXPECT_EQ(a->description(), *expected);
    }
  }
}

TEST(EtherAddress, BytesAndEquality) {
  const std::vector<std::uint8_t> six = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
  auto fromBytes = EtherAddress::fromEtherAddr(six);
  ASSERT_TRUE(fromBytes);
  EXPECT_EQ(*fromBytes, *EtherAddress::fromAddress("00-1A-2B-3C-4D-5E"));
  EXPECT_EQ(fromBytes->data(), six);
  EXPECT_FALSE(EtherAddress::fromEtherAddr(std::vector<std::uint8_t>(5)));
  EXPECT_FALSE(EtherAddress::fromEtherAddr(std::vector<std::uint8_t>(7)));
  EXPECT_NE(*fromBytes, *EtherAddress::fromAddress("00:1a:2b:3c:4d:5f"));
}

TEST(EtherAddress, Encoding) {
  auto a = *EtherAddress::fromAddress("02:00:5e:10:00:01");
  EXPECT_EQ(a.encode(), nlohmann::json({{"address", "02:00:5e:10:00:01"}}));
  EXPECT_EQ(EtherAddress::decode(a.encode()), a);
  for (const auto& bad : {nlohmann::json({{"address", "02:00"}}), nlohmann::json({{"address", 2}}), nlohmann::json::object()})
    EXPECT_THROW(EtherAddress::decode(bad), corvantis::DecodingError) << bad.dump();
}

TEST(EtherAddress, RandomLocalAddressesAreUnicastAndLocallyAdministered) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto a = EtherAddress::random(true);
    EXPECT_EQ(a.bytes()[0] & 0x03, 0x02) << a.address();
    EXPECT_NE(std::string("26ae").find(a.address()[1]), std::string::npos) << a.address();
    seen.insert(a.address());
  }
  EXPECT_GT(seen.size(), 190u);
  // Without the local flag the first byte is left as it came.
  bool sawGroupOrUniversal = false;
  for (int i = 0; i < 200 && !sawGroupOrUniversal; ++i)
    sawGroupOrUniversal = (EtherAddress::random(false).bytes()[0] & 0x03) != 0x02;
  EXPECT_TRUE(sawGroupOrUniversal);
}

TEST(EtherAddress, InterfaceLookups) {
  // Loopback has no Ethernet address; names that are not one path component are refused.
  for (const char* name : {"lo", "", "..", "../lo", "eth0/../lo", "nosuchif0"})
    EXPECT_FALSE(EtherAddress::fromInterface(name)) << name;

  // Every Ethernet interface in sysfs is listed with its own address.
  auto listed = EtherAddress::systemEtherAddresses();
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net")) {
    auto name = entry.path().filename().string();
    if (auto a = EtherAddress::fromInterface(name)) {
      EXPECT_NE(std::find(listed.begin(), listed.end(), *a), listed.end()) << name;
    }
  }
  if (auto first = EtherAddress::firstInterface()) {
    EXPECT_NE(std::find(listed.begin(), listed.end(), *first), listed.end());
  }
  if (auto primary = EtherAddress::defaultInterface()) {
    EXPECT_NE(std::find(listed.begin(), listed.end(), *primary), listed.end());
  }
}
