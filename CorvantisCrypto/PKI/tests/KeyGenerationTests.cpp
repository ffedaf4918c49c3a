#include "CorvantisCrypto/PKI/KeyGeneration.hpp"

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "CorvantisCrypto/Certificates/Key.hpp"
#include "CorvantisCrypto/Certificates/KeyBacking.hpp"
#include "CorvantisCrypto/Certificates/OpenSSLKey.hpp"
#include "CorvantisCrypto/PKI/PKIError.hpp"
#include "PKITestSupport.hpp"

namespace corvantis::crypto {
namespace {

std::string groupName(EVP_PKEY* key) {
  char name[80] = {};
  std::size_t length = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &length) != 1) return {};
  return name;
}

TEST(KeyGenerationTest, EveryAlgorithmGivesAKeyOpenSSLAccepts) {
  const struct {
    KeyAlgorithm algorithm;
    Key::KeyType type;
    std::int64_t size;
    const char* group;
  } cases[] = {
      {KeyAlgorithm::rsa(2048), Key::KeyType::rsa, 2048, ""},
      {KeyAlgorithm::rsa(3072), Key::KeyType::rsa, 3072, ""},
      {KeyAlgorithm::ec(ECCurve::secp256r1), Key::KeyType::ec, 256, "prime256v1"},
      {KeyAlgorithm::ec(ECCurve::secp384r1), Key::KeyType::ec, 384, "secp384r1"},
      {KeyAlgorithm::ec(ECCurve::secp521r1), Key::KeyType::ec, 521, "secp521r1"},
      {KeyAlgorithm::ecOpenSSL("  prime256v1\n"), Key::KeyType::ec, 256, "prime256v1"},
      {KeyAlgorithm::ecOpenSSL("brainpoolP256r1"), Key::KeyType::ec, 256, "brainpoolP256r1"},
      {KeyAlgorithm::ecOpenSSL("1.3.132.0.10"), Key::KeyType::ec, 256, "secp256k1"},
      {KeyAlgorithm::ed25519(), Key::KeyType::ed25519, 256, ""},
      {KeyAlgorithm::ed448(), Key::KeyType::ed448, 456, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.algorithm.kind));
    SCOPED_TRACE(c.algorithm.named);
    const auto key = Key::generate(c.algorithm);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->keyClass(), Key::KeyClass::privateKey);
    EXPECT_EQ(key->keyType(), c.type);
    EXPECT_FALSE(key->keyBacking()->isSecurityFramework());
    const auto opensslKey = PKIBuilder::generateKey(c.algorithm);
    EXPECT_EQ(EVP_PKEY_get_bits(opensslKey->key()), c.size);
    EXPECT_EQ(groupName(opensslKey->key()), c.group);
    const auto der = key->keyBacking()->rawData();
    ASSERT_TRUE(der.has_value());
    const auto run = testing::runOpenSSLOn(*der, "openssl pkey -inform DER -in in -check -noout -text");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("valid"), std::string::npos) << run.output;
    if (c.type == Key::KeyType::rsa) EXPECT_NE(run.output.find("publicExponent: 65537"), std::string::npos);
  }
}

TEST(KeyGenerationTest, RefusedAlgorithms) {
  const struct {
    KeyAlgorithm algorithm;
    PKIError::Kind kind;
    const char* message;
  } cases[] = {
      {KeyAlgorithm::rsa(1024, 3), PKIError::Kind::invalidInput, "RSA keys smaller than 2048 bits are not supported"},
      {KeyAlgorithm::rsa(2047), PKIError::Kind::invalidInput, "RSA keys smaller than 2048 bits are not supported"},
      {KeyAlgorithm::rsa(2048, 3), PKIError::Kind::invalidInput, "Only RSA exponent 65537 is supported"},
      {KeyAlgorithm::rsa(std::int64_t{1} << 31), PKIError::Kind::invalidInput, "RSA key size is too large"},
      {KeyAlgorithm::ecOpenSSL(""), PKIError::Kind::invalidInput, "OpenSSL EC curve name must not be empty"},
      {KeyAlgorithm::ecOpenSSL(" \t\n"), PKIError::Kind::invalidInput, "OpenSSL EC curve name must not be empty"},
      {KeyAlgorithm::ecOpenSSL(" noSuchCurve "), PKIError::Kind::invalidInput, "Unknown OpenSSL EC curve ' noSuchCurve '"},
      {KeyAlgorithm::ecOpenSSL(" rsaEncryption\n"), PKIError::Kind::unsupported,
       "OpenSSL EC curve 'rsaEncryption' is not supported by this OpenSSL build/provider"},
  };
  for (const auto& c : cases) {
    try {
      Key::generate(c.algorithm);
      ADD_FAILURE() << c.message;
    } catch (const PKIError& error) {
      EXPECT_EQ(error.kind(), c.kind);
      EXPECT_EQ(error.message(), c.message);
    }
  }
}

TEST(KeyGenerationTest, SecurityFrameworkBackingIsUnavailable) {
  try {
    Key::generate(KeyAlgorithm::ed25519(), Key::PreferredBacking::appleSecurity);
    ADD_FAILURE();
  } catch (const PKIError& error) {
    EXPECT_EQ(error.description(), "OpenSSL failure: Unable to import generated key into Security.framework");
  }
  EXPECT_EQ(Key::generate(KeyAlgorithm::ed25519(), Key::PreferredBacking::openSSL)->keyType(), Key::KeyType::ed25519);
}

TEST(SignatureDigestTest, DigestPerKeyAndChoice) {
  const auto rsa = Key::generate(KeyAlgorithm::rsa(4096));
  const auto p256 = Key::generate(KeyAlgorithm::ec(ECCurve::secp256r1));
  const auto p384 = Key::generate(KeyAlgorithm::ec(ECCurve::secp384r1));
  const auto p521 = Key::generate(KeyAlgorithm::ec(ECCurve::secp521r1));
  const auto ed448 = Key::generate(KeyAlgorithm::ed448());
  const auto ed25519 = Key::generate(KeyAlgorithm::ed25519());
  const struct {
    const Key* key;
    SignatureDigest digest;
    int nid;  // 0: no separate digest
  } cases[] = {
      {rsa.get(), SignatureDigest::automatic, 672},   {p256.get(), SignatureDigest::automatic, 672},
      {p384.get(), SignatureDigest::automatic, 673},  {p521.get(), SignatureDigest::automatic, 674},
      {ed448.get(), SignatureDigest::automatic, 0},   {ed25519.get(), SignatureDigest::automatic, 0},
      {rsa.get(), SignatureDigest::sha512, 674},      {p521.get(), SignatureDigest::sha256, 672},
      {p256.get(), SignatureDigest::sha384, 673},
  };
  for (const auto& c : cases) {
    const EVP_MD* md = PKIBuilder::messageDigest(*c.key, c.digest);
    EXPECT_EQ(md == nullptr ? 0 : EVP_MD_get_type(md), c.nid) << c.key->keySize();
  }
  for (const auto* key : {ed448.get(), ed25519.get()}) {
    for (const auto digest : {SignatureDigest::sha256, SignatureDigest::sha384, SignatureDigest::sha512}) {
      try {
        PKIBuilder::messageDigest(*key, digest);
        ADD_FAILURE();
      } catch (const PKIError& error) {
        EXPECT_EQ(error.description(), "Unsupported: EdDSA keys do not support externally selected digests");
      }
    }
  }
}

}  // namespace
}  // namespace corvantis::crypto
