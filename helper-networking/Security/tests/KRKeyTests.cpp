#include "helper-networking/Security/KRKey.hpp"

#include "CorvantisCrypto/Certificates/Base64.hpp"
#include "tests/support/CertificateTestSupport.hpp"
#include "helper-networking/Buffer/KRLog.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

using kr::Data;
using kr::KRDERList;
using kr::KRDERValue;
using kr::KRKey;
using corvantis::crypto::test::runCommand;
using corvantis::crypto::test::ScratchFolder;

namespace {

std::string body(const std::string& pem)
{
    std::string text;
    bool inside = false;
    for (std::size_t at = 0; at < pem.size();) {
        const auto end = pem.find('\n', at);
        const std::string line = pem.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? pem.size() : end + 1;
        if (line.starts_with("-----BEGIN")) inside = true;
        else if (line.starts_with("-----END")) inside = false;
        else if (inside) text += line;
    }
    return text;
}

Data decoded(const std::string& pem) { return *corvantis::crypto::base64Decoded(body(pem)); }

// Keys made by the openssl program once for the suite.
class KRKeyFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        folder = new ScratchFolder();
        const std::string dir = folder->path().string();
        const std::string pass = KRKey::keyWrappingPassphrase();
        const std::string commands =
            "cd " + dir + " && openssl genrsa -traditional -out rsa.pem 2048 2>/dev/null"
            " && openssl pkey -in rsa.pem -out pkcs8.pem"
            " && openssl pkey -in rsa.pem -pubout -out public.pem"
            " && openssl pkcs8 -topk8 -v2 des3 -v2prf hmacWithSHA1 -passout pass:" + pass +
            " -in rsa.pem -out sha1.pem"
            " && openssl pkcs8 -topk8 -v2 des3 -passout pass:" + pass + " -in rsa.pem -out sha256.pem"
            " && openssl pkcs8 -topk8 -v2 aes-256-cbc -passout pass:" + pass + " -in rsa.pem -out aes.pem"
            " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem"
            " && openssl ec -in ec.pem -out ec-traditional.pem 2>/dev/null";
        ASSERT_EQ(runCommand(commands).exitCode, 0);
    }
    static void TearDownTestSuite()
    {
        delete folder;
        folder = nullptr;
    }
    static std::string text(const std::string& name)
    {
        const auto bytes = folder->read(name);
        return std::string(bytes.begin(), bytes.end());
    }
    static inline ScratchFolder* folder = nullptr;
};

TEST_F(KRKeyFiles, ReadsEveryPEMForm)
{
    const Data pkcs1 = decoded(text("rsa.pem"));
    struct Case {
        const char* file;
        kr::KRKeyClass keyClass;
        kr::KRKeyType keyType;
    } cases[] = {
        {"rsa.pem", kr::KRKeyClassPrivate, kr::KRKeyTypeRSA},
        {"pkcs8.pem", kr::KRKeyClassPrivate, kr::KRKeyTypeRSA},
        {"public.pem", kr::KRKeyClassPublic, kr::KRKeyTypeRSA},
        {"sha1.pem", kr::KRKeyClassPrivate, kr::KRKeyTypeRSA},
        {"sha256.pem", kr::KRKeyClassPrivate, kr::KRKeyTypeRSA},
        {"ec.pem", kr::KRKeyClassPrivate, kr::KRKeyTypeECDSA},
        {"ec-traditional.pem", kr::KRKeyClassPrivate, kr::KRKeyTypeECDSA},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto key = KRKey::keyWithPEMString(text(c.file));
        ASSERT_TRUE(key);
        EXPECT_EQ(key->keyClass(), c.keyClass);
        EXPECT_EQ(key->keyType(), c.keyType);
        EXPECT_TRUE(key->secKeyRef());
        EXPECT_EQ(key->keySize(), c.keyType == kr::KRKeyTypeRSA ? 2048 : 256);
        // Private RSA keys of every form come down to the same PKCS#1 bytes, exactly.
        if (c.keyType == kr::KRKeyTypeRSA && c.keyClass == kr::KRKeyClassPrivate) {
            EXPECT_EQ(key->rawData(), pkcs1);
        }
    }
    // A public key keeps the whole SubjectPublicKeyInfo; its kind comes from the algorithm.
    auto publicKey = KRKey::keyWithPEMString(text("public.pem"));
    EXPECT_EQ(publicKey->rawData(), decoded(text("public.pem")));
}

