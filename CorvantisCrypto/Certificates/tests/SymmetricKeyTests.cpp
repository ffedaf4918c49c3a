/*
 * Checks the symmetric ciphers byte for byte against the openssl command and pins how they refuse
 * bad input. One-shot encrypt and decrypt report failure as nullopt, while ctrStream reports it as
 * a null pointer. A CTR stream keeps its counter position between updates, so its tests compare
 * output joined from pieces with the one-shot result for the same key and IV. The tests share
 * fixed keys and an IV, and opensslEnc supplies the reference output through files in a scratch
 * folder.
 */
#include "CorvantisCrypto/Certificates/SymmetricKey.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <thread>

#include "CorvantisCrypto/Certificates/OpenSSL.hpp"
#include "tests/support/CertificateTestSupport.hpp"

namespace corvantis::crypto {
namespace {

using test::bytes;
using test::hex;
using test::ScratchFolder;

// The three keys are 16, 24 and 32 bytes long, the key lengths of AES-128, AES-192 and AES-256.
const Data kKey128 = test::unhex("000102030405060708090a0b0c0d0e0f");
const Data kKey192 = test::unhex("000102030405060708090a0b0c0d0e0f1011121314151617");
const Data kKey256 = test::unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
// One AES block of 16 bytes. In CTR mode it is the first counter block, and since it ends in fe
// ff, the second counter block ends in ff 00 and already carries into the next byte.
const Data kIV = test::unhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");

// What the openssl command makes of the same key, IV and input.
Data opensslEnc(const ScratchFolder& scratch, const std::string& cipher, const Data& key, const Data& iv,
                const Data& input, bool decrypt = false) {
  // The file names are the same for every call, so calls that share a scratch folder must run one
  // after another.
  auto in = scratch.write("in.bin", input);
  auto out = scratch.path() / "out.bin";
  std::error_code ignored;
  // Removes the output of an earlier call, so that a failing command cannot leave old bytes to be
  // read as its result. The error_code overload keeps a failed removal from throwing.
  std::filesystem::remove(out, ignored);
  // The key and IV are passed as hex, so no password or salt is involved. For CBC the command pads
  // by default, which lets whole outputs be compared with ours.
  const std::string command = "openssl enc " + std::string(decrypt ? "-d " : "") + "-" + cipher + " -K " + hex(key) +
                              " -iv " + hex(iv) + " -in " + in.string() + " -out " + out.string() + " 2>/dev/null";
  // An ASSERT is not possible here, because it returns without a value and this function returns
  // Data.
  EXPECT_EQ(test::runCommand(command).exitCode, 0) << command;
  return scratch.read("out.bin");
}

TEST(OpenSSLTest, VersionAndProvidersLoadedOnceFromManyThreads) {
  auto installed = test::runCommand("openssl version");
  ASSERT_EQ(installed.exitCode, 0);
  // The command prints more after the version, so our text only has to be a prefix: rfind with
  // position 0 looks at the start alone.
  EXPECT_EQ(installed.output.rfind(std::string(OpenSSL::version()), 0), 0u) << installed.output;

  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Eight threads make 100 calls each, so 800 calls compete for a single initialization.
    threads.emplace_back([] {
      for (int j = 0; j < 100; ++j) OpenSSL::initializeOnce();
    });
  }
  for (auto& thread : threads) thread.join();
  // Loading again after the threads have finished must leave both providers available.
  OpenSSL::loadProviders();
  // Loading any provider explicitly stops OpenSSL from falling back to the default one by itself,
  // so its presence is checked next to legacy.
  EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "default"), 1);
  EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "legacy"), 1);
  EVP_MD* md4 = EVP_MD_fetch(nullptr, "MD4", nullptr);  // offered by the legacy provider only
  EXPECT_NE(md4, nullptr);
  // The fetch returned a reference the test has to release. Null is accepted, so a failed fetch
  // needs no branch.
  EVP_MD_free(md4);
}

