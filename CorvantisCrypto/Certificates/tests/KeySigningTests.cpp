#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "CorvantisCrypto/Certificates/Digest.hpp"
#include "CorvantisCrypto/Certificates/Key.hpp"
#include "CorvantisCrypto/Certificates/OpenSSLError.hpp"
#include "tests/support/CertificateTestSupport.hpp"

namespace corvantis::crypto {
namespace {

using test::bytes;
using test::ScratchFolder;
using Algorithm = Key::SignatureAlgorithm;
using KeyType = Key::KeyType;

// Keys made once per run with the openssl command; the command is also the other side of
// every interoperability check.
class SigningFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new ScratchFolder;
    const char* commands[] = {
        "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.pem",
        "openssl pkey -in rsa.pem -pubout -out rsa-public.pem",
        "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem",
        "openssl pkey -in ec.pem -pubout -out ec-public.pem",
        "openssl genpkey -algorithm ED25519 -out ed25519.pem",
        "openssl pkey -in ed25519.pem -pubout -out ed25519-public.pem",
        "openssl genpkey -algorithm ED448 -out ed448.pem",
        "openssl pkey -in ed448.pem -pubout -out ed448-public.pem",
        "openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:2048 -out dsa-params.pem",
        "openssl genpkey -paramfile dsa-params.pem -out dsa.pem",
    };
    for (const char* command : commands) {
      ASSERT_EQ(run(command).exitCode, 0) << command;
    }
  }
  static void TearDownTestSuite() {
    delete scratch_;
    scratch_ = nullptr;
  }

  static test::CommandResult run(const std::string& command) {
    return test::runCommand("cd " + scratch_->path().string() + " && " + command + " 2>/dev/null");
  }
  static std::shared_ptr<Key> key(const std::string& name) {
    const Data pem = scratch_->read(name);
    return Key::fromPemData(pem);
  }
  static void write(const std::string& name, const Data& data) { scratch_->write(name, data); }
  static Data read(const std::string& name) { return scratch_->read(name); }

  static ScratchFolder* scratch_;
};

ScratchFolder* SigningFixture::scratch_ = nullptr;

TEST_F(SigningFixture, ChecksBeforeAnyCryptographyGiveTheirTexts) {
  struct Case {
    std::string keyFile;
    std::optional<Algorithm> algorithm;
    std::size_t length;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"ec.pem", Algorithm::ecdsaSHA256, 20, "Invalid digest length for algorithm"},
      {"rsa.pem", Algorithm::rsaPSSSHA384, 32, "Invalid digest length for algorithm"},
      {"rsa.pem", Algorithm::ecdsaSHA256, 32, "Unsupported algorithm for key type"},
      {"ec.pem", Algorithm::rsaRaw, 256, "Unsupported algorithm for key type"},
      {"ed25519.pem", Algorithm::ed448, 10, "Unsupported algorithm for key type"},
      {"dsa.pem", std::nullopt, 20, "Unknown algorithm"},
      {"rsa-public.pem", Algorithm::rsaRawPKCS1, 32, "Key is not a private key"},
      {"ec-public.pem", std::nullopt, 32, "Key is not a private key"},
  };
  for (const auto& c : cases) {
    auto k = key(c.keyFile);
    ASSERT_NE(k, nullptr) << c.keyFile;
    const auto result = k->sign(Data(c.length, 0x5A), c.algorithm);
    EXPECT_FALSE(result.signature) << c.keyFile << " " << c.error;
    EXPECT_EQ(result.error, c.error) << c.keyFile;
  }
  // Verification makes the same checks, except that a public key is fine.
  auto ec = key("ec-public.pem");
  EXPECT_EQ(ec->verify(Data(70, 1), Data(20, 2), Algorithm::ecdsaSHA256).error, "Invalid digest length for algorithm");
  EXPECT_EQ(ec->verify(Data(70, 1), Data(20, 2), Algorithm::rsaPSSSHA1).error, "Unsupported algorithm for key type");
  EXPECT_EQ(key("dsa.pem")->verify(Data(70, 1), Data(20, 2)).error, "Unknown algorithm");
  const auto mismatch = ec->verify(Data(70, 1), Data(32, 2), Algorithm::ecdsaSHA256);
  EXPECT_FALSE(mismatch.valid);
}

