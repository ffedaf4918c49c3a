#include "helper-networking/Addresses/KRIPAddress.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <optional>
#include <string>

using kr::BSDSockAddr;
using kr::KRIPAddress;
using kr::KRIPNetwork;

TEST(KRIPAddress, TextForms)
{
    struct Case {
        const char* text;
        std::int64_t version;
        std::optional<std::string> address;
    };
    const Case cases[] = {
        {"10.8.0.1", 4, "10.8.0.1"},
        {"0a080001", 4, "10.8.0.1"},
        {"0x0a080001", 4, "10.8.0.1"},
        {"0X0a080001", 0, std::nullopt},
        {"0A080001", 0, std::nullopt},
        {"2001:DB8:0:0::1", 6, "2001:db8::1"},
        {"fe80::1%en0", 0, std::nullopt},
        {"", 0, std::nullopt},
        {"10.8.0", 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto address = KRIPAddress::ipAddressWithAddress(std::string(c.text));
        EXPECT_EQ(address.has_value(), c.version != 0);
        if (address) {
            EXPECT_EQ(address->ipVersion(), c.version);
            EXPECT_EQ(address->address(), c.address);
        }
    }
    EXPECT_FALSE(KRIPAddress::ipAddressWithAddress(std::nullopt));
    EXPECT_FALSE(KRIPAddress::isValidAddress("10.0.0.1", 5));
}

TEST(KRIPAddress, ArpaNames)
{
    EXPECT_EQ(KRIPAddress::ipAddressWithAddress(std::string("10.1.2.3"))->arpaAddress(), "3.2.1.10.in-addr.arpa");
    auto v6 = KRIPAddress::ipAddressWithAddress(std::string("2001:db8::1"))->arpaAddress();
    ASSERT_TRUE(v6);
    EXPECT_EQ(*v6, "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa");
    EXPECT_FALSE(KRIPAddress().arpaAddress());
}

TEST(KRIPAddress, SockAddrsAndBytes)
{
    BSDSockAddr zeroFamily;
    zeroFamily.bytes[4] = 192;
    zeroFamily.bytes[7] = 1;
    auto v4 = KRIPAddress::ipAddressWithSockAddr(zeroFamily);
    EXPECT_EQ(v4.ipVersion(), 4);
    EXPECT_EQ(v4.address(), "192.0.0.1");

    BSDSockAddr other;
    other.bytes[1] = 18;
    EXPECT_EQ(KRIPAddress::ipAddressWithSockAddr(other).ipVersion(), 0);

    auto six = KRIPAddress::ipAddressWithAddressBytes(std::vector<std::uint8_t>(16, 0xff), 6);
    ASSERT_TRUE(six);
    EXPECT_EQ(six->address(), "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
    EXPECT_EQ(six->getSockAddr()->family(), kr::kBSDFamilyInet6);
    EXPECT_FALSE(KRIPAddress::ipAddressWithAddressBytes(std::vector<std::uint8_t>(15, 0), 6));
    EXPECT_FALSE(KRIPAddress::ipAddressWithAddressBytes(std::vector<std::uint8_t>(3, 0), 4));
    EXPECT_FALSE(KRIPAddress::ipAddressWithAddressBytes(std::vector<std::uint8_t>(16, 0), 5));

    // Text sets only the family and address bytes; the length byte stays zero.
    auto fromText = KRIPAddress::ipAddressWithAddress(std::string("::1"));
    EXPECT_EQ(fromText->getSockAddr()->length(), 0);

    sockaddr_storage linux{};
    socklen_t length = 0;
    ASSERT_TRUE(fromText->toLinuxSockAddr(linux, length));
    EXPECT_EQ(linux.ss_family, AF_INET6);
    EXPECT_EQ(length, sizeof(sockaddr_in6));
    auto back = KRIPAddress::ipAddressWithLinuxSockAddr(reinterpret_cast<sockaddr*>(&linux));
    EXPECT_EQ(back.address(), "::1");
    EXPECT_EQ(back.getSockAddr()->length(), kr::kBSDSockAddrIn6Size);
}

TEST(KRIPAddress, EqualityHashAndArchive)
{
    auto a = KRIPNetwork::initWithAddressAndMask(std::string("10.0.0.0/8"));
    auto b = KRIPNetwork::initWithAddressAndMask(std::string("10.0.0.0/16"));
    EXPECT_TRUE(a->isEqualToIPAddress(&*b));
    EXPECT_EQ(a->hash(), b->hash());
    EXPECT_FALSE(a->isEqualToIPAddress(nullptr));
    auto decoded = KRIPAddress::decodeAddress(a->encodedAddress());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->address(), "10.0.0.0");
    EXPECT_FALSE(KRIPAddress::decodeAddress(std::nullopt));
}

TEST(KRIPNetwork, TextsPrefixesAndMasks)
{
    struct Case {
        const char* text;
        std::optional<std::string> addressAndMask;
        std::optional<std::string> shortForm;
        std::int64_t prefix;
    };
    const Case cases[] = {
        {"10.8.0.0/24", "10.8.0.0/255.255.255.0", "10.8.0.0/24", 24},
        {" 10.8.0.0/255.255.255.0\n", "10.8.0.0/255.255.255.0", "10.8.0.0/24", 24},
        {"10.8.0.0/0xffffff00", "10.8.0.0/255.255.255.0", "10.8.0.0/24", 24},
        {"10.8.0.0/255.0.255.0", "10.8.0.0/0.0.0.0", "10.8.0.0/0", 0},
        {"10.0.0.0/33", std::nullopt, std::nullopt, -1},
        {"10.0.0.0/-1", std::nullopt, std::nullopt, -1},
        {"fd00::/129", std::nullopt, std::nullopt, -1},
        {"fd00::/128", "fd00::/128", "fd00::/128", 128},
        {"fd00::/64", "fd00::/64", "fd00::/64", 64},
        {"fd00::/x", std::nullopt, std::nullopt, -1},
        {"10.0.0.0", std::nullopt, std::nullopt, -1},
        {"10.0.0.0/8/8", std::nullopt, std::nullopt, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto network = KRIPNetwork::initWithAddressAndMask(std::string(c.text));
        ASSERT_TRUE(network);
        EXPECT_EQ(network->addressAndMask(), c.addressAndMask);
        EXPECT_EQ(network->shortAddressAndMask(), c.shortForm);
        EXPECT_EQ(network->prefix(), c.prefix);
    }
    EXPECT_EQ(KRIPNetwork::initWithAddress(std::string("10.0.0.0"), std::string("0xffffff00"))->mask(), "255.255.255.0");
    EXPECT_FALSE(KRIPNetwork::initWithAddress(std::nullopt, std::string("255.0.0.0")));
}

TEST(KRIPNetwork, PrefixAboveThirtyTwoLeavesAValidNetworkAlone)
{
    auto network = KRIPNetwork::initWithAddress("10.1.0.0", 16);
    network.setAddress("10.2.0.0", 40);
    EXPECT_EQ(network.shortAddressAndMask(), "10.1.0.0/16");
}

TEST(KRIPNetwork, MaskTable)
{
    EXPECT_EQ(KRIPNetwork::ipv4CIDRToMask(0), "0.0.0.0");
    EXPECT_EQ(KRIPNetwork::ipv4CIDRToMask(1), "128.0.0.0");
    EXPECT_EQ(KRIPNetwork::ipv4CIDRToMask(23), "255.255.254.0");
    EXPECT_EQ(KRIPNetwork::ipv4CIDRToMask(32), "255.255.255.255");
    EXPECT_FALSE(KRIPNetwork::ipv4CIDRToMask(33));
    EXPECT_FALSE(KRIPNetwork::ipv4CIDRToMask(-1));
    for (std::int64_t n = 0; n <= 32; ++n) EXPECT_EQ(KRIPNetwork::ipv4MaskToCIDR(*KRIPNetwork::ipv4CIDRToMask(n)), n);
    EXPECT_EQ(KRIPNetwork::ipv4MaskToCIDR("255.0.255.0"), 0);

    EXPECT_EQ(KRIPNetwork::initWithAddress("10.0.0.0", 24).maskAsInt(), 0xffffff00u);
    EXPECT_EQ(KRIPNetwork::initWithAddress("10.0.0.0", 0).maskAsInt(), 0u);
    EXPECT_EQ(KRIPNetwork::initWithAddress("fd00::", 48).maskAsInt(), 48u);
    KRIPNetwork byMask = KRIPNetwork::initWithAddress("10.0.0.0", 8);
    byMask.setMask(*KRIPAddress::ipAddressWithAddress(std::string("255.255.0.0")));
    EXPECT_EQ(byMask.maskAsInt(), 0xffff0000u);
    EXPECT_EQ(KRIPNetwork().maskAsInt(), 0u);
}

TEST(KRIPNetwork, Containment)
{
    struct Case {
        const char* network;
        const char* address;
        bool contained;
    };
    const Case cases[] = {
        {"10.0.0.0/8", "10.255.1.2", true},
        {"10.0.0.0/8", "11.0.0.1", false},
        {"10.0.0.1/8", "10.0.0.1", false},
        {"0.0.0.0/0", "192.0.2.1", true},
        {"::/0", "2001:db8::1", true},
        {"2001:db8::/32", "2001:db8:ffff::1", true},
        {"2001:db8::/32", "2001:db9::1", false},
        {"2001:db8::1/128", "2001:db8::1", true},
        {"2001:db8::1/128", "2001:db8::2", false},
        {"2001:db8:0:1::/64", "2001:db8:0:1:ffff::1", true},
        {"2001:db8::/33", "2001:db8:8000::1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.network) + " " + c.address);
        auto network = KRIPNetwork::initWithAddressAndMask(std::string(c.network));
        auto address = KRIPAddress::ipAddressWithAddress(std::string(c.address));
        EXPECT_EQ(network->networkContainsIPAddress(*address), c.contained);
    }
    // Only a mask: the mask decides.
    KRIPNetwork byMask = KRIPNetwork::initWithAddress("10.1.0.0", 32);
    byMask.setMask(*KRIPAddress::ipAddressWithAddress(std::string("255.255.0.0")));
    EXPECT_TRUE(byMask.networkContainsIPAddress(*KRIPAddress::ipAddressWithAddress(std::string("10.1.9.9"))));
    EXPECT_FALSE(KRIPNetwork().networkContainsIPAddress(KRIPAddress()));
}

TEST(KRIPNetwork, IsDefault)
{
    struct Case {
        const char* text;
        bool isDefault;
    };
    const Case cases[] = {
        {"0.0.0.0/0.0.0.0", true}, {"0.0.0.0/8", true}, {"::/0", true},
        {"::/1", false},          {"10.0.0.0/0", false}, {"bogus", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(KRIPNetwork::initWithAddressAndMask(std::string(c.text))->isDefault(), c.isDefault);
    }
    // A mask with a length byte and non-zero bytes is not default.
    KRIPNetwork network = KRIPNetwork::initWithAddress("0.0.0.0", 0);
    BSDSockAddr mask;
    mask.bytes[0] = kr::kBSDSockAddrInSize;
    mask.bytes[1] = kr::kBSDFamilyInet;
    mask.bytes[4] = 255;
    network.setMask(KRIPAddress::ipAddressWithSockAddr(mask));
    EXPECT_FALSE(network.isDefault());
}

TEST(KRIPNetwork, PrefixFromSockAddr)
{
    struct Case {
        std::uint8_t length;
        std::vector<std::uint8_t> maskBytes;
        std::int64_t prefix;
    };
    const Case cases[] = {
        {0, {255, 255}, 0},
        {28, {255, 255, 255, 255, 255, 255, 255, 255}, 64},
        {28, {255, 254}, 15},
        {28, {255, 0, 255}, 16}, // each byte counts by itself
        {28, {255, 1}, -1},
        {28, {}, 0},
        {12, {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255}, 128},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        BSDSockAddr sockAddr;
        sockAddr.bytes[0] = c.length;
        sockAddr.bytes[1] = kr::kBSDFamilyInet6;
        std::copy(c.maskBytes.begin(), c.maskBytes.end(), sockAddr.bytes.begin() + kr::kBSDIn6AddrOffset);
        KRIPNetwork network = KRIPNetwork::initWithAddress("fd00::", 8);
        network.setPrefixAsSockAddr(&sockAddr);
        EXPECT_EQ(network.prefix(), c.prefix);
    }
    KRIPNetwork network = KRIPNetwork::initWithAddress("fd00::", 8);
    network.setPrefixAsSockAddr(nullptr);
    EXPECT_EQ(network.prefix(), -1);
}