TEST(CipherAlgorithmTest, TextFormsMatchExactly) {
  const std::vector<std::pair<CipherAlgorithm, std::string>> all = {
      {CipherAlgorithm::aes128cbc, "AES-128-CBC"},   {CipherAlgorithm::aes128cfb, "AES-128-CFB"},
      {CipherAlgorithm::aes128cfb1, "AES-128-CFB1"}, {CipherAlgorithm::aes128cfb8, "AES-128-CFB8"},
      {CipherAlgorithm::aes128ctr, "AES-128-CTR"},   {CipherAlgorithm::aes192ctr, "AES-192-CTR"},
      {CipherAlgorithm::aes256ctr, "AES-256-CTR"},   {CipherAlgorithm::aes128gcm, "AES-128-GCM"},
      {CipherAlgorithm::aes128ofb, "AES-128-OFB"},
  };
  for (const auto& [algorithm, text] : all) {
    EXPECT_EQ(rawValue(algorithm), text);
    EXPECT_EQ(cipherAlgorithmFromRawValue(text), algorithm);
    // The text alone does not show that OpenSSL offers the cipher, so one is created for each
    // entry.
    EXPECT_TRUE(OpenSSLCipherAlgorithm::create(algorithm)) << text;
  }
  // Lookup neither folds case nor trims: one lower-cased letter or a trailing blank is enough for
  // nullopt.
  EXPECT_EQ(cipherAlgorithmFromRawValue("aes-128-ctr"), std::nullopt);
  EXPECT_EQ(cipherAlgorithmFromRawValue("AES-128-CTR "), std::nullopt);
  EXPECT_EQ(cipherAlgorithmFromRawValue(""), std::nullopt);
}

// One-shot runs against the openssl command, in both directions.
TEST(SymmetricKeyTest, OneShotMatchesOpenSSLCommand) {
  struct Case {
    CipherAlgorithm algorithm;
    std::string cipher;
    // A reference, so the table must name keys that outlive it, as the constants above do.
    const Data& key;
    std::size_t length;
    std::size_t expectedLength;
  };
  // CBC adds 1 to 16 bytes of padding: 1 byte becomes 16, 17 become 32, and a full block of 16
  // also becomes 32 because it gets a whole padding block. The other modes here keep the length,
  // even when it is not a multiple of 16.
  const std::vector<Case> cases = {
      {CipherAlgorithm::aes128cbc, "aes-128-cbc", kKey128, 1, 16},
      {CipherAlgorithm::aes128cbc, "aes-128-cbc", kKey128, 16, 32},
      {CipherAlgorithm::aes128cbc, "aes-128-cbc", kKey128, 17, 32},
      {CipherAlgorithm::aes128cfb, "aes-128-cfb", kKey128, 33, 33},
      {CipherAlgorithm::aes128cfb1, "aes-128-cfb1", kKey128, 5, 5},
      {CipherAlgorithm::aes128cfb8, "aes-128-cfb8", kKey128, 19, 19},
      {CipherAlgorithm::aes128ofb, "aes-128-ofb", kKey128, 40, 40},
      {CipherAlgorithm::aes128ctr, "aes-128-ctr", kKey128, 47, 47},
      {CipherAlgorithm::aes192ctr, "aes-192-ctr", kKey192, 16, 16},
      {CipherAlgorithm::aes256ctr, "aes-256-ctr", kKey256, 100, 100},
  };
  ScratchFolder scratch;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cipher + " " + std::to_string(c.length));
    auto key = SymmetricKey::create(c.key, c.algorithm);
    ASSERT_TRUE(key);
    const Data plain = test::randomBytes(c.length, static_cast<std::uint32_t>(c.length));
    auto encrypted = key->encrypt(plain, kIV);
    ASSERT_TRUE(encrypted);
    EXPECT_EQ(encrypted->size(), c.expectedLength);
    // Comparing with the command, and letting it decrypt our output further down, catches a
    // mistake that encrypt and decrypt share and a plain round trip would hide. Hex keeps failure
    // messages readable.
    EXPECT_EQ(hex(*encrypted), hex(opensslEnc(scratch, c.cipher, c.key, kIV, plain)));
    auto decrypted = key->decrypt(*encrypted, kIV);
    ASSERT_TRUE(decrypted);
    EXPECT_EQ(*decrypted, plain);
    EXPECT_EQ(hex(opensslEnc(scratch, c.cipher, c.key, kIV, *encrypted, true)), hex(plain));

    // Empty input never reaches OpenSSL, so CBC makes no padding block.
    EXPECT_EQ(key->encrypt({}, kIV), Data{});
    EXPECT_EQ(key->decrypt({}, kIV), Data{});
  }
}