TEST_F(SigningFixture, DigestLengthsFollowTheAlgorithms) {
  const std::vector<std::pair<Algorithm, std::optional<std::size_t>>> table = {
      {Algorithm::rsaRaw, std::nullopt},      {Algorithm::rsaRawPKCS1, std::nullopt},
      {Algorithm::ecdsa, std::nullopt},       {Algorithm::ecdsaSHA1, 20},
      {Algorithm::ecdsaSHA224, 28},           {Algorithm::ecdsaSHA256, 32},
      {Algorithm::ecdsaSHA384, 48},           {Algorithm::ecdsaSHA512, 64},
      {Algorithm::rsaPSSSHA1, 20},            {Algorithm::rsaPSSSHA224, 28},
      {Algorithm::rsaPSSSHA256, 32},          {Algorithm::rsaPSSSHA384, 48},
      {Algorithm::rsaPSSSHA512, 64},          {Algorithm::ed25519, std::nullopt},
      {Algorithm::ed448, std::nullopt},
  };
  for (auto [algorithm, length] : table) EXPECT_EQ(requiredDigestLength(algorithm), length);
  EXPECT_EQ(keyType(Algorithm::rsaPSSSHA256), KeyType::rsa);
  EXPECT_EQ(keyType(Algorithm::ecdsa), KeyType::ec);
  EXPECT_EQ(keyType(Algorithm::ed448), KeyType::ed448);
}

