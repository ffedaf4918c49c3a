/*
 * Checks SecretBox against a fixed vector, against libsodium on random input, and against itself
 * for round trips and refusals. The one-shot calls seal and open are pinned down first and then
 * help to judge Sealer, which writes into buffers the caller provides and is reused across keys
 * and nonces. A box is a 16-byte tag followed by ciphertext as long as the message. One-shot open
 * returns the plaintext with a success flag, while the Sealer's open returns the flag alone and
 * fills the caller's span.
 */
#include <gtest/gtest.h>

#include "obfuscation/crypto/tests/CryptoTestSupport.hpp"

#include <sodium.h>

#include "obfuscation/core/BinaryEncoding.hpp"
#include "obfuscation/crypto/SecretBox.hpp"

namespace obfuscation {
namespace {

using cryptotest::hex;

// NaCl's published secretbox vector (tests/secretbox.c), without its 32 leading zero bytes of
// message and 16 of box.
const Data kKey = hex("1b27556473e985d462cd51197a9a46c76009549eac6474f206c4ee0844f68389");
const Data kNonce = hex("69696ee955b62b73cd62bda875fc73d68219e0036b7a0b37");
// 131 bytes. The first 32 stream bytes go to the one-time authenticator key, so the message uses
// stream bytes 32 to 162 and reaches into a third 64-byte block.
const Data kMessage = hex(
    "be075fc53c81f2d5cf141316ebeb0c7b5228c52a4c62cbd44b66849b64244ffce5ecbaaf33bd751a1ac728d45e6c61296cdc3c0123"
    "3561f41db66cce314adb310e3be8250c46f06dceea3a7fa1348057e2f6556ad6b1318a024a838f21af1fde048977eb48f59ffd4924"
    "ca1c60902e52f0a089bc76897040e082f937763848645e0705");
const Data kBox = hex(
    "f3ffc7703f9400e52a7dfb4b3d3305d98e993b9f48681273c29650ba32fc76ce48332ea7164d96a4476fb8c531a1186ac0dfc17c98"
    "dce87b4da7f011ec48c97271d2c20f9b928fe2270d6fb863d51738b48eeee314a7cc8ab932164548e526ae90224368517acfeabd6b"
    "b3732bc0e9da99832b61ca01b6de56244a9e88d5f9b37973f622a43d14a6599b1f654cb45a74e355a5");

// The output is sized beforehand because libsodium writes the tag and then the ciphertext into it.
// EXPECT is used since gtest's ASSERT macros need a function returning void.
Data sodiumSeal(const Data& message, const Data& nonce, const Data& key) {
  Data box(message.size() + crypto_secretbox_MACBYTES);
  EXPECT_EQ(crypto_secretbox_easy(box.data(), message.data(), message.size(), nonce.data(), key.data()), 0);
  return box;
}

TEST(SecretBox, PublishedNaClVector) {
  EXPECT_EQ(SecretBox::seal(kMessage, kNonce, kKey), kBox);
  const auto [plaintext, ok] = SecretBox::open(kBox, kNonce, kKey);
  EXPECT_TRUE(ok);
  EXPECT_EQ(plaintext, kMessage);
  EXPECT_EQ(SecretBox::overhead, 16u);
}

TEST(SecretBox, AgreesWithLibsodiumAtEveryLengthUpTo1500) {
  // Returns 1 when the library is already initialized, which is fine here; only a negative result
  // is a failure.
  ASSERT_GE(sodium_init(), 0);
  for (std::size_t length = 0; length <= 1500; ++length) {
    const Data key = CryptoPrimitives::randomBytes(32);
    const Data nonce = CryptoPrimitives::randomBytes(24);
    const Data message = CryptoPrimitives::randomBytes(length);
    const Data box = SecretBox::seal(message, nonce, key);
    ASSERT_EQ(box, sodiumSeal(message, nonce, key)) << "length " << length;
    const auto [plaintext, ok] = SecretBox::open(box, nonce, key);
    ASSERT_TRUE(ok) << "length " << length;
    ASSERT_EQ(plaintext, message);
  }
}

TEST(SecretBox, AnyChangeMakesOpeningFail) {
  const Data message = CryptoPrimitives::randomBytes(65);
  const Data key = CryptoPrimitives::randomBytes(32);
  const Data nonce = CryptoPrimitives::randomBytes(24);
  const Data box = SecretBox::seal(message, nonce, key);
  // A refusal must also hand back no data, so the whole pair is compared and not just the flag.
  const auto refused = std::pair<Data, bool>{Data{}, false};
  for (std::size_t bit = 0; bit < box.size() * 8; ++bit) {
    Data changed = box;
    // Bit 13, for example, is byte 1 with mask 0x20. The first 128 bits of the box lie in the tag,
    // the rest in the ciphertext.
    changed[bit / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
    ASSERT_EQ(SecretBox::open(changed, nonce, key), refused) << "box bit " << bit;
  }
  for (std::size_t bit = 0; bit < 24 * 8; ++bit) {
    Data changed = nonce;
    changed[bit / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
    ASSERT_EQ(SecretBox::open(box, changed, key), refused) << "nonce bit " << bit;
  }
  for (std::size_t bit = 0; bit < 32 * 8; ++bit) {
    Data changed = key;
    changed[bit / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
    ASSERT_EQ(SecretBox::open(box, nonce, changed), refused) << "key bit " << bit;
  }
  // The 80 bytes left still hold a whole tag, so it is authentication that has to refuse this box,
  // not a minimum-length check.
  EXPECT_EQ(SecretBox::open(Data(box.begin(), box.end() - 1), nonce, key), refused);
}

TEST(SecretBox, ShortBoxes) {
  const Data empty = SecretBox::seal({}, kNonce, kKey);
  // The tag of nothing is the one-time key's second half: bytes 16-31 of the stream's block 0.
  EXPECT_EQ(empty, hex("2539121d8e234e652d651fa4c8cff880"));
  // Empty data is a valid result here, so only the flag tells success from the refusals below.
  EXPECT_EQ(SecretBox::open(empty, kNonce, kKey), (std::pair<Data, bool>{Data{}, true}));
  EXPECT_EQ(SecretBox::open(Data(empty.begin(), empty.end() - 1), kNonce, kKey), (std::pair<Data, bool>{Data{}, false}));
  EXPECT_EQ(SecretBox::open({}, kNonce, kKey), (std::pair<Data, bool>{Data{}, false}));
}

// Frames are sealed where their plaintext already lies and opened over their own ciphertext.
TEST(SecretBox, SealerWorksInPlace) {
  SecretBox::Sealer sealer;
  for (const std::size_t length : {0, 1, 63, 64, 65, 1416}) {
    SCOPED_TRACE("length " + std::to_string(length));
    const Data message = CryptoPrimitives::randomBytes(length);
    Data buffer(SecretBox::overhead + length);
    std::copy(message.begin(), message.end(), buffer.begin() + SecretBox::overhead);
    // Input and output overlap exactly: each message byte sits where its ciphertext byte goes,
    // with the tag's room in front.
    const std::span<const std::uint8_t> inPlace(buffer.data() + SecretBox::overhead, length);
    sealer.seal(buffer, inPlace, kNonce, kKey);
    EXPECT_EQ(buffer, SecretBox::seal(message, kNonce, kKey));
    const std::span<std::uint8_t> plaintext(buffer.data() + SecretBox::overhead, length);
    ASSERT_TRUE(sealer.open(plaintext, buffer, kNonce, kKey));
    EXPECT_EQ(Data(plaintext.begin(), plaintext.end()), message);
    // The body holds plaintext again after the open. At length 0 there is no body, and this
    // flipped tag bit alone makes the box invalid.
    buffer[0] ^= 1;
    const Data before = buffer;
    EXPECT_FALSE(sealer.open(plaintext, buffer, kNonce, kKey));
    EXPECT_EQ(buffer, before);  // nothing written
  }
}

// One sealer serves box after box; the subkey it keeps must follow every change of the key or of
// the nonce's first 16 bytes, and a change of its last 8 alone must still give another stream.
TEST(SecretBox, OneSealerFollowsEveryKeyAndNonceChange) {
  ASSERT_GE(sodium_init(), 0);
  const Data otherKey = CryptoPrimitives::randomBytes(32);
  Data nextCounter = kNonce;
  nextCounter[23] ^= 1;
  Data otherPrefix = kNonce;
  otherPrefix[0] ^= 1;
  // The last step's key and nonce are also the first step's, so moving on to the next length
  // covers a seal with both unchanged.
  const struct {
    const char* name;
    Data key, nonce;
  } steps[] = {
      {"first", kKey, kNonce},          {"counter only", kKey, nextCounter}, {"prefix only", kKey, otherPrefix},
      {"key only", otherKey, otherPrefix}, {"back to the first", kKey, kNonce},
  };
  SecretBox::Sealer sealer;
  // 32 message bytes fill up the stream's first block behind the one-time key; the 33rd needs the
  // next block.
  for (const std::size_t length : {0, 31, 32, 33, 1427}) {
    const Data message = CryptoPrimitives::randomBytes(length);
    for (const auto& step : steps) {
      SCOPED_TRACE(std::string(step.name) + ", length " + std::to_string(length));
      Data box(SecretBox::overhead + length);
      sealer.seal(box, message, step.nonce, step.key);
      EXPECT_EQ(box, sodiumSeal(message, step.nonce, step.key));
      Data plaintext(length);
      ASSERT_TRUE(sealer.open(plaintext, box, step.nonce, step.key));
      EXPECT_EQ(plaintext, message);
      // Opened under the previous step's key and nonce, it must not authenticate.
      const auto& other = &step == steps ? steps[1] : *(&step - 1);
      // The first step has no predecessor and takes the second's nonce, which differs in byte 23
      // only.
      EXPECT_FALSE(sealer.open(plaintext, box, other.nonce, other.key));
    }
  }
}

}  // namespace
}  // namespace obfuscation
