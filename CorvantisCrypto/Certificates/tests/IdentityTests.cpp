#include "CorvantisCrypto/Certificates/Identity.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "CorvantisCrypto/Certificates/Digest.hpp"
#include "tests/support/CertificateTestSupport.hpp"

namespace corvantis::crypto {
namespace {

class IdentityFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new test::ScratchFolder;
    const char* commands[] = {
        "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.pem",
        "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out other-rsa.pem",
        "openssl pkey -in rsa.pem -pubout -out rsa-public.pem",
        "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem",
        "openssl req -x509 -new -key rsa.pem -subj '/CN=Alice/O=Corvantis/OU=VPN' -days 2 -out alice.pem",
        "openssl req -x509 -new -key ec.pem -subj '/CN=Bob/O=Elsewhere' -days 2 -out bob.pem",
    };
    for (const char* command : commands) {
      const std::string line = "cd " + scratch_->path().string() + " && " + command + " >/dev/null 2>&1";
      ASSERT_EQ(test::runCommand(line).exitCode, 0) << command;
    }
  }
  static void TearDownTestSuite() {
    delete scratch_;
    scratch_ = nullptr;
  }
  static std::shared_ptr<Key> key(const std::string& name) { return Key::fromPemData(scratch_->read(name)); }
  static std::shared_ptr<Certificate> certificate(const std::string& name) {
    return Certificate::fromPemData(scratch_->read(name));
  }

  static test::ScratchFolder* scratch_;
};

test::ScratchFolder* IdentityFixture::scratch_ = nullptr;

TEST_F(IdentityFixture, PairingRule) {
  struct Case {
    std::string certificate;
    std::string key;
    bool pairs;
  };
  const std::vector<Case> cases = {
      {"alice.pem", "rsa.pem", true},
      {"bob.pem", "ec.pem", true},
      {"alice.pem", "rsa-public.pem", false},  // a public key never makes an identity
      {"alice.pem", "ec.pem", false},          // EC key, RSA certificate
      {"bob.pem", "rsa.pem", false},
      // Only the family is compared, so an unrelated RSA key is accepted.
      {"alice.pem", "other-rsa.pem", true},
  };
  for (const auto& c : cases) {
    auto identity = Identity::create(certificate(c.certificate), key(c.key), true);
    EXPECT_EQ(identity != nullptr, c.pairs) << c.certificate << " + " << c.key;
    if (identity) {
      EXPECT_EQ(identity->identityBacking(), Identity::Backing::openSSL);
      EXPECT_TRUE(identity->onToken());
    }
  }
  EXPECT_EQ(Identity::create(nullptr, key("rsa.pem")), nullptr);
  EXPECT_EQ(Identity::create(certificate("alice.pem"), nullptr), nullptr);
}

TEST_F(IdentityFixture, FingerprintsMatchExactlyInUpperCase) {
  auto identity = Identity::create(certificate("alice.pem"), key("rsa.pem"));
  ASSERT_NE(identity, nullptr);
  const Data der = identity->certificate()->derData();
  const std::string sha1 = sha1HexDigest(der);
  const std::string sha256 = sha256HexDigest(der);
  ASSERT_EQ(sha1.size(), 40u);
  ASSERT_EQ(sha256.size(), 64u);
  auto lower = [](std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
  };
  EXPECT_TRUE(identity->matchesFingerprint(sha1));
  EXPECT_TRUE(identity->matchesFingerprint(sha256));
  EXPECT_FALSE(identity->matchesFingerprint(lower(sha1)));
  EXPECT_FALSE(identity->matchesFingerprint(lower(sha256)));
  EXPECT_FALSE(identity->matchesFingerprint(sha1.substr(0, 2) + ":" + sha1.substr(2)));
  EXPECT_FALSE(identity->matchesFingerprint(""));
}

TEST_F(IdentityFixture, FiltersKeepOrderAndMatchingOnes) {
  auto alice = Identity::create(certificate("alice.pem"), key("rsa.pem"));
  auto bob = Identity::create(certificate("bob.pem"), key("ec.pem"));
  auto alice2 = Identity::create(certificate("alice.pem"), key("other-rsa.pem"));
  const IdentityList all = {alice, bob, alice2};

  EXPECT_EQ(identitiesMatchingSubject(*DistinguishedName::fromString("CN=Alice"), all), (IdentityList{alice, alice2}));
  EXPECT_EQ(identitiesMatchingSubject(*DistinguishedName::fromString("O=Else*"), all), (IdentityList{bob}));
  EXPECT_EQ(identitiesMatchingIssuer(*DistinguishedName::fromString("CN=*o*"), all), (IdentityList{bob}));
  EXPECT_TRUE(identitiesMatchingIssuer(*DistinguishedName::fromString("CN=Carol"), all).empty());
  EXPECT_TRUE(identitiesMatchingIssuer(*DistinguishedName::fromString("CN=Alice"), {}).empty());
  const std::string bobPrint = bob->certificate()->sha256Fingerprint();
  EXPECT_EQ(identitiesMatchingFingerprint(bobPrint, all), (IdentityList{bob}));
  EXPECT_EQ(identitiesMatchingFingerprint(alice->certificate()->sha1Fingerprint(), all),
            (IdentityList{alice, alice2}));
}

TEST(IdentityBackingTest, TextForms) {
  EXPECT_EQ(rawValue(Identity::Backing::appleSecurity), "AppleSecurity");
  EXPECT_EQ(rawValue(Identity::Backing::openSSL), "OpenSSL");
  EXPECT_EQ(identityBackingFromRawValue("OpenSSL"), Identity::Backing::openSSL);
  EXPECT_EQ(identityBackingFromRawValue("AppleSecurity"), Identity::Backing::appleSecurity);
  EXPECT_EQ(identityBackingFromRawValue("openssl"), std::nullopt);
  EXPECT_EQ(identityBackingFromRawValue(""), std::nullopt);
}

}  // namespace
}  // namespace corvantis::crypto
