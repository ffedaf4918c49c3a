/*
 * Ties the digest, the seed type and the generator to values that can be computed without them.
 * SipHash24Digest is held against reference vectors and OpenSSL, generator blocks are rebuilt with
 * OpenSSL's MAC from the seed and earlier output, and integers and permutations are rebuilt from
 * raw blocks. Several tests run two generators from one seed in step. A draw too many or too few
 * on one side then shows up as a mismatch in the next block compared.
 */
#include <gtest/gtest.h>

#include "obfuscation/crypto/tests/CryptoTestSupport.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <algorithm>
#include <map>
#include <vector>

#include "obfuscation/core/BinaryEncoding.hpp"
#include "obfuscation/core/VpnObfsError.hpp"
#include "obfuscation/crypto/SipHashDRBG.hpp"

namespace obfuscation {
namespace {

// A longer result starts with every shorter one, which the seed truncation check below relies on.
Data counting(std::size_t length) {
  Data data(length);
  for (std::size_t i = 0; i < length; ++i) data[i] = static_cast<std::uint8_t>(i);
  return data;
}

// Low byte first, so 0x0102 becomes 02 01 followed by six zero bytes. SipHash defines its 64-bit
// result as bytes in this order.
Data littleEndian(std::uint64_t value) {
  Data bytes(8);
  for (auto& byte : bytes) {
    byte = static_cast<std::uint8_t>(value);
    value >>= 8;
  }
  return bytes;
}

// OpenSSL's SipHash-2-4 with 8-byte output, as an independent oracle; little-endian bytes.
Data opensslSipHash(ByteView key, ByteView message) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  EVP_MAC_CTX* context = EVP_MAC_CTX_new(mac);
  // OpenSSL's SipHash gives 16 bytes unless told otherwise, and the 16-byte variant is a different
  // function, not a longer form of this one. The parameter list keeps a pointer to this variable,
  // so it must live until the init call.
  unsigned int size = 8;
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  Data out(8);
  std::size_t written = 0;
  // The chain stops at the first failing call, and the verdict is only reported after both objects
  // are freed, so a failure leaks nothing.
  const bool ok = EVP_MAC_init(context, key.data(), key.size(), params) == 1 &&
                  EVP_MAC_update(context, message.data(), message.size()) == 1 &&
                  EVP_MAC_final(context, out.data(), &written, out.size()) == 1 && written == 8;
  EVP_MAC_CTX_free(context);
  EVP_MAC_free(mac);
  EXPECT_TRUE(ok);
  return out;
}

// The reference implementation's vectors: key 00..0f, message 00 01 .. (length - 1).
constexpr std::uint64_t kReferenceVectors[64] = {
    0x726fdb47dd0e0e31, 0x74f839c593dc67fd, 0x0d6c8009d9a94f5a, 0x85676696d7fb7e2d, 0xcf2794e0277187b7,
    0x18765564cd99a68d, 0xcbc9466e58fee3ce, 0xab0200f58b01d137, 0x93f5f5799a932462, 0x9e0082df0ba9e4b0,
    0x7a5dbbc594ddb9f3, 0xf4b32f46226bada7, 0x751e8fbc860ee5fb, 0x14ea5627c0843d90, 0xf723ca908e7af2ee,
    0xa129ca6149be45e5, 0x3f2acc7f57c29bdb, 0x699ae9f52cbe4794, 0x4bc1b3f0968dd39c, 0xbb6dc91da77961bd,
    0xbed65cf21aa2ee98, 0xd0f2cbb02e3b67c7, 0x93536795e3a33e88, 0xa80c038ccd5ccec8, 0xb8ad50c6f649af94,
    0xbce192de8a85b8ea, 0x17d835b85bbb15f3, 0x2f2e6163076bcfad, 0xde4daaaca71dc9a5, 0xa6a2506687956571,
    0xad87a3535c49ef28, 0x32d892fad841c342, 0x7127512f72f27cce, 0xa7f32346f95978e3, 0x12e0b01abb051238,
    0x15e034d40fa197ae, 0x314dffbe0815a3b4, 0x027990f029623981, 0xcadcd4e59ef40c4d, 0x9abfd8766a33735c,
    0x0e3ea96b5304a7d0, 0xad0c42d6fc585992, 0x187306c89bc215a9, 0xd4a60abcf3792b95, 0xf935451de4f21df2,
    0xa9538f0419755787, 0xdb9acddff56ca510, 0xd06c98cd5c0975eb, 0xe612a3cb9ecba951, 0xc766e62cfcadaf96,
    0xee64435a9752fe72, 0xa192d576b245165a, 0x0a8787bf8ecb74b2, 0x81b3e73d20b49b6f, 0x7fa8220ba3b2ecea,
    0x245731c13ca42499, 0xb78dbfaf3a8d83bd, 0xea1ad565322a1a0b, 0x60e61c23a3795013, 0x6606d7e446282b93,
    0x6ca4ecb15c5f91e1, 0x9f626da15c9625f3, 0xe51b38608ef25f57, 0x958a324ceb064572,
};

TEST(SipHash24Digest, ReferenceVectorsWholeAndSplitAtEveryPoint) {
  const Data key = counting(16);
  const Data message = counting(64);
  // The message has 64 bytes but the longest vector covers 63, so its last byte is never hashed.
  for (std::size_t length = 0; length < 64; ++length) {
    SCOPED_TRACE(length);
    const ByteView input = ByteView(message).first(length);
    // Checks the oracle itself before other tests lean on it. For length 0 the expected bytes are
    // 31 0e 0e dd 47 db 6f 72.
    ASSERT_EQ(opensslSipHash(key, input), littleEndian(kReferenceVectors[length]));
    // Splits at 0 and at the full length pass an empty piece, which must leave the state alone.
    for (std::size_t split = 0; split <= length; ++split) {
      SipHash24Digest digest(key);
      digest.update(input.first(split));
      digest.update(input.subspan(split));
      EXPECT_EQ(digest.finalize(), kReferenceVectors[length]) << "split at " << split;
    }
    // SipHash consumes 8-byte words, so one-byte updates force a partly filled word to be carried
    // from call to call.
    SipHash24Digest bytewise(key);
    for (std::uint8_t byte : input) bytewise.update(ByteView(&byte, 1));
    EXPECT_EQ(bytewise.finalize(), kReferenceVectors[length]);
  }
}

TEST(SipHash24Digest, MatchesOpenSSLOnLongSplitInputAndKeepsAbsorbingAfterFinalize) {
  HashDRBG source(DRBGSeed::fromBytes(Data(24, 7)));
  Data message;
  // Blocks are 8 bytes, so the loop ends after 88 of them with 704 bytes.
  while (message.size() < 700) {
    const Data block = source.nextBlock();
    message.insert(message.end(), block.begin(), block.end());
  }
  const Data key = source.nextBlock();
  // A block is half a SipHash key; the same bytes in reverse order supply the other 8.
  Data fullKey = key;
  fullKey.insert(fullKey.end(), key.rbegin(), key.rend());
  SipHash24Digest digest(fullKey);
  std::size_t offset = 0;
  // Pieces of 0 to 12 bytes, with a finalize between pieces that must not disturb the state;
  // the length passes 256 several times, where only its low byte counts.
  for (std::size_t piece = 0; offset < message.size(); piece = (piece + 5) % 13) {
    // Sizes run 0, 5, 10, 2, 7, 12, 4, 9, 1, 6, 11, 3, 8 and repeat, 78 bytes a round. Nine rounds
    // reach 702, so after an empty piece the next one is cut from 5 bytes to the 2 that remain.
    const std::size_t take = std::min(piece, message.size() - offset);
    digest.update(ByteView(message).subspan(offset, take));
    offset += take;
    EXPECT_EQ(littleEndian(digest.finalize()), opensslSipHash(fullKey, ByteView(message).first(offset)));
  }
}

TEST(DRBGSeed, LengthAndHex) {
  // Longer input is accepted and cut to its first 24 bytes; shorter input is an error that names
  // the length.
  EXPECT_EQ(DRBGSeed::fromBytes(counting(30)).bytes, counting(24));
  EXPECT_EQ(DRBGSeed::fromBytes(counting(24)).bytes, counting(24));
  const auto failure = [](auto&& make) { return cryptotest::failureOf(make); };
  EXPECT_EQ(failure([] { DRBGSeed::fromBytes(counting(23)); }), VpnObfsError::invalidArgument("invalid seed length: 23"));
  EXPECT_EQ(failure([] { DRBGSeed::fromBytes({}); }), VpnObfsError::invalidArgument("invalid seed length: 0"));
  // Whitespace around the digits is tolerated.
  EXPECT_EQ(DRBGSeed::fromHex(" 000102030405060708090a0b0c0d0e0f1011121314151617\n").bytes, counting(24));
  // 46 digits are valid hex for 23 bytes, so this failure comes from the length check after
  // decoding. The two cases below are also too short, yet must report the hex problem first.
  EXPECT_EQ(failure([] { DRBGSeed::fromHex("000102030405060708090a0b0c0d0e0f10111213141516"); }),
            VpnObfsError::invalidArgument("invalid seed length: 23"));
  EXPECT_EQ(failure([] { DRBGSeed::fromHex("abc"); }), VpnObfsError::invalidArgument("odd-length hex string"));
  EXPECT_EQ(failure([] { DRBGSeed::fromHex("zz"); }), VpnObfsError::invalidArgument("invalid hex character sequence"));
  EXPECT_EQ(DRBGSeed::random().bytes.size(), 24u);
  EXPECT_NE(DRBGSeed::random(), DRBGSeed::random());
}

TEST(HashDRBG, BlocksFeedBackThroughADigestThatIsNeverReset) {
  const DRBGSeed seed = DRBGSeed::fromBytes(counting(24));
  const ByteView key = ByteView(seed.bytes).first(16);
  HashDRBG drbg(seed);
  const Data block1 = drbg.nextBlock();
  const Data block2 = drbg.nextBlock();
  // The seed splits in two: bytes 0 to 15 are the SipHash key, and bytes 16 to 23 are the first
  // input.
  Data absorbed(seed.bytes.begin() + 16, seed.bytes.end());
  EXPECT_EQ(block1, opensslSipHash(key, absorbed));
  // Each block is fed back into the digest, so block 2 is the hash of 16 bytes: the seed's tail
  // and then block 1.
  absorbed.insert(absorbed.end(), block1.begin(), block1.end());
  EXPECT_EQ(block2, opensslSipHash(key, absorbed));
  // A reset digest would give SipHash(block 1) alone from the second block on.
  EXPECT_NE(block2, opensslSipHash(key, block1));

  HashDRBG first(seed), second(seed);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(first.nextBlock(), second.nextBlock()) << "block " << i;
  HashDRBG other(DRBGSeed::fromBytes(Data(24, 1)));
  EXPECT_NE(HashDRBG(seed).nextBlock(), other.nextBlock());
  // Without a seed argument two generators must differ, so the default cannot be a fixed seed.
  EXPECT_NE(HashDRBG().nextBlock(), HashDRBG().nextBlock());
}

TEST(HashDRBG, IntegersReadBlocksBigEndianAndConsumeWhatTheyShould) {
  const DRBGSeed seed = DRBGSeed::fromBytes(counting(24));
  HashDRBG drbg(seed), twin(seed);
  // Guards the mask check: if no block had its top bit set, a missing mask would go unnoticed.
  bool sawHighBitInBlock = false;
  for (int i = 0; i < 10000; ++i) {
    const Data block = twin.nextBlock();
    sawHighBitInBlock = sawHighBitInBlock || (block[0] & 0x80) != 0;
    const std::uint64_t value = drbg.nextInt63();
    ASSERT_EQ(value >> 63, 0u);
    // A block starting with ff must give an integer starting with 7f; the top bit is dropped, not
    // shifted out.
    ASSERT_EQ(value, BinaryEncoding::readUInt64BigEndian(block) & 0x7fffffffffffffffULL);
  }
  EXPECT_TRUE(sawHighBitInBlock);

  // The bound 1 returns 0 and still takes a block.
  EXPECT_EQ(drbg.randomInteger(1), 0);
  // Drops the block that the bounded draw used up. Comparing the next blocks then proves the
  // counts match and leaves both generators aligned for the following check.
  twin.nextBlock();
  EXPECT_EQ(drbg.nextBlock(), twin.nextBlock());
  // Permutations of 0 and 1 draw nothing; of 2, exactly one block.
  EXPECT_EQ(drbg.permutation(0), std::vector<std::int64_t>{});
  EXPECT_EQ(drbg.permutation(1), std::vector<std::int64_t>{0});
  EXPECT_EQ(drbg.nextBlock(), twin.nextBlock());
  const auto pair = drbg.permutation(2);
  // The shuffle's one step exchanges position 1 with position j. j = 1 leaves 0, 1 in place and j
  // = 0 gives 1, 0. Dropping the top bit of the block would not alter the remainder by 2.
  const std::int64_t j = static_cast<std::int64_t>(BinaryEncoding::readUInt64BigEndian(twin.nextBlock()) % 2);
  EXPECT_EQ(pair, (j == 1 ? std::vector<std::int64_t>{0, 1} : std::vector<std::int64_t>{1, 0}));
  EXPECT_EQ(drbg.nextBlock(), twin.nextBlock());
}

// Pearson's statistic against equal expected counts.
double chiSquare(const std::map<std::vector<std::int64_t>, int>& counts, std::size_t cells, int draws) {
  const double expected = static_cast<double>(draws) / static_cast<double>(cells);
  double statistic = 0;
  for (const auto& [key, count] : counts) statistic += (count - expected) * (count - expected) / expected;
  // Outcomes that never occurred have no map entry, yet each adds (0 - expected)² / expected,
  // which is expected itself. With 10 cells and 100000 draws, one absent value adds 10000. The map
  // must not hold more entries than cells, or the unsigned difference wraps.
  statistic += expected * static_cast<double>(cells - counts.size());
  return statistic;
}

TEST(HashDRBG, BoundedIntegersAndPermutationsAreReproducibleAndUniform) {
  // The seed is fixed, so the statistics below come out the same on each run and cannot fail by
  // chance now and then.
  const DRBGSeed seed = DRBGSeed::fromHex("5f1a9b33e07c6d2288aa41c9037e5b16d4f2c0a8197e3b64");
  HashDRBG drbg(seed), twin(seed);
  std::map<std::vector<std::int64_t>, int> values;
  constexpr int kDraws = 100000;
  for (int i = 0; i < kDraws; ++i) {
    const std::int64_t value = drbg.randomInteger(10);
    ASSERT_EQ(value, twin.randomInteger(10));
    ASSERT_GE(value, 0);
    ASSERT_LT(value, 10);
    // Wrapped in a one-element vector so that chiSquare can take integers and permutations alike.
    ++values[{value}];
  }
  // 9 degrees of freedom: 27.9 is the 0.1% point.
  EXPECT_LT(chiSquare(values, 10, kDraws), 27.9);

  std::map<std::vector<std::int64_t>, int> orders;
  constexpr int kShuffles = 24000;
  for (int i = 0; i < kShuffles; ++i) {
    auto order = drbg.permutation(4);
    ASSERT_EQ(order, twin.permutation(4));
    ++orders[order];
  }
  // All 4! orders must occur, each expected 1000 times.
  ASSERT_EQ(orders.size(), 24u);
  // 23 degrees of freedom: 49.7 is the 0.1% point.
  EXPECT_LT(chiSquare(orders, 24, kShuffles), 49.7);

  auto large = drbg.permutation(1449);
  // Once sorted, a permutation of 1449 must read 0 to 1448; a repeated or missing value would
  // shift the entries after it.
  std::sort(large.begin(), large.end());
  for (std::int64_t i = 0; i < 1449; ++i) ASSERT_EQ(large[static_cast<std::size_t>(i)], i);
}

}  // namespace
}  // namespace obfuscation
