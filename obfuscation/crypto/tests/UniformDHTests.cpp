/*
 * Tests a Diffie-Hellman exchange over a 1536-bit prime group whose values travel as 192
 * big-endian bytes. A private key clears the low bit of its secret to get an even exponent x, and
 * the cleared bit decides whether 2^x or p - 2^x is published. Because x is even, a value and its
 * complement have the same x-th power modulo p, so both sides reach one secret whichever was sent.
 * Most tests use repeatable secrets; a few go through generate and its secure random source.
 */
#include <gtest/gtest.h>

#include "obfuscation/crypto/tests/CryptoTestSupport.hpp"

#include <openssl/bn.h>

#include "CorvantisCore/Core/SecureRandom.hpp"
#include "obfuscation/core/VpnObfsError.hpp"
#include "obfuscation/crypto/SipHashDRBG.hpp"
#include "obfuscation/crypto/UniformDH.hpp"

namespace obfuscation {
namespace {

using corvantis::crypto::BigNumber;

using cryptotest::failureOf;

// Reproducible secret bytes for the searches below.
class SecretSource {
 public:
  explicit SecretSource(std::uint8_t fill) : drbg_(DRBGSeed::fromBytes(Data(24, fill))) {}
  // Joins 24 blocks of 8 bytes. The generator keeps its state between calls, so successive calls
  // give new secrets while the whole sequence depends only on the fill byte.
  Data next() {
    Data bytes;
    while (bytes.size() < 192) {
      const Data block = drbg_.nextBlock();
      bytes.insert(bytes.end(), block.begin(), block.end());
    }
    return bytes;
  }