TEST_F(KRKeyFiles, RefusesWhatItCannotDecrypt)
{
    // PBES2 with AES is not the scheme exported keys use.
    EXPECT_FALSE(KRKey::keyWithPEMString(text("aes.pem")));
    // Another password gives other bytes, nearly always refused by the padding check.
    const auto right = KRKey::decryptPKCS8(decoded(text("sha256.pem")), KRKey::keyWrappingPassphrase());
    ASSERT_TRUE(right);
    EXPECT_NE(KRKey::decryptPKCS8(decoded(text("sha256.pem")), "wrongpass"), right);
    EXPECT_EQ(KRKey::decryptPKCS8(decoded(text("sha1.pem")), KRKey::keyWrappingPassphrase()), right);
}

TEST_F(KRKeyFiles, WritesPEMAndBase64)
{
    auto key = KRKey::keyWithPEMString(text("rsa.pem"));
    ASSERT_TRUE(key);
    auto pem = key->keyAsPEM();
    ASSERT_TRUE(pem);
    EXPECT_TRUE(pem->starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
    EXPECT_TRUE(pem->ends_with("\n-----END RSA PRIVATE KEY-----"));
    EXPECT_NE(pem->find("\r\n"), std::string::npos);  // 64-character lines
    auto again = KRKey::keyWithPEMString(*pem);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->rawData(), key->rawData());
    EXPECT_EQ(key->keyAsBase64(), corvantis::crypto::base64Encoded(*key->rawData()));

    // Without its bytes the key is exported from its OpenSSL form.
    auto bare = KRKey::keyWithSecKeyRef(key->secKeyRef());
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->rawData());
    EXPECT_EQ(bare->keyAsPKCS1(), key->rawData());
    auto publicKey = KRKey::keyWithPEMString(text("public.pem"));
    EXPECT_TRUE(publicKey->keyAsPEM()->starts_with("-----BEGIN RSA PUBLIC KEY-----"));
    bare->setKeyType(kr::KRKeyTypeAES);
    EXPECT_FALSE(bare->keyAsPEM());
}

TEST_F(KRKeyFiles, KeychainWithoutItsStoreHoldsNoKeyItems)
{
    // A key store folder open to others is refused, whoever runs the test (root included).
    const auto system = folder->path() / "system";
    std::filesystem::create_directories(system / "keychain");
    std::filesystem::permissions(system / "keychain", std::filesystem::perms(0755));
    ::setenv("TAMBERLYN_SYSTEM_DIR", system.c_str(), 1);
    struct Forget {
        ~Forget() { ::unsetenv("TAMBERLYN_SYSTEM_DIR"); }
    } forget;
    auto key = KRKey::keyWithPEMString(text("rsa.pem"));
    std::vector<std::string> lines;
    auto previous = kr::setKRLogSink([&](const std::string& line) { lines.push_back(line); });
    EXPECT_FALSE(key->inKeychain());
    EXPECT_TRUE(key->removeFromKeychain());
    EXPECT_FALSE(key->saveToKeychain());
    kr::setKRLogSink(previous);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("Save error: "));
    EXPECT_FALSE(KRKey().removeFromKeychain());
    EXPECT_FALSE(std::filesystem::exists(system / "keychain/items.plist"));
}

