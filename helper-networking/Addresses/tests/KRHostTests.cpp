#include "helper-networking/Addresses/KRHost.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using kr::KRHost;
using kr::KRIPAddress;

namespace {

// Records the names it is asked for and answers from a fixed list (none: the lookup fails).
class FakeHost : public KRHost {
public:
    FakeHost(const std::string& name, std::optional<std::vector<std::string>> answer)
        : KRHost(name), answer_(std::move(answer))
    {
    }
    std::optional<std::vector<KRIPAddress>> _dnsLookup(const std::string& name, std::int64_t) override
    {
        asked.push_back(name);
        if (!answer_) return std::nullopt;
        std::vector<KRIPAddress> found;
        for (const auto& text : *answer_) found.push_back(*KRIPAddress::ipAddressWithAddress(text));
        return found;
    }
    std::vector<std::string> asked;
    std::optional<std::vector<std::string>> answer_;
};

} // namespace

TEST(KRHost, LiteralAddressesNeverResolve)
{
    struct Case {
        const char* name;
        const char* address;
    };
    const Case cases[] = {{"10.0.0.1", "10.0.0.1"}, {"::1", "::1"}, {"deadbeef", "222.173.190.239"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost host(c.name, std::nullopt);
        EXPECT_EQ(host.domainName(), c.name);
        ASSERT_TRUE(host.address());
        EXPECT_EQ(host.address()->address(), c.address);
        EXPECT_TRUE(host.asked.empty());
    }
}

TEST(KRHost, ResolvesTheEncodedNameOnceAndFiltersByVersion)
{
    FakeHost host("bücher.example", std::vector<std::string>{"192.0.2.1", "2001:db8::1", "192.0.2.2"});
    EXPECT_EQ(host.domainName(), "xn--bcher-kva.example");
    EXPECT_EQ(host.address()->address(), "192.0.2.1");
    EXPECT_EQ(host.addressIPv6()->address(), "2001:db8::1");
    EXPECT_EQ(host.addressesIPv4()->size(), 2u);
    auto random = host.randomAddress();
    ASSERT_TRUE(random);
    EXPECT_EQ(host.asked, std::vector<std::string>{"xn--bcher-kva.example"});

    FakeHost v4only("v4.example", std::vector<std::string>{"192.0.2.1"});
    EXPECT_FALSE(v4only.addressesIPv6());
    EXPECT_FALSE(v4only.addressIPv6());
}

TEST(KRHost, AFailedLookupIsTriedAgain)
{
    FakeHost host("nowhere.example", std::nullopt);
    EXPECT_FALSE(host.address());
    EXPECT_FALSE(host.randomAddress());
    EXPECT_FALSE(host.addressesIPv4());
    EXPECT_EQ(host.asked.size(), 3u);
}

TEST(KRHost, SystemLookupListsEachAddressOnce)
{
    // The resolver answers a literal once per socket type.
    KRHost host("unused");
    auto found = host._dnsLookup("127.0.0.1", 0);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->front().address(), "127.0.0.1");
    EXPECT_FALSE(host._dnsLookup("::1", 4));
}

TEST(KRHost, IDNA)
{
    struct Case {
        const char* text;
        const char* encoded;
    };
    const Case cases[] = {
        {"bücher", "xn--bcher-kva"},
        {"bücher.Example.COM", "xn--bcher-kva.Example.COM"},
        {"Bücher.example", "xn--Bcher-kva.example"},
        {"user@bücher.example", "user@xn--bcher-kva.example"},
        {"ｅｘａｍｐｌｅ．com", "example.com"}, // full-width letters and the ideographic full stop fold
        {"..a..", "..a.."},
        {"münchen", "xn--mnchen-3ya"},
        {"日本語", "xn--wgv71a119e"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(KRHost::IDNAEncodedString(c.text), c.encoded);
    }
    EXPECT_EQ(KRHost::IDNADecodedString("XN--bcher-kva.example"), "bücher.example");
    EXPECT_EQ(KRHost::IDNADecodedString("user@xn--bcher-kva.example"), "user@bücher.example");
    EXPECT_EQ(KRHost::IDNADecodedString("xn--BCHER-KVA"), "BüCHER");
    // A label that does not decode is left out, separators stay.
    EXPECT_EQ(KRHost::IDNADecodedString("xn--bcher-k!a.example"), ".example");
}

TEST(KRHost, PunycodeRefusals)
{
    EXPECT_EQ(KRHost::punycodeDecodedString("bcher-KVA"), "bücher");
    EXPECT_FALSE(KRHost::punycodeDecodedString("bcher-kv!"));
    EXPECT_FALSE(KRHost::punycodeDecodedString("bcher-kv")); // ends inside a number
    EXPECT_FALSE(KRHost::punycodeDecodedString("bü-kva"));   // non-basic before the delimiter
    // A label DNS could not hold is refused rather than worked on.
    EXPECT_FALSE(KRHost::punycodeEncodedString(std::string(200, 'a') + "ü"));
    EXPECT_FALSE(KRHost::punycodeEncodedString(std::string(58, 'a') + "{")); // 59 and "-" do not fit
    EXPECT_FALSE(KRHost::punycodeDecodedString(std::string(100, 'a') + "-kva"));
    EXPECT_EQ(KRHost::IDNAEncodedString(std::string(200, 'a') + "ü.example"), ".example");
    // NUL counts as outside U+0001..U+007F but is basic to Punycode: the label is all basic.
    EXPECT_EQ(KRHost::IDNAEncodedString(std::string(58, 'a') + '\0' + ".example"), ".example");
    EXPECT_EQ(KRHost::IDNAEncodedString(std::string(57, 'a') + '\0' + ".example"),
              "xn--" + std::string(57, 'a') + '\0' + "-.example");
}