TEST(SymmetricKeyTest, FailuresLeaveTheKeyUsable) {
  auto cbc = SymmetricKey::create(kKey128, CipherAlgorithm::aes128cbc);
  ASSERT_TRUE(cbc);
  EXPECT_EQ(cbc->decrypt(Data(15, 1), kIV), std::nullopt);  // not a whole block
  // The text is exactly 16 bytes, so the ciphertext has two blocks and the second holds nothing
  // but padding.
  auto encrypted = cbc->encrypt(bytes("sixteen bytes!!!"), kIV);
  ASSERT_TRUE(encrypted);
  Data broken = *encrypted;
  broken.back() ^= 0x01;  // the last block now decrypts to bad padding or to other bytes
  auto damaged = cbc->decrypt(broken, kIV);
  // The test does not insist on nullopt, since a garbled block can by chance end in valid padding.
  // A final 01, for instance, would give 31 bytes instead of a failure.
  EXPECT_NE(damaged, std::optional<Data>(bytes("sixteen bytes!!!")));
  // The same key object must still decrypt the intact ciphertext after two bad inputs, so nothing
  // of a failed run may carry over.
  EXPECT_EQ(cbc->decrypt(*encrypted, kIV), std::optional<Data>(bytes("sixteen bytes!!!")));

  // GCM runs without a tag: encryption keeps the length, decryption fails at the final step.
  auto gcm = SymmetricKey::create(kKey128, CipherAlgorithm::aes128gcm);
  ASSERT_TRUE(gcm);
  // GCM takes a 12-byte nonce here, not the 16 bytes of kIV.
  const Data nonce(12, 7);
  auto sealed = gcm->encrypt(bytes("hello gcm"), nonce);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), 9u);
  EXPECT_EQ(gcm->decrypt(*sealed, nonce), std::nullopt);
}

// OpenSSL reads the key and IV at the cipher's own lengths; other lengths are refused before
// it can read past them.
TEST(SymmetricKeyTest, RefusesKeysAndIVsOfTheWrongLength) {
  // Several of these are valid AES key sizes, only not for the cipher beside them, such as 32
  // bytes for AES-128 or 24 for AES-256. Accepting any of 16, 24 and 32 would therefore not be
  // enough.
  const std::vector<std::pair<CipherAlgorithm, std::size_t>> badKeys = {
      {CipherAlgorithm::aes128cbc, 0},  {CipherAlgorithm::aes128cbc, 15}, {CipherAlgorithm::aes128cbc, 17},
      {CipherAlgorithm::aes128ctr, 32}, {CipherAlgorithm::aes192ctr, 16}, {CipherAlgorithm::aes256ctr, 24},
      {CipherAlgorithm::aes256ctr, 31}, {CipherAlgorithm::aes128gcm, 12},
  };
  for (const auto& [algorithm, length] : badKeys) {
    EXPECT_FALSE(SymmetricKey::create(Data(length, 0x11), algorithm)) << rawValue(algorithm) << " " << length;
  }
  auto cipher = OpenSSLCipherAlgorithm::create(CipherAlgorithm::aes256ctr);
  ASSERT_TRUE(cipher);
  // The lower-level factory makes the same length check itself and also refuses a null cipher. The
  // last of the three calls shows that 32 bytes with a cipher do work.
  EXPECT_FALSE(OpenSSLSymmetricKey::create(Data(16, 0x11), cipher));
  EXPECT_FALSE(OpenSSLSymmetricKey::create(Data(32, 0x11), nullptr));
  EXPECT_TRUE(OpenSSLSymmetricKey::create(Data(32, 0x11), cipher));

  auto ctr = SymmetricKey::create(kKey128, CipherAlgorithm::aes128ctr);
  auto cbc = SymmetricKey::create(kKey128, CipherAlgorithm::aes128cbc);
  auto gcm = SymmetricKey::create(kKey128, CipherAlgorithm::aes128gcm);
  ASSERT_TRUE(ctr && cbc && gcm);
  // Lengths on both sides of the valid 16: an IV that is too long is refused too, not cut down.
  for (std::size_t length : {0u, 8u, 15u, 17u, 32u}) {
    const Data iv(length, 0x22);
    EXPECT_EQ(ctr->encrypt(bytes("data"), iv), std::nullopt) << length;
    // The input is one whole block, so its length cannot be the cause of the refusal.
    EXPECT_EQ(cbc->decrypt(Data(16, 0), iv), std::nullopt) << length;
    EXPECT_EQ(ctr->ctrStream(iv), nullptr) << length;
  }
  // For GCM it is the other way round: the 16 bytes that suit the other modes are refused and 12
  // are accepted.
  EXPECT_EQ(gcm->encrypt(bytes("data"), Data(16, 0)), std::nullopt);
  EXPECT_TRUE(gcm->encrypt(bytes("data"), Data(12, 0)));
  EXPECT_TRUE(ctr->ctrStream(kIV));
}