 private:
  HashDRBG drbg_;
};

// The result is dereferenced unchecked, so the value must fit 192 bytes, as p and everything below
// it does. Small values get leading zeros.
Data serialized(const BigNumber& value) { return *value.bigEndianData(192); }

TEST(UniformDH, PrimeIsTheRFC3526Group5Prime) {
  // Passing null makes OpenSSL allocate the number, which is why it is freed here.
  BIGNUM* reference = BN_get_rfc3526_prime_1536(nullptr);
  Data bytes(static_cast<std::size_t>(BN_num_bytes(reference)));
  BN_bn2bin(reference, bytes.data());
  BN_free(reference);
  EXPECT_EQ(*BigNumber::fromData(bytes), UniformDH::prime());
  EXPECT_EQ(UniformDH::generator(), BigNumber(2));
}

TEST(UniformDH, PeerValuesOutsideTheOpenRangeAreRefused) {
  const BigNumber& p = UniformDH::prime();
  const auto invalidValue = VpnObfsError::protocolViolation("uniformdh: invalid public key value");
  // These values would fix the secret in advance: 0 and 1 stay themselves under any positive
  // power, and p - 1 to an even power is 1. p itself is 0 modulo p.
  for (const BigNumber& value : {BigNumber(0), BigNumber(1), p - 1, p}) {
    SCOPED_TRACE(value.description());
    EXPECT_EQ(failureOf([&] { UniformDH::PublicKey::fromBytes(serialized(value)); }), invalidValue);
  }
  // 192 bytes of ff exceed p and must be refused, not reduced into the range.
  EXPECT_EQ(failureOf([] { UniformDH::PublicKey::fromBytes(Data(192, 0xFF)); }), invalidValue);
  // The smallest and largest accepted values.
  for (const BigNumber& value : {BigNumber(2), p - 2}) {
    const auto key = UniformDH::PublicKey::fromBytes(serialized(value));
    EXPECT_EQ(key.value, value);
    EXPECT_EQ(key.raw, serialized(value));
  }
  EXPECT_EQ(failureOf([] { UniformDH::PublicKey::fromBytes(Data(191, 0x01)); }),
            VpnObfsError::invalidArgument("uniformdh: invalid public key length 191"));
  EXPECT_EQ(failureOf([] { UniformDH::PublicKey::fromBytes(Data(193, 0x01)); }),
            VpnObfsError::invalidArgument("uniformdh: invalid public key length 193"));
}

TEST(UniformDH, PrivateBytesChecks) {
  EXPECT_EQ(failureOf([] { UniformDH::PrivateKey::fromBytes(Data(191, 0x01)); }),
            VpnObfsError::invalidArgument("uniformdh: invalid private key length 191"));
  EXPECT_EQ(failureOf([] { UniformDH::PrivateKey::fromBytes(Data(192, 0)); }),
            VpnObfsError::startup("uniformdh: failed to clear private key low bit"));
}

TEST(UniformDH, OddSecretsPublishTheComplement) {
  Data even = SecretSource(1).next();
  // Byte 191 is the last and so the least significant; its lowest bit is the parity of the secret.
  even[191] &= 0xFE;
  Data odd = even;
  odd[191] |= 0x01;
  const auto evenKey = UniformDH::PrivateKey::fromBytes(even);
  const auto oddKey = UniformDH::PrivateKey::fromBytes(odd);
  const BigNumber& p = UniformDH::prime();
  const BigNumber x = *BigNumber::fromData(even);
  const BigNumber power = *UniformDH::generator().power(x, p);
  EXPECT_EQ(evenKey.privateValue, x);
  // Both secrets differ only in the bit that gets cleared, so they share an exponent and differ in
  // the published value alone.
  EXPECT_EQ(oddKey.privateValue, x);
  EXPECT_FALSE(oddKey.privateValue.isOdd());
  EXPECT_EQ(evenKey.publicKey.value, power);
  EXPECT_EQ(oddKey.publicKey.value, p - power);
  EXPECT_EQ(oddKey.publicKey.raw, serialized(p - power));
}

TEST(UniformDH, PartiesAgreeWhicheverValueTheyPublished) {
  SecretSource source(2);
  for (int round = 0; round < 4; ++round) {
    Data a = source.next();
    Data b = source.next();
    // Every mix of odd and even secrets.
    a[191] = static_cast<std::uint8_t>((a[191] & 0xFE) | (round & 1));
    // Bit 0 of the round sets a's parity and bit 1 sets b's; round 2 pairs an even a with an odd
    // b.
    b[191] = static_cast<std::uint8_t>((b[191] & 0xFE) | (round >> 1));
    const auto alice = UniformDH::PrivateKey::fromBytes(a);
    const auto bob = UniformDH::PrivateKey::fromBytes(b);
    // The peer's key is rebuilt from its raw bytes, as a receiver would have to do.
    const Data secret = UniformDH::sharedSecret(alice, UniformDH::PublicKey::fromBytes(bob.publicKey.raw));
    EXPECT_EQ(secret.size(), 192u);
    EXPECT_EQ(secret, UniformDH::sharedSecret(bob, UniformDH::PublicKey::fromBytes(alice.publicKey.raw)));
  }
  const auto one = UniformDH::PrivateKey::generate();
  const auto two = UniformDH::PrivateKey::generate();
  EXPECT_NE(one.publicKey.raw, two.publicKey.raw);
  EXPECT_EQ(UniformDH::sharedSecret(one, two.publicKey), UniformDH::sharedSecret(two, one.publicKey));
}

TEST(UniformDH, ValuesWithLeadingZeroBytesStay192BytesLong) {
  SecretSource source(3);
  // About one value in 256 starts with a zero byte; search for a public key and a secret that do.
  std::optional<UniformDH::PrivateKey> found;
  // With a 1 in 256 chance per try, 4096 tries would all miss about once in ten million seeds;
  // since the seed is fixed, the outcome does not vary between runs.
  for (int attempt = 0; attempt < 4096 && !found; ++attempt) {
    auto key = UniformDH::PrivateKey::fromBytes(source.next());
    if (key.publicKey.raw[0] == 0) found = key;
  }
  ASSERT_TRUE(found);
  EXPECT_EQ(found->publicKey.raw.size(), 192u);
  EXPECT_EQ(found->publicKey.raw, serialized(found->publicKey.value));
  EXPECT_EQ(UniformDH::PublicKey::fromBytes(found->publicKey.raw).value, found->publicKey.value);

  const auto mine = UniformDH::PrivateKey::fromBytes(source.next());
  bool sawShortSecret = false;
  for (int attempt = 0; attempt < 4096 && !sawShortSecret; ++attempt) {
    const auto peer = UniformDH::PrivateKey::fromBytes(source.next());
    const Data secret = UniformDH::sharedSecret(mine, peer.publicKey);
    ASSERT_EQ(secret.size(), 192u);
    if (secret[0] != 0) continue;
    sawShortSecret = true;
    // The bound is 16^382, which equals 256^191, the smallest number that needs all 192 bytes.
    EXPECT_LT(*BigNumber::fromData(secret), *BigNumber::fromString("1" + std::string(382, '0'), 16));
    EXPECT_EQ(secret, UniformDH::sharedSecret(peer, mine.publicKey));
  }
  EXPECT_TRUE(sawShortSecret);
}

TEST(UniformDH, GenerateReportsAFailedGenerator) {
  corvantis::Random::exchangeSecureSourceForTesting([](void*, std::size_t) { return false; });
  const auto error = failureOf([] { UniformDH::PrivateKey::generate(); });
  // The error is held in a variable so that the override is lifted before anything is asserted;
  // left in place, it would reach later users of the secure source in this process.
  corvantis::Random::exchangeSecureSourceForTesting(nullptr);
  EXPECT_EQ(error, VpnObfsError::startup("secure random generation failed"));
}

}  // namespace
}  // namespace obfuscation