// Each of our signatures checked by `openssl pkeyutl`, and each of its signatures by us.
TEST_F(SigningFixture, SignaturesInteroperateWithPkeyutl) {
  struct Case {
    std::string name;
    std::string keyFile;
    std::string publicFile;
    std::optional<Algorithm> algorithm;
    Data input;
    std::string options;  // pkeyutl options for both directions
  };
  const Data message = bytes("a message that EdDSA signs whole");
  const Data digest256 = sha256Digest(message);
  const Data digest512 = sha512Digest(message);
  const std::vector<Case> cases = {
      {"pkcs1", "rsa.pem", "rsa-public.pem", Algorithm::rsaRawPKCS1, digest256, "-pkeyopt rsa_padding_mode:pkcs1"},
      {"pss256", "rsa.pem", "rsa-public.pem", Algorithm::rsaPSSSHA256, digest256,
       "-pkeyopt rsa_padding_mode:pss -pkeyopt digest:sha256 -pkeyopt rsa_pss_saltlen:digest"},
      {"pss512", "rsa.pem", "rsa-public.pem", Algorithm::rsaPSSSHA512, digest512,
       "-pkeyopt rsa_padding_mode:pss -pkeyopt digest:sha512 -pkeyopt rsa_pss_saltlen:digest"},
      {"ecdsa256", "ec.pem", "ec-public.pem", Algorithm::ecdsaSHA256, digest256, ""},
      {"ecdsa-any", "ec.pem", "ec-public.pem", Algorithm::ecdsa, bytes("any length at all"), ""},
      {"ed25519", "ed25519.pem", "ed25519-public.pem", std::nullopt, message, "-rawin"},
      {"ed448", "ed448.pem", "ed448-public.pem", Algorithm::ed448, message, "-rawin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto privateKey = key(c.keyFile);
    auto publicKey = key(c.publicFile);
    ASSERT_TRUE(privateKey && publicKey);
    const auto signed_ = privateKey->sign(c.input, c.algorithm);
    ASSERT_TRUE(signed_.signature) << signed_.error.value_or("");
    EXPECT_FALSE(signed_.error);
    write(c.name + ".in", c.input);
    write(c.name + ".sig", *signed_.signature);
    EXPECT_EQ(run("openssl pkeyutl -verify -pubin -inkey " + c.publicFile + " -in " + c.name + ".in -sigfile " +
                  c.name + ".sig " + c.options + " >/dev/null")
                  .exitCode,
              0);

    ASSERT_EQ(run("openssl pkeyutl -sign -inkey " + c.keyFile + " -in " + c.name + ".in -out " + c.name +
                  ".theirs " + c.options)
                  .exitCode,
              0);
    const Data theirs = read(c.name + ".theirs");
    const auto verified = publicKey->verify(theirs, c.input, c.algorithm);
    EXPECT_TRUE(verified.valid);
    EXPECT_FALSE(verified.error);

    Data tampered = theirs;
    tampered[tampered.size() / 2] ^= 0x01;
    const auto refused = publicKey->verify(tampered, c.input, c.algorithm);
    EXPECT_FALSE(refused.valid);
    EXPECT_FALSE(refused.error) << refused.error.value_or("");
  }
}

TEST_F(SigningFixture, DigestSignaturesOfOpensslDgstVerify) {
  const Data message = bytes("signed by openssl dgst");
  write("dgst.in", message);
  ASSERT_EQ(run("openssl dgst -sha256 -sign rsa.pem -out rsa.dgst.sig dgst.in").exitCode, 0);
  ASSERT_EQ(run("openssl dgst -sha256 -sign ec.pem -out ec.dgst.sig dgst.in").exitCode, 0);
  const Data digest = sha256Digest(message);

  auto rsa = key("rsa-public.pem");
  EXPECT_TRUE(verifyPKCS1v15DigestSignature(*rsa, read("rsa.dgst.sig"), digest));
  EXPECT_FALSE(verifyPKCS1v15DigestSignature(*rsa, read("rsa.dgst.sig"), sha256Digest(bytes("other"))));
  EXPECT_TRUE(key("ec-public.pem")->verify(read("ec.dgst.sig"), digest, Algorithm::ecdsaSHA256).valid);

  // And `openssl dgst -verify` takes a PSS signature we made over the digest.
  auto pkcs1 = key("rsa.pem")->sign(digest, Algorithm::rsaPSSSHA256);
  ASSERT_TRUE(pkcs1.signature);
  write("ours.pss.sig", *pkcs1.signature);
  EXPECT_EQ(run("openssl dgst -sha256 -verify rsa-public.pem -sigopt rsa_padding_mode:pss -sigopt "
                "rsa_pss_saltlen:digest -signature ours.pss.sig dgst.in >/dev/null")
                .exitCode,
            0);
}

// Recovering a digest by stripping padding accepts a block that no signer made; the DigestInfo
// check refuses it.
TEST_F(SigningFixture, ForgedBlockPassesPaddingRemovalButNotVerification) {
  auto privateKey = key("rsa.pem");
  auto publicKey = key("rsa-public.pem");
  const Data digest = sha1Digest(bytes("connect/Office"));
  // Block type 02 with random filler, then the bare digest: no DigestInfo, no FF run.
  Data block(256, 0x33);
  block[0] = 0x00;
  block[1] = 0x02;
  block[256 - 21] = 0x00;
  std::copy(digest.begin(), digest.end(), block.end() - 20);
  const auto forged = privateKey->sign(block, Algorithm::rsaRaw);
  ASSERT_TRUE(forged.signature) << forged.error.value_or("");

  // The public-key raw operation (s^e mod n) is what a raw "encryption" computes.
  const auto opened = publicKey->encrypt(*forged.signature, Key::EncryptionAlgorithm::rsaRaw);
  ASSERT_TRUE(opened);
  EXPECT_EQ(removingPKCS1Padding(*opened), digest);
  EXPECT_FALSE(verifyPKCS1v15DigestSignature(*publicKey, *forged.signature, digest));

  write("link.in", bytes("connect/Office"));
  ASSERT_EQ(run("openssl dgst -sha1 -sign rsa.pem -out link.sig link.in").exitCode, 0);
  EXPECT_TRUE(verifyPKCS1v15DigestSignature(*publicKey, read("link.sig"), digest));
  EXPECT_FALSE(verifyPKCS1v15DigestSignature(*key("ec-public.pem"), read("link.sig"), digest));
  EXPECT_FALSE(verifyPKCS1v15DigestSignature(*publicKey, read("link.sig"), Data(19, 0)));
}

TEST_F(SigningFixture, EncryptionAndDecryption) {
  auto privateKey = key("rsa.pem");
  auto publicKey = key("rsa-public.pem");
  const Data secret = bytes("session secret");

  auto sealed = publicKey->encrypt(secret, Key::EncryptionAlgorithm::rsaRawPKCS1);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), 256u);
  EXPECT_EQ(privateKey->decrypt(*sealed, Key::EncryptionAlgorithm::rsaRawPKCS1), secret);

  // Theirs to ours.
  write("secret.in", secret);
  ASSERT_EQ(run("openssl pkeyutl -encrypt -pubin -inkey rsa-public.pem -in secret.in -out secret.enc").exitCode, 0);
  EXPECT_EQ(privateKey->decrypt(read("secret.enc"), Key::EncryptionAlgorithm::rsaRawPKCS1), secret);

  // Raw decryption keeps the block; removing the padding gives the message back.
  auto raw = privateKey->decrypt(read("secret.enc"), Key::EncryptionAlgorithm::rsaRaw);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 256u);
  EXPECT_EQ((*raw)[1], 0x02);
  EXPECT_EQ(privateKey->decrypt(read("secret.enc"), Key::EncryptionAlgorithm::rsaRaw, true), secret);

  // A block whose PKCS#1 padding does not check out is an error, never a substitute message.
  Data bad(256, 0x44);
  bad[0] = 0x00;
  bad[1] = 0x05;
  auto badCipher = publicKey->encrypt(bad, Key::EncryptionAlgorithm::rsaRaw);
  ASSERT_TRUE(badCipher);
  EXPECT_FALSE(privateKey->decrypt(*badCipher, Key::EncryptionAlgorithm::rsaRawPKCS1));

  EXPECT_FALSE(key("ec-public.pem")->encrypt(secret, Key::EncryptionAlgorithm::rsaRawPKCS1));
  EXPECT_FALSE(key("ec.pem")->decrypt(Data(64, 1), Key::EncryptionAlgorithm::rsaRaw));
  // Raw RSA needs exactly the modulus length; OpenSSL refuses the rest.
  EXPECT_FALSE(publicKey->encrypt(secret, Key::EncryptionAlgorithm::rsaRaw));
}

