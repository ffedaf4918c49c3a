#include <gtest/gtest.h>

#include "CorvantisCrypto/Certificates/Identity.hpp"
#include "CorvantisCrypto/Certificates/Key.hpp"
#include "CorvantisCrypto/Certificates/KeyBacking.hpp"
#include "CorvantisCrypto/PKI/CertificateAuthority.hpp"
#include "CorvantisCrypto/PKI/PKIError.hpp"
#include "PKITestSupport.hpp"

namespace corvantis::crypto {
namespace {

using testing::errorOf;

using Encoding = Key::PrivateKeyPEMEncoding;
using testing::OpenSSLFolder;

Data bytes(const std::string& text) { return Data(text.begin(), text.end()); }

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(KeyExportTest, PublicHalf) {
  const auto key = Key::generate(KeyAlgorithm::ec(ECCurve::secp256r1));
  const auto publicKey = key->publicKey();
  EXPECT_EQ(publicKey->keyClass(), Key::KeyClass::publicKey);
  EXPECT_EQ(key->keyClass(), Key::KeyClass::privateKey);
  EXPECT_EQ(publicKey->publicKey(), publicKey);
  EXPECT_TRUE(publicKey->keyBacking()->pemString()->starts_with("-----BEGIN PUBLIC KEY-----"));
  const auto signature = key->signature(bytes("message"), Key::SignatureAlgorithm::ecdsa);
  EXPECT_TRUE(publicKey->verifySignature(signature, bytes("message"), Key::SignatureAlgorithm::ecdsa));
}

TEST(KeyExportTest, PrivateKeyPEMRoundTripsThroughOpenSSL) {
  for (const auto& algorithm : {KeyAlgorithm::rsa(2048), KeyAlgorithm::ec(ECCurve::secp384r1), KeyAlgorithm::ed25519()}) {
    const auto key = Key::generate(algorithm);
    const std::string pkcs8 = key->privateKeyPEM(Encoding::pkcs8);
    EXPECT_TRUE(pkcs8.starts_with("-----BEGIN PRIVATE KEY-----\n")) << pkcs8;
    auto run = testing::runOpenSSLOn(bytes(pkcs8), "openssl pkey -in in");
    EXPECT_EQ(run.output, pkcs8);
    if (algorithm.kind == KeyAlgorithm::Kind::ed25519) {
      // EdDSA keys have no traditional form.
      EXPECT_EQ(errorOf([&] { key->privateKeyPEM(Encoding::traditionalOpenSSL); }),
                PKIError::opensslFailure("Unable to export private key PEM"));
      continue;
    }
    const std::string traditional = key->privateKeyPEM(Encoding::traditionalOpenSSL);
    EXPECT_TRUE(traditional.starts_with(algorithm.kind == KeyAlgorithm::Kind::rsa ? "-----BEGIN RSA PRIVATE KEY-----"
                                                                                   : "-----BEGIN EC PRIVATE KEY-----"))
        << traditional;
    run = testing::runOpenSSLOn(bytes(traditional), "openssl pkey -in in -traditional");
    EXPECT_EQ(run.output, traditional);
    run = testing::runOpenSSLOn(bytes(traditional), "openssl pkey -in in");
    EXPECT_EQ(run.output, pkcs8);
  }
}

TEST(KeyExportTest, FormatsAndRefusals) {
  const auto key = Key::generate(KeyAlgorithm::ed25519());
  const auto raw = key->exportKey(Key::KeyFormat::raw);
  EXPECT_EQ(raw, *key->keyBacking()->rawData());
  EXPECT_EQ(key->exportKey(Key::KeyFormat::base64), bytes(*key->keyBacking()->base64String()));
  EXPECT_EQ(key->exportKey(Key::KeyFormat::pkcs8), bytes(key->privateKeyPEM(Encoding::pkcs8)));
  EXPECT_EQ(key->publicKey()->exportKey(Key::KeyFormat::pem), bytes(*key->publicKey()->keyBacking()->pemString()));

  const auto passwordPEM = PKIError::unsupported("Encrypted private key PEM export is not currently supported");
  const auto passwordExport = PKIError::unsupported("Password-protected key export is not currently supported");
  EXPECT_EQ(errorOf([&] { key->privateKeyPEM(Encoding::pkcs8, ""); }), passwordPEM);
  EXPECT_EQ(errorOf([&] { key->publicKey()->privateKeyPEM(Encoding::pkcs8, "x"); }),
            PKIError::invalidInput("Key is not a private key"));
  EXPECT_EQ(errorOf([&] { key->exportKey(Key::KeyFormat::raw, ""); }), passwordExport);
  EXPECT_EQ(errorOf([&] { key->exportKey(Key::KeyFormat::pkcs12); }),
            PKIError::unsupported("PKCS#12 export is supported via Identity.exportPKCS12"));
  EXPECT_EQ(errorOf([&] { key->publicKey()->exportKey(Key::KeyFormat::pkcs8); }),
            PKIError::opensslFailure("Unable to export PKCS8 key"));
  EXPECT_EQ(errorOf([&] { key->exportKey(Key::KeyFormat::pem); }), PKIError::opensslFailure("Unable to export PEM key"));
}

TEST(KeyExportTest, SignAndVerify) {
  const auto key = Key::generate(KeyAlgorithm::ed25519());
  auto signature = key->signature(bytes("data"));
  EXPECT_TRUE(key->verifySignature(signature, bytes("data")));
  signature[0] ^= 1;
  EXPECT_FALSE(key->verifySignature(signature, bytes("data")));
  // The backing's own text reaches the caller.
  const auto wrongAlgorithm = errorOf([&] { key->signature(bytes("data"), Key::SignatureAlgorithm::rsaRaw); });
  EXPECT_EQ(wrongAlgorithm.kind(), PKIError::Kind::opensslFailure);
  EXPECT_FALSE(wrongAlgorithm.message().empty());
  EXPECT_EQ(errorOf([&] { key->verifySignature(signature, bytes("data"), Key::SignatureAlgorithm::rsaRaw); }).kind(),
            PKIError::Kind::opensslFailure);
}

TEST(IdentityExportTest, PKCS12OpensWithOpenSSL) {
  const KeyAlgorithm ec = KeyAlgorithm::ec(ECCurve::secp256r1);
  const CertificateAuthority root(*DistinguishedName::fromComponents({.commonName = "Root"}), ec,
                                  CertificateValidity::days(2), CertificateSerialNumber::integer(1));
  const auto intermediate = root.issueIntermediateAuthority(*DistinguishedName::fromComponents({.commonName = "Inter"}),
                                                            ec, CertificateValidity::days(2),
                                                            CertificateSerialNumber::integer(2), std::nullopt,
                                                            SignatureDigest::automatic, ChainEmbedding::fullChain);
  const auto leaf = intermediate->issueIdentity(*DistinguishedName::fromComponents({.commonName = "Leaf"}), ec,
                                                CertificateProfile::openVPNClient(), CertificateValidity::days(1),
                                                CertificateSerialNumber::integer(3), SignatureDigest::automatic,
                                                ChainEmbedding::fullChain);
  const auto lone = root.issueIdentity(*DistinguishedName::fromComponents({.commonName = "Lone"}), ec,
                                       CertificateProfile::openVPNClient(), CertificateValidity::days(1),
                                       CertificateSerialNumber::integer(4));
  const struct {
    const char* name;
    std::shared_ptr<Identity> identity;
    std::string password;
    bool includeChain;
    std::size_t certificates;
  } cases[] = {
      {"chain", leaf, "secret", true, 3},
      {"no chain", leaf, "secret", false, 1},
      {"empty password", leaf, "", true, 3},
      {"nothing chained", lone, "pw", true, 1},
  };
  for (const auto& c : cases) {
    const auto bundle = c.identity->exportPKCS12(c.password, "friendly", c.includeChain);
    const std::string open = "openssl pkcs12 -in in -info -nodes -passin pass:";
    auto run = testing::runOpenSSLOn(bundle, open + c.password);
    EXPECT_EQ(run.status, 0) << c.name << "\n" << run.output;
    EXPECT_EQ(count(run.output, "-----BEGIN CERTIFICATE-----"), c.certificates) << c.name << "\n" << run.output;
    EXPECT_EQ(count(run.output, "-----BEGIN PRIVATE KEY-----"), 1u) << c.name;
    EXPECT_NE(run.output.find("friendlyName: friendly"), std::string::npos) << c.name;
    run = testing::runOpenSSLOn(bundle, open + "wrong");
    EXPECT_NE(run.status, 0) << c.name;
  }
  // The empty password is a password: a bundle made with none at all does not open with it.
  const auto run = testing::runOpenSSLOn(leaf->exportPKCS12("", std::nullopt, false), "openssl pkcs12 -in in -info -nodes -passin pass:");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output.find("friendlyName"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace corvantis::crypto
