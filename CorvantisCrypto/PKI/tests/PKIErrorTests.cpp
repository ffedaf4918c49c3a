/*
 * Pins the text of PKIError and the value semantics of the types that name curves and key
 * algorithms. Table rows pair an input with its exact expected text, so a change of wording fails
 * here. The queue test shares OpenSSL's per-thread error queue with whatever ran before it, so it
 * clears the queue before each part.
 */
#include "CorvantisCrypto/PKI/PKIError.hpp"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/evperr.h>
#include <openssl/pemerr.h>

#include <unordered_set>

#include "CorvantisCrypto/PKI/PKIAlgorithms.hpp"

namespace corvantis::crypto {
namespace {

TEST(PKIErrorTest, Descriptions) {
  const struct {
    PKIError error;
    const char* description;
  } cases[] = {
      {PKIError::invalidInput("bad serial"), "Invalid input: bad serial"},
      {PKIError::unsupported("curve"), "Unsupported: curve"},
      {PKIError::invalidCertificateProfile("CA with serverAuth"), "Invalid certificate profile: CA with serverAuth"},
      {PKIError::opensslFailure("x"), "OpenSSL failure: x"},
      {PKIError::opensslFailure(""), "OpenSSL failure: "},
      {PKIError::keyCertificateMismatch(), "Certificate/private key mismatch"},
  };
  for (const auto& c : cases) {
    // Both accessors must give the same text. An empty detail still leaves the prefix with its
    // trailing space, as in "OpenSSL failure: ".
    EXPECT_EQ(c.error.description(), c.description);
    EXPECT_STREQ(c.error.what(), c.description);
  }
}

TEST(PKIErrorTest, OpenSSLFailureTakesTheOldestQueuedErrorElseTheFallback) {
  ERR_clear_error();
  ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
  ERR_raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);
  char oldest[256];
  // Packs only library and reason, so the expected text does not depend on the place where the
  // error was raised.
  ERR_error_string_n(ERR_PACK(ERR_LIB_EVP, 0, EVP_R_BAD_DECRYPT), oldest, sizeof oldest);

  const auto first = PKIError::opensslFailureWithQueue("Unable to do it");
  EXPECT_EQ(first.kind(), PKIError::Kind::opensslFailure);
  EXPECT_EQ(first.message(), oldest);
  // Peeking gives the oldest entry left, so finding the PEM error shows that exactly the EVP error
  // was taken off.
  EXPECT_EQ(ERR_GET_REASON(ERR_peek_error()), PEM_R_NO_START_LINE) << "the newer error stays queued";

  ERR_clear_error();
  EXPECT_EQ(PKIError::opensslFailureWithQueue("Unable to do it").description(), "OpenSSL failure: Unable to do it");
}

TEST(ECCurveTest, RawValuesAreExact) {
  const std::vector<ECCurve> all(allECCurves().begin(), allECCurves().end());
  EXPECT_EQ(all, (std::vector<ECCurve>{ECCurve::secp256r1, ECCurve::secp384r1, ECCurve::secp521r1}));
  const struct {
    const char* text;
    std::optional<ECCurve> curve;
    // Rows without a curve hold 0 here, which is not compared.
    int nid;
  } cases[] = {
      {"secp256r1", ECCurve::secp256r1, 415}, {"secp384r1", ECCurve::secp384r1, 715},
      {"secp521r1", ECCurve::secp521r1, 716}, {"SECP256R1", std::nullopt, 0},
      {"prime256v1", std::nullopt, 0},        {"P-384", std::nullopt, 0},
      {"", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ecCurveFromRawValue(c.text), c.curve) << c.text;
    if (c.curve) {
      EXPECT_EQ(rawValue(*c.curve), c.text);
      EXPECT_EQ(curveNID(*c.curve), c.nid);
    }
  }
}

TEST(KeyAlgorithmTest, ComparesAndHashesCaseAndPayload) {
  // Neighbouring entries differ only in exponent, size, curve or letter case. If equality ignored
  // one of these, entries would merge and the count would drop below nine.
  const std::unordered_set<KeyAlgorithm> set{
      KeyAlgorithm::rsa(2048, 65537), KeyAlgorithm::rsa(2048, 3),          KeyAlgorithm::rsa(4096, 65537),
      KeyAlgorithm::ec(ECCurve::secp256r1), KeyAlgorithm::ec(ECCurve::secp384r1), KeyAlgorithm::ecOpenSSL("prime256v1"),
      KeyAlgorithm::ecOpenSSL("Prime256v1"), KeyAlgorithm::ed25519(),       KeyAlgorithm::ed448(),
  };
  EXPECT_EQ(set.size(), 9u);
  EXPECT_TRUE(set.contains(KeyAlgorithm::rsa(2048, 3)));
  EXPECT_FALSE(set.contains(KeyAlgorithm::ecOpenSSL("prime256v1 ")));
  EXPECT_EQ(KeyAlgorithm::ed448(), KeyAlgorithm::ed448());
}

}  // namespace
}  // namespace corvantis::crypto
