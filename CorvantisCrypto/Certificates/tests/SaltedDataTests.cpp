/*
 * Checks password-based AES-128-CBC encryption against the `openssl enc` command in both
 * directions, and its key derivation against MD5 digests worked out by hand. The tests share one
 * password and one salt, so results can be compared byte for byte. Two helpers supply the marked
 * layout and the shell command around them. The last test covers how decryption chooses between an
 * embedded salt and the caller's, and what empty, short or wrongly keyed input gives.
 */
#include "CorvantisCrypto/Certificates/SaltedData.hpp"

#include <gtest/gtest.h>

#include "CorvantisCrypto/Certificates/Digest.hpp"
#include "tests/support/CertificateTestSupport.hpp"

namespace corvantis::crypto {
namespace {

using test::bytes;
using test::hex;
using test::ScratchFolder;

const Data kSalt = test::unhex("0102030405060708");
const std::string kPassword = "correct horse";

// Lays out 8 marker bytes, 8 salt bytes, then the ciphertext. The salt must hold at least 8 bytes,
// since begin() + 8 is taken without looking at its size.
Data marked(const Data& salt, const Data& ciphertext) {
  Data out = bytes("Salted__");
  out.insert(out.end(), salt.begin(), salt.begin() + 8);
  out.insert(out.end(), ciphertext.begin(), ciphertext.end());
  return out;
}

// The password travels in a file, so the space in it needs no shell quoting. The arguments are
// pasted in unquoted, and stderr is dropped, so a failure shows only in the exit code.
std::string opensslEnc(const ScratchFolder& scratch, const std::string& arguments) {
  scratch.write("password", kPassword);
  return "openssl enc -aes-128-cbc -md md5 -pass file:" + (scratch.path() / "password").string() + " " + arguments +
         " 2>/dev/null";
}

// Both directions against `openssl enc -aes-128-cbc -md md5`.
TEST(SaltedDataTest, RoundTripsWithTheOpenSSLCommand) {
  ScratchFolder scratch;
  // The lengths straddle the 16-byte block. Padding adds 1 to 16 bytes, so 15 bytes encrypt to 16,
  // while 16 and 17 both encrypt to 32.
  for (std::size_t length : {1u, 15u, 16u, 17u, 1000u}) {
    SCOPED_TRACE(length);
    const Data plain = test::randomBytes(length, static_cast<std::uint32_t>(length));
    auto in = scratch.write("plain.bin", plain);
    auto ours = saltedEncrypt(kPassword, kSalt, plain);
    ASSERT_TRUE(ours);

    // Given the salt with -S, this openssl writes no marker: the output is the bare ciphertext.
    const std::string encrypt = opensslEnc(scratch, "-S " + hex(kSalt) + " -in " + in.string() + " -out " +
                                                        (scratch.path() / "theirs.bin").string());
    ASSERT_EQ(test::runCommand(encrypt).exitCode, 0);
    EXPECT_EQ(hex(scratch.read("theirs.bin")), hex(*ours));

    // With a salt of its own choosing it writes the marked form.
    const std::string encryptMarked = opensslEnc(scratch, "-in " + in.string() + " -out " +
                                                              (scratch.path() / "marked.bin").string());
    ASSERT_EQ(test::runCommand(encryptMarked).exitCode, 0);
    const Data theirs = scratch.read("marked.bin");
    // The smallest marked output is 8 marker bytes, 8 salt bytes and one 16-byte block, which
    // makes 32. Stopping here also protects the iterator arithmetic below.
    ASSERT_GE(theirs.size(), 32u);
    EXPECT_EQ(Data(theirs.begin(), theirs.begin() + 8), bytes("Salted__"));
    EXPECT_EQ(saltedDecrypt(kPassword, theirs), plain);

    // saltedEncrypt returns bare ciphertext, so the marker and salt go in front for openssl to
    // find the salt itself.
    scratch.write("ours.bin", marked(kSalt, *ours));
    const std::string decrypt = opensslEnc(scratch, "-d -in " + (scratch.path() / "ours.bin").string() + " -out " +
                                                        (scratch.path() / "back.bin").string());
    ASSERT_EQ(test::runCommand(decrypt).exitCode, 0);
    EXPECT_EQ(scratch.read("back.bin"), plain);
  }
  // Without a salt, openssl's -nosalt output is the bare ciphertext.
  auto in = scratch.write("plain.bin", bytes("no salt at all"));
  ASSERT_EQ(test::runCommand(opensslEnc(scratch, "-nosalt -in " + in.string() + " -out " +
                                                     (scratch.path() / "bare.bin").string()))
                .exitCode,
            0);
  EXPECT_EQ(saltedDecrypt(kPassword, scratch.read("bare.bin")), bytes("no salt at all"));
  EXPECT_EQ(saltedEncrypt(kPassword, std::nullopt, bytes("no salt at all")), scratch.read("bare.bin"));
}

// The key is D1 = MD5(password + salt) and the IV is MD5(D1 + password + salt). Each digest is 16
// bytes, exactly one AES-128 key or one block, so two rounds are enough.
TEST(SaltedDataTest, DerivationIsMD5OverPasswordAndSalt) {
  const Data p = bytes(kPassword);
  Data ps = p;
  ps.insert(ps.end(), kSalt.begin(), kSalt.end());
  Data d1 = md5Digest(ps);
  Data d1ps = d1;
  d1ps.insert(d1ps.end(), ps.begin(), ps.end());

  Data longSalt = kSalt;
  longSalt.insert(longSalt.end(), {9, 9, 9, 9});  // 12 bytes: only the first 8 count
  for (const Data& salt : {kSalt, longSalt}) {
    auto derived = deriveSaltedKeyAndIV(kPassword, salt);
    ASSERT_TRUE(derived);
    EXPECT_EQ(derived->key.opensslKey()->rawData(), d1);
    EXPECT_EQ(derived->iv, md5Digest(d1ps));
    EXPECT_EQ(derived->key.opensslKey()->cipher()->cipherAlgorithm(), CipherAlgorithm::aes128cbc);
  }

  // With no salt the same two rounds run over the password alone. d1p is compared as the key
  // first, because it is then extended in place to form the input of the second round.
  auto unsalted = deriveSaltedKeyAndIV(kPassword, std::nullopt);
  ASSERT_TRUE(unsalted);
  Data d1p = md5Digest(p);
  EXPECT_EQ(unsalted->key.opensslKey()->rawData(), d1p);
  d1p.insert(d1p.end(), p.begin(), p.end());
  EXPECT_EQ(unsalted->iv, md5Digest(d1p));

  // Seven bytes is one short of a salt. That is an error, not a fallback to the unsalted
  // derivation.
  const Data shortSalt(7, 1);
  EXPECT_FALSE(deriveSaltedKeyAndIV(kPassword, shortSalt));
  EXPECT_EQ(saltedEncrypt(kPassword, shortSalt, bytes("x")), std::nullopt);
  EXPECT_EQ(saltedDecrypt(kPassword, Data(16, 0), shortSalt), std::nullopt);
}

TEST(SaltedDataTest, MarkerSaltAndEdgeCases) {
  const Data otherSalt = test::unhex("a1a2a3a4a5a6a7a8");
  auto ciphertext = saltedEncrypt(kPassword, kSalt, bytes("secret"));
  ASSERT_TRUE(ciphertext);
  // The embedded salt wins over the caller's.
  EXPECT_EQ(saltedDecrypt(kPassword, marked(kSalt, *ciphertext), otherSalt), bytes("secret"));
  EXPECT_EQ(saltedDecrypt(kPassword, *ciphertext, kSalt), bytes("secret"));

  // Exactly 16 bytes that start with the marker are bare ciphertext under the caller's salt. Find
  // such a block that decrypts to valid padding, so that reading it as the marked form would show.
  auto derived = deriveSaltedKeyAndIV(kPassword, otherSalt);
  ASSERT_TRUE(derived);
  std::optional<Data> expected;
  Data sixteen;
  // The last two bytes count through 16 bits. About one random block in 256 ends in valid padding,
  // so 65536 tries are practically certain to find one. The condition is tested before the block
  // is rebuilt, so `sixteen` keeps the one that decrypted.
  for (int tail = 0; tail < 65536 && !expected; ++tail) {
    sixteen = bytes("Salted__");
    sixteen.insert(sixteen.end(), {1, 2, 3, 4, 5, 6, static_cast<std::uint8_t>(tail >> 8),
                                   static_cast<std::uint8_t>(tail)});
    expected = derived->key.decrypt(sixteen, derived->iv);
  }
  ASSERT_TRUE(expected);
  // Read as the marked form, the last 8 bytes would become the salt and no ciphertext would
  // remain, so this result could not come out.
  EXPECT_EQ(saltedDecrypt(kPassword, sixteen, otherSalt), expected);

  // Empty plaintext yields empty output instead of a block of padding, and empty ciphertext is
  // refused, so empty data does not round-trip.
  EXPECT_EQ(saltedEncrypt(kPassword, kSalt, {}), Data{});
  EXPECT_EQ(saltedDecrypt(kPassword, {}, kSalt), std::nullopt);
  // The test only rules out the right plaintext, because a wrong key can by chance leave valid
  // padding and return garbage instead of nullopt.
  EXPECT_NE(saltedDecrypt("wrong password", marked(kSalt, *ciphertext)), std::optional<Data>(bytes("secret")));
}

}  // namespace
}  // namespace corvantis::crypto
