// What is read from a token's objects, without a token.

#include "platform/security/TokenIdentities.hpp"
#include "tests/support/IdentityFiles.hpp"
#include "tests/support/SecretServiceSession.hpp"

#include <gtest/gtest.h>

#include <openssl/ec.h>

namespace platform {
namespace {

using detail::TokenObject;

TEST(TokenObjects, CertificatesPairWithKeysOfTheirId)
{
    if (!test::findProgram("openssl"))
        GTEST_SKIP() << "openssl is not installed";
    test::IdentityFiles files;
    auto rsa = files.make("rsa", "rsa", "pw");
    auto ec = files.make("ec", "ec", "pw");
    ASSERT_FALSE(rsa.p12.empty() || ec.p12.empty());
    auto padded = rsa.certificateDer;
    padded.push_back(0);

    std::vector<TokenObject> certificates = {
        {{1}, rsa.certificateDer},  // paired
        {{2}, ec.certificateDer},   // paired
        {{3}, ec.certificateDer},   // no key of that ID
        {{}, rsa.certificateDer},   // no ID: the empty key ID must not pair with it
        {{4}, padded},              // not exactly DER
        {{5}, {}},                  // no value
    };
    std::vector<TokenObject> keys = {{{2}, {}}, {{1}, {}}, {{}, {}}, {{4}, {}}, {{5}, {}}};
    auto pairs = detail::pairTokenObjects(certificates, keys);
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].certificate, 0u);
    EXPECT_EQ(pairs[0].keyType, SecItem::KeyType::rsa);
    EXPECT_EQ(pairs[0].keySizeInBits, 2048);
    EXPECT_EQ(pairs[1].certificate, 1u);
    EXPECT_EQ(pairs[1].keyType, SecItem::KeyType::ec);
    EXPECT_EQ(pairs[1].keySizeInBits, 256);
}

TEST(TokenObjects, EcdsaSignaturesBecomeDer)
{
    // r = 1, s = 0x80 (a high bit, which DER must pad with a zero byte).
    Data raw = {0, 0, 0, 1, 0, 0, 0, 0x80};
    auto der = detail::ecdsaSignatureToDer(raw);
    ASSERT_TRUE(der);
    EXPECT_EQ(*der, (Data{0x30, 0x07, 0x02, 0x01, 0x01, 0x02, 0x02, 0x00, 0x80}));
    EXPECT_FALSE(detail::ecdsaSignatureToDer(Data{}));
    EXPECT_FALSE(detail::ecdsaSignatureToDer(Data{1, 2, 3}));
}

TEST(TokenObjects, TokenIdentifierIsLabelAndSerialWithoutPadding)
{
    std::string label = "Tamberlyn Test" + std::string(18, ' ');
    std::string serial = "a1b2c3d4e5f6    ";
    EXPECT_EQ(detail::tokenIdentifier({reinterpret_cast<const std::uint8_t*>(label.data()), label.size()},
                                      {reinterpret_cast<const std::uint8_t*>(serial.data()), serial.size()}),
              "Tamberlyn Test a1b2c3d4e5f6");
}

} // namespace
} // namespace platform
