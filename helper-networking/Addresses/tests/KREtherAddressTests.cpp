#include "helper-networking/Addresses/KREtherAddress.hpp"

#include <gtest/gtest.h>

using kr::KREtherAddress;

TEST(KREtherAddress, ParseAndFormat)
{
    struct Case {
        const char* text;
        const char* formatted; // null: refused
    };
    const Case cases[] = {
        {"0:1:2:3:4:5", "00:01:02:03:04:05"},
        {"AA:bb:Cc:dd:EE:ff", "aa:bb:cc:dd:ee:ff"},
        {"02:00:5e:10:00:01", "02:00:5e:10:00:01"},
        {"0:1:2:3:4", nullptr},
        {"0:1:2:3:4:g", nullptr},
        {"0:1:2:3:4:5:6", nullptr},
        {"000:1:2:3:4:5", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto address = KREtherAddress::etherAddressWithAddress(std::string(c.text));
        ASSERT_EQ(address.has_value(), c.formatted != nullptr);
        if (!address) continue;
        EXPECT_EQ(address->address(), c.formatted);
        EXPECT_EQ(KREtherAddress::etherAddressWithAddress(address->address()), address);
    }
    EXPECT_FALSE(KREtherAddress::etherAddressWithAddress(std::nullopt));

    auto address = *KREtherAddress::etherAddressWithAddress(std::string("0:1:2:3:4:5"));
    EXPECT_FALSE(address.setAddress(std::string("1:2:3:4:5")));
    EXPECT_FALSE(address.setAddress(std::nullopt));
    EXPECT_EQ(address.address(), "00:01:02:03:04:05");
    EXPECT_EQ(address.addressAsData(), (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5}));
}

TEST(KREtherAddress, RandomLocalAddressesAreUnicastAndLocal)
{
    bool differ = false;
    auto first = KREtherAddress::etherAddressWithRandomLocalAddress();
    for (int i = 0; i < 500; ++i) {
        auto address = KREtherAddress::etherAddressWithRandomLocalAddress();
        const auto byte = address.addressAsData()[0];
        ASSERT_EQ(byte & 1, 0);
        ASSERT_EQ(byte & 2, 2);
        ASSERT_NE(std::string("26ae").find(address.address()[1]), std::string::npos);
        differ = differ || !(address == first);
    }
    EXPECT_TRUE(differ);
}

TEST(KREtherAddress, InterfacesWithoutAnEthernetAddressGiveNothing)
{
    EXPECT_FALSE(KREtherAddress::etherAddressForInterface("no-such-if0"));
    EXPECT_FALSE(KREtherAddress::etherAddressForInterface(""));
    EXPECT_FALSE(KREtherAddress::etherAddressForInterface("lo"));
}