TEST(PaddingRemovalTest, ReducesOnlyAWellFormedBlock) {
  const std::vector<std::pair<Data, Data>> cases = {
      {{0x00, 0x02, 0xAA, 0xBB, 0x00, 0x68, 0x69}, {0x68, 0x69}},
      {{0x00, 0x01, 0xFF, 0xFF, 0x00, 0x68}, {0x68}},
      {{0x00, 0x02, 0xAA, 0xBB, 0xCC}, {0x00, 0x02, 0xAA, 0xBB, 0xCC}},  // no separator
      {{0x01, 0x02, 0x00, 0x68}, {0x01, 0x02, 0x00, 0x68}},              // not 00 first
      {{0x00, 0x03, 0x00, 0x68}, {0x00, 0x03, 0x00, 0x68}},              // neither 01 nor 02
      {{0x00, 0x02, 0x00}, {0x00, 0x02, 0x00}},                          // too short
      {{0x00, 0x02, 0xAA, 0x00}, {0x00, 0x02, 0xAA, 0x00}},              // separator is last
      {{0x00, 0x02, 0x00, 0x00, 0x41}, {0x00, 0x41}},                    // first zero wins
      {{}, {}},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(removingPKCS1Padding(input), expected);
}

TEST(OpenSSLErrorDescriptionTest, OldestErrorOrFallback) {
  ERR_clear_error();
  EXPECT_EQ(opensslErrorDescription("Unable to sign data"), "Unable to sign data");
  // Provoke two errors; the first one queued is reported and taken off.
  EXPECT_EQ(EVP_get_digestbyname("no-such-digest"), nullptr);
  EXPECT_EQ(EVP_MD_fetch(nullptr, "no-such-digest", nullptr), nullptr);
  const std::string text = opensslErrorDescription("fallback");
  EXPECT_NE(text, "fallback");
  EXPECT_TRUE(text.starts_with("error:")) << text;
  EXPECT_LE(text.size(), 255u);
  ERR_clear_error();
  EXPECT_EQ(opensslErrorDescription(""), "");
}

}  // namespace
}  // namespace corvantis::crypto
