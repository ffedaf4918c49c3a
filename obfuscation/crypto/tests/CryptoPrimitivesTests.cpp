/*
 * Checks the AES-CTR stream, the Base32 decoder and the hashing, key derivation and random helpers
 * against published vectors and their edge cases. Most tests compare whole outputs or whole error
 * values, taking the thrown error through failureOf, so both the kind of failure and its message
 * are pinned. The random helpers are tested twice: once with the real generator, where only the
 * shape of a value can be checked, and once with a scripted generator whose bytes decide the exact
 * result. The script lives in two namespace-level variables that the installed callback reads, so
 * a test must load its script before it draws.
 */
#include <gtest/gtest.h>

#include "obfuscation/crypto/tests/CryptoTestSupport.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "CorvantisCore/Core/SecureRandom.hpp"
#include "obfuscation/core/BinaryEncoding.hpp"
#include "obfuscation/core/VpnObfsError.hpp"
#include "obfuscation/crypto/AESCTRStream.hpp"
#include "obfuscation/crypto/Base32Codec.hpp"
#include "obfuscation/crypto/CryptoPrimitives.hpp"

namespace obfuscation {
namespace {

using cryptotest::hex;
Data text(std::string_view value) { return Data(value.begin(), value.end()); }
Data repeated(std::uint8_t byte, std::size_t count) { return Data(count, byte); }
// The range is half open: counting(0, 16) gives the 16 bytes 00 to 0f, and counting(0xb0, 0x100)
// ends with ff.
Data counting(int from, int to) {
  Data data;
  for (int i = from; i < to; ++i) data.push_back(static_cast<std::uint8_t>(i));
  return data;
}

using cryptotest::failureOf;

// The secure generator, scripted: each draw takes the next entry; an empty entry fails the draw.
std::vector<Data> scriptedDraws;
// Index of the next script entry, and so also the number of entries used; tests read it to prove
// how many draws a call made.
std::size_t drawsTaken = 0;
// Returns false without writing to bytes when the script has run out or the entry's length differs
// from the request. A wrong-length entry is still used up, since the index moves before the length
// check. This is how an empty entry fails a draw of eight bytes.
bool scriptedSource(void* bytes, std::size_t count) {
  if (drawsTaken >= scriptedDraws.size()) return false;
  const Data& next = scriptedDraws[drawsTaken++];
  if (next.size() != count) return false;
  std::memcpy(bytes, next.data(), count);
  return true;
}

// Installs the scripted source for one test. The source is process-wide state, so TearDown takes
// it out again after each test, even one that stopped at a fatal assertion; otherwise later tests
// would draw from a used-up script.
class ScriptedRandom : public ::testing::Test {
 protected:
  void script(std::vector<Data> draws) {
    scriptedDraws = std::move(draws);
    // Starts the new script at its first entry; a test may call script several times, and a stale
    // index would skip entries or fail at once.
    drawsTaken = 0;
    corvantis::Random::exchangeSecureSourceForTesting(&scriptedSource);
  }
  void TearDown() override { corvantis::Random::exchangeSecureSourceForTesting(nullptr); }
};

// SP 800-38A F.5.1, F.5.3 and F.5.5: one plaintext, one counter block, three key sizes.
struct CTRVector {
  std::string key, iv, plaintext, ciphertext;
};
// The table is built on the first call and lives until the program ends, so callers may keep
// references into it.
const std::vector<CTRVector>& ctrVectors() {
  static const std::string nistPlaintext =
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
  static const std::string nistCounter = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
  static const std::vector<CTRVector> vectors = {
      {"2b7e151628aed2a6abf7158809cf4f3c", nistCounter, nistPlaintext,
       "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
       "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
      {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", nistCounter, nistPlaintext,
       "1abc932417521ca24f2b0459fe7e6e0b090339ec0aa6faefd5ccc2c6f4ce8e94"
       "1e36b26bd1ebc670d1bd1d665620abf74f78a7f6d29809585a97daec58c6b050"},
      {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", nistCounter, nistPlaintext,
       "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
       "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6"},
      // RFC 3686 vectors 1 and 2 (nonce, IV and block counter 1 as the counter block).
      {"ae6852f8121067cc4bf7a5765577f39e", "00000030000000000000000000000001", "53696e676c6520626c6f636b206d7367",
       "e4095d4fb7a7b3792d6175a3261311b8"},
      {"7e24067817fae0d743d6ce1f32539163", "006cb6dbc0543b59da48d90b00000001",
       "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "5104a106168a72d9790d41ee8edad388eb2e1efc46da57c8fce630df9141be28"},
  };
  return vectors;
}

// Each vector gets a fresh stream per check, because update moves the stream forward and a second
// call would continue with later keystream.
TEST(AESCTRStream, PublishedVectorsWholeAndSplitAtEveryOffset) {
  for (const auto& vector : ctrVectors()) {
    SCOPED_TRACE(vector.key);
    const Data plaintext = hex(vector.plaintext);
    const Data ciphertext = hex(vector.ciphertext);
    EXPECT_EQ(AESCTRStream(hex(vector.key), hex(vector.iv)).update(plaintext), ciphertext);
    // Decryption is the same operation.
    EXPECT_EQ(AESCTRStream(hex(vector.key), hex(vector.iv)).update(ciphertext), plaintext);
    // Splits 0 to 16 cover an empty first part, every position inside the first block and the
    // exact block boundary. After a split at 5, the second call must use the 11 keystream bytes
    // left from the block before it starts a new one. The min keeps the split within a plaintext;
    // for the 16-byte vector the last split leaves an empty second part.
    for (std::size_t split = 0; split <= std::min<std::size_t>(plaintext.size(), 16); ++split) {
      AESCTRStream stream(hex(vector.key), hex(vector.iv));
      Data out = stream.update(ByteView(plaintext).first(split));
      const Data rest = stream.update(ByteView(plaintext).subspan(split));
      out.insert(out.end(), rest.begin(), rest.end());
      EXPECT_EQ(out, ciphertext) << "split at " << split;
    }
  }
}

// The empty call comes one byte into a block, where a stream that dropped its partial block or
// advanced its counter would give wrong bytes for the next two.
TEST(AESCTRStream, EmptyUpdateLeavesTheStreamWhereItWas) {
  const auto& vector = ctrVectors()[0];
  const Data ciphertext = hex(vector.ciphertext);
  AESCTRStream stream(hex(vector.key), hex(vector.iv));
  Data out = stream.update(Data{0x6b});
  EXPECT_EQ(stream.update(Data{}), Data{});
  const Data rest = stream.update(Data{0xc1, 0xbe});
  out.insert(out.end(), rest.begin(), rest.end());
  EXPECT_EQ(out, Data(ciphertext.begin(), ciphertext.begin() + 3));
}

TEST(AESCTRStream, CounterCarriesAcrossAll128Bits) {
  // From ...00 FF..FF the next block is ...01 00..00; a 64-bit counter would wrap to ...00 00..00.
  const Data key = counting(0, 16);
  const Data iv = hex("0000000000000000ffffffffffffffff");
  // Encrypting zeros yields the bare keystream: bytes 0 to 15 belong to the starting counter and
  // bytes 16 to 31 to the next one.
  const Data keystream = AESCTRStream(key, iv).update(Data(32, 0));
  std::array<std::uint8_t, 16> expected{};
  const Data nextCounter = hex("00000000000000010000000000000000");
  // The expected second block is computed apart from the stream, by encrypting the carried counter
  // as a single raw AES block. One full block with padding off needs no final call.
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  int written = 0;
  ASSERT_EQ(EVP_EncryptInit_ex(context, EVP_aes_128_ecb(), nullptr, key.data(), nullptr), 1);
  EVP_CIPHER_CTX_set_padding(context, 0);
  ASSERT_EQ(EVP_EncryptUpdate(context, expected.data(), &written, nextCounter.data(), 16), 1);
  EVP_CIPHER_CTX_free(context);
  EXPECT_EQ(Data(keystream.begin() + 16, keystream.end()), Data(expected.begin(), expected.end()));
}

// The first row breaks two rules at once, an empty key and a 15-byte IV, and must report the key,
// which fixes the order of those two checks. Each later row breaks just one rule: the IV one byte
// short or long, or a key of a size AES does not have.
TEST(AESCTRStream, SetupChecksInOrder) {
  struct Row { Data key; Data iv; std::string message; };
  const std::vector<Row> rows = {
      {{}, Data(15), "AES-CTR key is empty"},
      {Data(16), Data(15), "AES-CTR IV length is invalid"},
      {Data(16), Data(17), "AES-CTR IV length is invalid"},
      {Data(20), Data(16), "AES-CTR key length is invalid"},
      {Data(33), Data(16), "AES-CTR key length is invalid"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message);
    const auto error = failureOf([&] { AESCTRStream(row.key, row.iv); });
    EXPECT_EQ(error, VpnObfsError::invalidArgument(row.message));
  }
}

TEST(Base32Codec, DecodesRFC4648VectorsInEveryAcceptedForm) {
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""}, {"MY======", "f"}, {"MZXQ====", "fo"}, {"MZXW6===", "foo"},
      {"MZXW6YQ=", "foob"}, {"MZXW6YTB", "fooba"}, {"MZXW6YTBOI======", "foobar"},
  };
  for (const auto& [encoded, decoded] : vectors) {
    SCOPED_TRACE(encoded);
    std::string lower = encoded;
    // tolower is undefined for negative values, which a plain char can hold, hence the cast to
    // unsigned char first.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // When there is no equals sign, find returns npos and substr keeps the whole text, so
    // "MZXW6YTB" is simply tested again.
    const std::string unpadded = encoded.substr(0, encoded.find('='));
    for (const std::string& form : {encoded, lower, unpadded, " \t\n" + encoded + "\r\n "}) {
      EXPECT_EQ(Base32Codec::decode(form), text(decoded)) << form;
    }
  }
}

// Whatever follows the first equals sign is dropped, even valid characters. "MZXW6=YTB" is read as
// five characters, 25 bits, which hold the three bytes of "foo" and one spare bit. Text that is
// empty after trimming decodes to no bytes and is not an error.
TEST(Base32Codec, StopsAtTheFirstEqualsSign) {
  EXPECT_EQ(Base32Codec::decode("MZXW6YTB=MY"), text("fooba"));
  EXPECT_EQ(Base32Codec::decode("MZXW6=YTB"), text("foo"));
  EXPECT_EQ(Base32Codec::decode("=MZXW6YTB"), Data{});
  EXPECT_EQ(Base32Codec::decode("  =  "), Data{});
  EXPECT_EQ(Base32Codec::decode(" \n "), Data{});
}

TEST(Base32Codec, RefusesForeignCharactersAndImpossibleLengths) {
  // Remainders 1, 3 and 6 modulo 8 cannot end a Base32 text.
  for (std::string input : {"M", "MZX", "MZXW6Y", "MZXW6YTBO", "MZXW6YTBOIM", "MZ1Q", "MZ8Q", "MZ Q", "MZ-Q", "M\xc3\xa9"}) {
    SCOPED_TRACE(input);
    EXPECT_EQ(failureOf([&] { Base32Codec::decode(input); }), VpnObfsError::invalidArgument("invalid base32 character"));
  }
}

TEST(CryptoPrimitives, HMACSHA256MatchesRFC4231) {
  struct Row { Data key; Data data; std::string tag; };
  const std::vector<Row> rows = {
      {repeated(0x0b, 20), text("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {text("Jefe"), text("what do ya want for nothing?"), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {repeated(0xaa, 20), repeated(0xdd, 50), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {counting(1, 26), repeated(0xcd, 50), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {repeated(0xaa, 131), text("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {repeated(0xaa, 131),
       text("This is a test using a larger than block-size key and a larger than block-size data. The key needs to "
            "be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& row : rows) EXPECT_EQ(CryptoPrimitives::hmacSHA256(row.key, row.data), hex(row.tag));
  // Test case 5 publishes only the first 128 bits.
  const Data truncated = CryptoPrimitives::hmacSHA256(repeated(0x0c, 20), text("Test With Truncation"));
  EXPECT_EQ(Data(truncated.begin(), truncated.begin() + 16), hex("a3b6167473100ee06e0c796c2955552b"));
}

// HMAC-SHA256 works on a 64-byte key block. A longer key is replaced by its digest, so 65 bytes
// must match the hashed key, while exactly 64 bytes are used as they are and must not. A shorter
// key is filled up with zeros, which makes an empty key equal to 64 zero bytes.
TEST(CryptoPrimitives, HMACKeyLengthRules) {
  const Data message = text("message");
  const Data longKey = counting(0, 65);
  EXPECT_EQ(CryptoPrimitives::hmacSHA256(longKey, message),
            CryptoPrimitives::hmacSHA256(CryptoPrimitives::sha256(longKey), message));
  const Data blockKey = counting(0, 64);
  EXPECT_NE(CryptoPrimitives::hmacSHA256(blockKey, message),
            CryptoPrimitives::hmacSHA256(CryptoPrimitives::sha256(blockKey), message));
  EXPECT_EQ(CryptoPrimitives::hmacSHA256({}, message), CryptoPrimitives::hmacSHA256(Data(64, 0), message));
  EXPECT_EQ(CryptoPrimitives::hmacSHA256({}, {}), hex("b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"));
}

// Each row is checked from the input key material and again from the published intermediate key,
// so a fault in the extract step can be told from one in the expand step.
TEST(CryptoPrimitives, HKDFMatchesRFC5869InBothForms) {
  struct Row { Data ikm, salt, info; std::int64_t length; std::string prk, okm; };
  const std::vector<Row> rows = {
      {repeated(0x0b, 22), counting(0, 13), counting(0xf0, 0xfa), 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {counting(0, 0x50), counting(0x60, 0xb0), counting(0xb0, 0x100), 82,
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09b8367"
       "793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {repeated(0x0b, 22), {}, {}, 42, "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.okm);
    EXPECT_EQ(CryptoPrimitives::hkdfSHA256(row.ikm, row.salt, row.info, row.length), hex(row.okm));
    EXPECT_EQ(CryptoPrimitives::hkdfExpandSHA256(hex(row.prk), row.info, row.length), hex(row.okm));
  }
  // An empty salt is the same as 32 zero bytes.
  EXPECT_EQ(CryptoPrimitives::hkdfSHA256(rows[2].ikm, Data(32, 0), {}, 42), hex(rows[2].okm));
}

// HKDF numbers its output blocks with one byte, starting at 1, so SHA-256 can give at most 255 *
// 32 = 8160 bytes. Both entry points must enforce the same two limits with the same messages, and
// a length of zero is valid and gives no bytes.
TEST(CryptoPrimitives, HKDFLengthLimits) {
  const Data prk = counting(0, 32);
  for (const bool full : {true, false}) {
    SCOPED_TRACE(full ? "extract and expand" : "expand only");
    auto derive = [&](std::int64_t length) {
      return full ? CryptoPrimitives::hkdfSHA256(prk, Data{1}, Data{2}, length)
                  : CryptoPrimitives::hkdfExpandSHA256(prk, Data{2}, length);
    };
    const Data longest = derive(8160);
    EXPECT_EQ(longest.size(), 8160u);
    // Every length is a prefix of the longest output: one block sequence, cut.
    const Data short33 = derive(33);
    EXPECT_EQ(short33, Data(longest.begin(), longest.begin() + 33));
    EXPECT_EQ(derive(0), Data{});
    EXPECT_EQ(failureOf([&] { derive(8161); }), VpnObfsError::invalidArgument("HKDF output length too large"));
    EXPECT_EQ(failureOf([&] { derive(-1); }), VpnObfsError::invalidArgument("HKDF output length must be >= 0"));
  }
}

TEST(CryptoPrimitives, DigestsComparisonAndWipe) {
  EXPECT_EQ(CryptoPrimitives::sha256(text("abc")), hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  EXPECT_EQ(CryptoPrimitives::sha512(text("abc")),
            hex("ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
                "454d4423643ce80e2a9ac94fa54ca49f"));

  EXPECT_TRUE(CryptoPrimitives::constantTimeEquals({}, {}));
  EXPECT_TRUE(CryptoPrimitives::constantTimeEquals(Data{1, 2, 3}, Data{1, 2, 3}));
  EXPECT_FALSE(CryptoPrimitives::constantTimeEquals(Data{1, 2, 3}, Data{1, 2, 3, 4}));
  EXPECT_FALSE(CryptoPrimitives::constantTimeEquals(Data{1, 2, 3}, Data{1, 2, 4}));
  // The difference here is only the top bit of the first byte, and in the row above only the last
  // byte, so a comparison that skips either end or masks bits would fail.
  EXPECT_FALSE(CryptoPrimitives::constantTimeEquals(Data{0x80, 2, 3}, Data{0, 2, 3}));

  EXPECT_TRUE(CryptoPrimitives::isAllZero({}));
  EXPECT_TRUE(CryptoPrimitives::isAllZero(Data(32, 0)));
  Data almost(32, 0);
  // A single low bit in the last byte is enough to make the answer false, so the check has to
  // cover the whole buffer.
  almost[31] = 0x01;
  EXPECT_FALSE(CryptoPrimitives::isAllZero(almost));

  // The 39 bytes are all non-zero to begin with, and wipe must clear them while keeping the
  // length.
  Data secret = counting(1, 40);
  CryptoPrimitives::wipe(secret);
  EXPECT_EQ(secret, Data(39, 0));
}

// Bounds differ by overload: a plain integer bound is exclusive, so 1 leaves only 0, while a
// ClosedRange includes both ends. The all-zero check on 24 random bytes would fail by chance once
// in 2^192 runs.
TEST(CryptoPrimitives, RandomValuesHaveTheirShape) {
  EXPECT_EQ(CryptoPrimitives::randomBytes(0), Data{});
  EXPECT_EQ(CryptoPrimitives::randomBytes(37).size(), 37u);
  Data buffer(24, 0);
  CryptoPrimitives::fillRandom(buffer);
  EXPECT_EQ(buffer.size(), 24u);
  EXPECT_FALSE(CryptoPrimitives::isAllZero(buffer));
  for (int i = 0; i < 1000; ++i) {
    EXPECT_EQ(CryptoPrimitives::randomInteger(1), 0);
    const auto value = CryptoPrimitives::randomInteger(corvantis::ClosedRange<std::int64_t>{-3, 3});
    EXPECT_GE(value, -3);
    EXPECT_LE(value, 3);
    const double d = CryptoPrimitives::randomDouble();
    EXPECT_GE(d, 0.0);
    EXPECT_LT(d, 1.0);
  }
}

// The double is the top 53 bits of the word over 2^53. All ones give (2^53 - 1) / 2^53, the
// largest result below 1. The bytes 00 08 read low byte first are 0x800 = 2^11; shifting out the
// low 11 bits leaves 1, hence 2^-53.
TEST_F(ScriptedRandom, WordsAreReadLeastSignificantByteFirst) {
  script({hex("0102030405060708"), hex("ffffffffffffffff"), hex("0008000000000000")});
  EXPECT_EQ(CryptoPrimitives::randomUInt64(), 0x0807060504030201u);
  EXPECT_EQ(CryptoPrimitives::randomDouble(), 0x1.fffffffffffffp-1);
  EXPECT_EQ(CryptoPrimitives::randomDouble(), 0x1.0p-53);
}

TEST_F(ScriptedRandom, OnlyARejectedSampleIsDrawnAgain) {
  // For the bound 3 the limit is 2^64 - 1 itself, so all-ones is the one rejected value.
  script({hex("ffffffffffffffff"), hex("0500000000000000")});
  EXPECT_EQ(CryptoPrimitives::randomInteger(3), 2);
  EXPECT_EQ(drawsTaken, 2u);
  // A failed draw ends the call instead of drawing forever.
  script({});
  EXPECT_EQ(failureOf([] { CryptoPrimitives::randomInteger(3); }),
            VpnObfsError::startup("secure random generation failed"));
  // Here the failure comes on the redraw, after one rejected sample, so the retry path has to
  // report it too. The range 1 to 3 holds three values and rejects the same word.
  script({hex("ffffffffffffffff"), {}});
  EXPECT_EQ(failureOf([] { CryptoPrimitives::randomInteger(corvantis::ClosedRange<std::int64_t>{1, 3}); }),
            VpnObfsError::startup("secure random generation failed"));
}

// An empty script fails every draw. Bytes and integers report this by throwing, and fillRandom
// leaves the caller's buffer as it was. randomDouble is the exception: it returns 0.0, so its
// callers get no sign of the failure.
TEST_F(ScriptedRandom, AFailedGeneratorIsReportedOrHarmless) {
  script({});
  const auto failure = VpnObfsError::startup("secure random generation failed");
  EXPECT_EQ(failureOf([] { CryptoPrimitives::randomBytes(8); }), failure);
  EXPECT_EQ(failureOf([] { CryptoPrimitives::randomUInt64(); }), failure);
  Data kept = counting(0, 8);
  EXPECT_EQ(failureOf([&] { CryptoPrimitives::fillRandom(kept); }), failure);
  EXPECT_EQ(kept, counting(0, 8));
  EXPECT_EQ(CryptoPrimitives::randomDouble(), 0.0);
}

}  // namespace
}  // namespace obfuscation
