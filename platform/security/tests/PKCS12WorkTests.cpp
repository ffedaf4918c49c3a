// The key-derivation work a PKCS#12 file asks of its reader, counted before any is done, and
// the keychain tool's reading of such files.

#include "platform/security/PKCS12Work.hpp"
#include "platform/security/SecItemIdentity.hpp"
#include "tests/support/PKCS12Files.hpp"

#include <gtest/gtest.h>

#include <openssl/err.h>

using pkcs12test::Options;
using pkcs12test::pkcs12File;

namespace {

// Parses the DER with OpenSSL and says whether the derivations it asks for with this password stay
// within limit.
bool within(const std::vector<std::uint8_t>& der, const char* password, long limit)
{
    // d2i_PKCS12 moves the pointer it is given past what it read, so it gets a copy and der.data()
    // stays as it was.
    const unsigned char* p = der.data();
    std::unique_ptr<PKCS12, void (*)(PKCS12*)> p12(d2i_PKCS12(nullptr, &p, static_cast<long>(der.size())), PKCS12_free);
    EXPECT_TRUE(p12);
    // A file that does not parse has already failed the expectation above; the && keeps the null
    // pointer from the counter.
    bool result = p12 && platform::detail::pkcs12IterationsWithin(p12.get(), password, limit);
    // OpenSSL's error queue belongs to the thread, so whatever this file left there would
    // otherwise show up in later cases.
    ERR_clear_error();
    return result;
}

} // namespace

TEST(PKCS12Work, CountsEveryDerivationTheReaderMakes)
{
    struct Case {
        const char* name;
        Options options;
        // The exact total for the file: a limit equal to it must pass and a limit one lower must
        // fail, which pins the count from both sides.
        long enough;  // one less is too little
    };
    // A value of -1 leaves out that encryption or the MAC, so each row shows what one part adds.
    // The first row has all three at 1000 iterations, 1000 + 1000 + 1000 = 3000; the last counts
    // its MAC twice, 2 * 5000 = 10000.
    const Case cases[] = {
        {"MAC, key and certificates", {.iterations = 1000, .macIterations = 1000}, 3000},
        {"the key alone", {.certificateEncryption = -1, .iterations = 5000, .macIterations = -1}, 5000},
        {"the certificates alone", {.keyEncryption = -1, .iterations = 5000, .macIterations = -1}, 5000},
        {"PKCS#12 encryption of the certificates",
         {.keyEncryption = -1, .certificateEncryption = NID_pbe_WithSHA1And3_Key_TripleDES_CBC, .iterations = 5000,
          .macIterations = -1},
         5000},
        {"the MAC alone", {.keyEncryption = -1, .certificateEncryption = -1, .macIterations = 5000}, 5000},
        // Without a password the reader tries the MAC with no password and the empty one.
        {"the MAC without a password",
         {.password = "", .keyEncryption = -1, .certificateEncryption = -1, .macIterations = 5000},
         10000},
    };
    for (const auto& c : cases) {
        const auto der = pkcs12File(c.options);
        ASSERT_FALSE(der.empty()) << c.name;
        EXPECT_TRUE(within(der, c.options.password, c.enough)) << c.name;
        EXPECT_FALSE(within(der, c.options.password, c.enough - 1)) << c.name;
    }
}

TEST(PKCS12Work, KeychainReadingOfPKCS12Files)
{
    using platform::detail::PKCS12Refusal;
    // Also the base of the first two refusals below, which change only the password or cut off the
    // leading bytes.
    const auto good = pkcs12File({.iterations = 2048, .macIterations = 2048});
    auto read = platform::detail::identityFromPKCS12(good, "fuzz");
    ASSERT_TRUE(std::holds_alternative<platform::SecItem::Identity>(read));
    const auto& identity = std::get<platform::SecItem::Identity>(read);
    ASSERT_EQ(identity.certificateChain.size(), 1u);
    // What is read is what the keychain's own reader takes back.
    EXPECT_TRUE(platform::detail::identityFromStored(platform::detail::sha256Hex(identity.certificateChain.front()),
                                                     platform::detail::encodeChain(identity.certificateChain),
                                                     identity.privateKey));

    struct Case {
        const char* name;
        std::vector<std::uint8_t> file;
        std::string password;
        PKCS12Refusal refusal;
    };
    // Each row must give its own reason, not just fail: without its first four bytes the file no
    // longer begins as the outer DER structure, while the file without a key parses but holds no
    // identity.
    const Case cases[] = {
        {"wrong password", good, "wrong", PKCS12Refusal::unreadable},
        {"not PKCS#12", std::vector<std::uint8_t>(good.begin() + 4, good.end()), "fuzz", PKCS12Refusal::notPKCS12},
        {"certificate only", pkcs12File({.withKey = false}), "fuzz", PKCS12Refusal::noIdentity},
        // Refused before any of its billions of MAC iterations.
        {"endless MAC", pkcs12File({.macIterationsClaimed = 0x7fffffff}), "fuzz", PKCS12Refusal::tooCostly},
        {"endless MAC without a password", pkcs12File({.password = "", .macIterationsClaimed = 0x7fffffff}), "",
         PKCS12Refusal::tooCostly},
    };
    for (const auto& c : cases) {
        auto refused = platform::detail::identityFromPKCS12(c.file, c.password);
        ERR_clear_error();
        // Has to stop the test on failure, since std::get on the other alternative would throw.
        ASSERT_TRUE(std::holds_alternative<PKCS12Refusal>(refused)) << c.name;
        EXPECT_EQ(std::get<PKCS12Refusal>(refused), c.refusal) << c.name;
    }
}