TEST(CTRStreamTest, PiecesGiveTheOneShotResult) {
  for (auto [algorithm, key] : std::vector<std::pair<CipherAlgorithm, Data>>{
           {CipherAlgorithm::aes128ctr, kKey128}, {CipherAlgorithm::aes192ctr, kKey192},
           {CipherAlgorithm::aes256ctr, kKey256}}) {
    SCOPED_TRACE(std::string(rawValue(algorithm)));
    auto symmetric = SymmetricKey::create(key, algorithm);
    ASSERT_TRUE(symmetric);
    const Data plain = test::randomBytes(200, 9);
    auto oneShot = symmetric->encrypt(plain, kIV);
    ASSERT_TRUE(oneShot);

    // Each split adds up to the 200 bytes of plain. In the third, pieces end at 1, 2, 3, 18, 34
    // and 51, all inside a block, so the stream must keep the unused keystream of a block for the
    // next update. The 0 checks that an empty piece in between moves nothing.
    for (const std::vector<std::size_t>& split : std::vector<std::vector<std::size_t>>{
             {200}, {5, 27, 168}, {1, 1, 1, 0, 15, 16, 17, 149}, {3, 3, 194}}) {
      // A fresh stream for each split, because updates move the counter on from the IV.
      auto stream = symmetric->ctrStream(kIV);
      ASSERT_TRUE(stream);
      Data joined;
      std::size_t offset = 0;
      for (std::size_t length : split) {
        auto out = stream->update(std::span<const std::uint8_t>(plain).subspan(offset, length));
        ASSERT_TRUE(out);
        EXPECT_EQ(out->size(), length);
        joined.insert(joined.end(), out->begin(), out->end());
        offset += length;
      }
      EXPECT_EQ(joined, *oneShot);
    }

    // The same operation turns the output back into the input.
    auto encryptor = symmetric->ctrStream(kIV);
    // Decrypting needs its own stream at the same IV, as the first one has moved on by six bytes.
    auto decryptor = symmetric->ctrStream(kIV);
    ASSERT_TRUE(encryptor && decryptor);
    auto sealed = encryptor->update(bytes("abcdef"));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(decryptor->update(*sealed), std::optional<Data>(bytes("abcdef")));
  }
}

TEST(CTRStreamTest, CounterCarriesAcrossBytesAndMatchesOpenSSL) {
  auto key = SymmetricKey::create(kKey128, CipherAlgorithm::aes128ctr);
  ASSERT_TRUE(key);
  // The two literals join into one 16-byte block; the gap only marks its halves. The low four
  // bytes are at their maximum, so the next increment must carry beyond 32 bits.
  const Data iv = test::unhex("0001020304050607" "00000000ffffffff");
  // The block above plus one: ffffffff wraps to 00000000 and the four bytes before it become
  // 00000001. A counter of only 32 bits would leave them at zero.
  const Data next = test::unhex("0001020304050607" "0000000100000000");
  // Encrypting zeros yields the bare keystream, since CTR combines input and keystream by XOR.
  const Data zeros(32, 0);
  auto stream = key->ctrStream(iv);
  auto following = key->ctrStream(next);
  ASSERT_TRUE(stream && following);
  auto keystream = stream->update(zeros);
  auto secondBlock = following->update(Data(16, 0));
  ASSERT_TRUE(keystream && secondBlock);
  // Bytes 16 to 31 come from the second counter value, so they must equal the first block of a
  // stream started there.
  EXPECT_EQ(Data(keystream->begin() + 16, keystream->end()), *secondBlock);

  ScratchFolder scratch;
  EXPECT_EQ(hex(*keystream), hex(opensslEnc(scratch, "aes-128-ctr", kKey128, iv, zeros)));
}

TEST(CTRStreamTest, OnlyCounterModesStreamAndEmptyChunksChangeNothing) {
  // The 16-byte kIV has the right length for CBC, CFB and OFB, so for those it is the mode that is
  // refused.
  for (CipherAlgorithm algorithm : {CipherAlgorithm::aes128cbc, CipherAlgorithm::aes128cfb,
                                    CipherAlgorithm::aes128ofb, CipherAlgorithm::aes128gcm}) {
    auto key = SymmetricKey::create(kKey128, algorithm);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->ctrStream(kIV), nullptr) << rawValue(algorithm);
  }
  auto key = SymmetricKey::create(kKey128, CipherAlgorithm::aes128ctr);
  ASSERT_TRUE(key);
  auto withEmpty = key->ctrStream(kIV);
  auto plain = key->ctrStream(kIV);
  ASSERT_TRUE(withEmpty && plain);
  // An empty chunk succeeds with empty output, which differs from the nullopt of a failure.
  EXPECT_EQ(withEmpty->update({}), Data{});
  auto a = withEmpty->update(bytes("abc"));
  EXPECT_EQ(withEmpty->update({}), Data{});
  auto b = withEmpty->update(bytes("def"));
  auto whole = plain->update(bytes("abcdef"));
  ASSERT_TRUE(a && b && whole);
  a->insert(a->end(), b->begin(), b->end());
  EXPECT_EQ(*a, *whole);
  // The one-shot call must agree too, which ties both streams to the same starting counter.
  EXPECT_EQ(key->encrypt(bytes("abcdef"), kIV), whole);
}

}  // namespace
}  // namespace corvantis::crypto