TEST(KRKeyPEM, LabelsDecideKindAndClass)
{
    const std::string body = "AQID";  // 01 02 03: not a key, but the conversion does not look inside
    struct Case {
        std::string label;
        std::optional<kr::KRKeyType> keyType;
        kr::KRKeyClass keyClass;
    } cases[] = {
        {"RSA PRIVATE KEY", kr::KRKeyTypeRSA, kr::KRKeyClassPrivate},
        {"DSA PUBLIC KEY", kr::KRKeyTypeDSA, kr::KRKeyClassPublic},
        {"EC PRIVATE KEY", kr::KRKeyTypeECDSA, kr::KRKeyClassPrivate},
        {"ECDSA PUBLIC KEY", kr::KRKeyTypeECDSA, kr::KRKeyClassPublic},
        {"OPENSSH PRIVATE KEY", std::nullopt, kr::KRKeyClassPrivate},
        {"ENCRYPTED PUBLIC KEY", std::nullopt, kr::KRKeyClassPublic},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        kr::KRKeyClass keyClass = 0;
        kr::KRKeyType keyType = 0;
        const std::string pem = "-----BEGIN " + c.label + "-----\r\n" + body + "\n-----END " + c.label + "-----";
        auto raw = KRKey::PEMToPKCS1(pem, &keyClass, &keyType);
        EXPECT_EQ(keyClass, c.keyClass);
        if (!c.keyType) {
            EXPECT_FALSE(raw);
            continue;
        }
        ASSERT_TRUE(raw);
        // Exactly the decoded body: no byte added.
        EXPECT_EQ(*raw, Data({1, 2, 3}));
        EXPECT_EQ(keyType, *c.keyType);
    }
    EXPECT_FALSE(KRKey::PEMToPKCS1("-----BEGIN CERTIFICATE-----\nAQID\n-----END CERTIFICATE-----", nullptr, nullptr));
    EXPECT_FALSE(KRKey::PEMToPKCS1("-----BEGIN RSA PRIVATE KEY-----\nA Q\n-----END RSA PRIVATE KEY-----", nullptr,
                                   nullptr));
    EXPECT_FALSE(KRKey::keyWithPEMString("-----BEGIN RSA PRIVATE KEY-----\nAQID\n-----END RSA PRIVATE KEY-----"));
}

TEST(KRKeyDER, FieldValues)
{
    struct Case {
        const char* name;
        Data bytes;
        std::optional<KRDERValue> value;
        std::uint64_t length;
    } cases[] = {
        {"INTEGER -1", {0x02, 0x01, 0xFF}, KRDERValue{std::int64_t{-1}}, 3},
        {"INTEGER 128", {0x02, 0x02, 0x00, 0x80}, KRDERValue{std::int64_t{128}}, 4},
        {"INTEGER of five bytes", {0x02, 0x05, 1, 2, 3, 4, 5}, KRDERValue{Data{1, 2, 3, 4, 5}}, 7},
        {"BOOLEAN", {0x01, 0x01, 0xFF}, KRDERValue{std::int64_t{-1}}, 3},
        {"BIT STRING", {0x03, 0x03, 0x00, 0xAB, 0xCD}, KRDERValue{Data{0xAB, 0xCD}}, 5},
        {"BIT STRING with 8 unused bits", {0x03, 0x02, 0x08, 0xAB}, std::nullopt, 0},
        {"OID", {0x06, 0x03, 0x2A, 0x86, 0x48}, KRDERValue{std::string("1.2.840")}, 5},
        {"OID cut off", {0x06, 0x02, 0x2A, 0x86}, std::nullopt, 0},
        {"PrintableString", {0x13, 0x02, 'h', 'i'}, KRDERValue{std::string("hi")}, 4},
        {"UTF8String not UTF-8", {0x0C, 0x01, 0xFF}, KRDERValue{Data{0xFF}}, 3},
        {"long-form length", {0x04, 0x81, 0x01, 0x7F}, KRDERValue{Data{0x7F}}, 4},
        {"NULL with zero length", {0x05, 0x00}, std::nullopt, 0},
        {"empty OCTET STRING", {0x04, 0x00}, std::nullopt, 0},
        {"long form saying zero", {0x03, 0x81, 0x00, 0x07}, std::nullopt, 0},
        {"indefinite length", {0x30, 0x80, 0x00, 0x00}, std::nullopt, 0},
        {"high tag number", {0x1F, 0x01, 0x00}, std::nullopt, 0},
        {"truncated content", {0x04, 0x05, 1, 2}, std::nullopt, 0},
        {"five length bytes", {0x04, 0x85, 0, 0, 0, 0, 1, 9}, std::nullopt, 0},
        // 0xFFFFFFF0 plus the header wraps to a small number in 32 bits.
        {"length near 2^32", {0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xF0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
         std::nullopt, 0},
        {"one byte", {0x04}, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint16_t header = 0;
        std::uint64_t length = 0;
        auto value = KRKey::parseNextDERField(c.bytes, &header, &length);
        EXPECT_EQ(value, c.value);
        if (value) {
            EXPECT_EQ(length, c.length);
            EXPECT_EQ(header, c.bytes[0] | c.bytes[1] << 8);
        }
    }
}

TEST(KRKeyDER, SequencesObjectIdentifiersAndNames)
{
    // INTEGER 5, SEQUENCE { OID of one byte }, then a field that ends the list
    const Data content = {0x02, 0x01, 0x05, 0x30, 0x03, 0x06, 0x01, 0x2A, 0xFF, 0x00};
    const KRDERList list = KRKey::parseDERSequenceData(content);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], KRDERValue{std::int64_t{5}});
    EXPECT_EQ(list[1], KRDERValue{KRDERList{KRDERValue{std::string("42")}}});

    EXPECT_EQ(KRKey::parseOid({0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01}), "1.2.840.113549.1.1.1");
    EXPECT_EQ(KRKey::parseOid({0x55, 0x04, 0x03}), "2.5.4.3");
    EXPECT_FALSE(KRKey::parseOid({0x2A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
    EXPECT_EQ(KRKey::oidToKeyType("1.2.840.113549.1.1.11"), kr::KRKeyTypeRSA);
    EXPECT_EQ(KRKey::oidToKeyType("2.16.840.1.101.3.4.3.2"), kr::KRKeyTypeDSA);
    EXPECT_EQ(KRKey::oidToKeyType("1.2.840.10045.2.1"), kr::KRKeyTypeECDSA);
    EXPECT_EQ(KRKey::oidToKeyType("1.3.101.112"), kr::KRKeyTypeUnknown);
    EXPECT_EQ(KRKey::keyTypeAsString(12), "Unknown");
    EXPECT_EQ(KRKey::keyTypeAsString(11), "ECSECPrimeRandom");
    EXPECT_EQ(KRKey::keyTypeAsString(5), "3DES");
    EXPECT_EQ(KRKey::keyTypeAsString(-1), "Unknown");
}

TEST(KRKeyCrypto, DerivationAndTripleDES)
{
    // RFC 6070: PBKDF2-HMAC-SHA1("password", "salt", 2 iterations, 20 bytes).
    auto derived = KRKey::keyForPassword("password", Data{'s', 'a', 'l', 't'}, 20, 2, kr::KRPRFHmacSHA1);
    ASSERT_TRUE(derived);
    EXPECT_EQ(corvantis::crypto::base64Encoded(*derived), "6mwBTcctb4zNHtkqzh1B8NjeiVc=");
    EXPECT_FALSE(KRKey::keyForPassword("password", Data{1}, 24, 1, 99));
    const Data iv(8, 0), ciphertext(16, 0x55);
    EXPECT_FALSE(KRKey::DES3DecryptData(ciphertext, iv, Data(16, 1)));  // not padded to 24
    EXPECT_FALSE(KRKey::DES3DecryptData(ciphertext, iv, Data(32, 1)));  // not cut to 24
}

} // namespace
