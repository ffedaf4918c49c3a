/*
 * Checks the Curve25519 code in two ways: the project's own field arithmetic and ladder against
 * OpenSSL's X25519, and both against published vectors and a fixture computed by a separate Python
 * script. On top of that it tests the Elligator2 map and its inverse, and the "dirty" public keys
 * that carry a low-order component. Fixed vectors pin exact bytes, while loops over random keys
 * check round trips, agreement between peers and the expected proportions.
 */
#include <gtest/gtest.h>

#include "obfuscation/crypto/tests/CryptoTestSupport.hpp"

#include <map>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "obfuscation/core/BinaryEncoding.hpp"
#include "obfuscation/crypto/Ntor.hpp"
#include "obfuscation/crypto/curve25519/Curve25519.hpp"

namespace obfuscation {
namespace {

using curve25519::Bytes32;

using cryptotest::hex;
// Takes at most 32 bytes, since the output has no room for more; shorter input leaves zeros at the
// end.
Bytes32 bytes32(ByteView data) {
  Bytes32 out{};
  std::copy(data.begin(), data.end(), out.begin());
  return out;
}
Bytes32 hex32(std::string_view text) { return bytes32(hex(text)); }
curve25519::Input32 in32(const Bytes32& bytes) { return curve25519::Input32(bytes.data(), 32); }
Bytes32 randomKey() { return bytes32(CryptoPrimitives::randomBytes(32)); }
Data toData(const Bytes32& bytes) { return Data(bytes.begin(), bytes.end()); }
const Bytes32 kBasePoint = {9};

// Both X25519 paths: OpenSSL's (what the handshake uses) and the own ladder.
void expectX25519(const Bytes32& scalar, const Bytes32& u, const Bytes32& expected) {
  EXPECT_EQ(curve25519::x25519(in32(scalar), in32(u)), expected);
  EXPECT_EQ(Ntor::x25519(scalar, u), toData(expected));
}

TEST(Curve25519, RFC7748Vectors) {
  expectX25519(hex32("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
               hex32("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"),
               hex32("c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"));
  expectX25519(hex32("4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d"),
               hex32("e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493"),
               hex32("95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"));
  const Bytes32 alice = hex32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Bytes32 bob = hex32("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const Bytes32 alicePublic = hex32("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  const Bytes32 bobPublic = hex32("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const Bytes32 shared = hex32("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // Each side's public key is its scalar times the base point, and both sides must then reach the
  // same shared value from the other's public key.
  expectX25519(alice, kBasePoint, alicePublic);
  expectX25519(bob, kBasePoint, bobPublic);
  expectX25519(alice, bobPublic, shared);
  expectX25519(bob, alicePublic, shared);
  EXPECT_EQ(Ntor::x25519PublicKey(Ntor::PrivateKey::fromBytes(toData(alice))).raw, toData(alicePublic));
}

// Each round computes k times u, then moves the old k into u and the result into k, so the result
// must be held in a temporary until u is set. Because every round feeds the next, one wrong result
// spoils the value after 1000 rounds.
TEST(Curve25519, RFC7748IteratedVectorsOnBothPaths) {
  Bytes32 k = kBasePoint, u = kBasePoint;
  Data kOpenSSL = toData(k), uOpenSSL = toData(u);
  for (int i = 1; i <= 1000; ++i) {
    const Bytes32 next = curve25519::x25519(in32(k), in32(u));
    u = k;
    k = next;
    Data nextOpenSSL = Ntor::x25519(kOpenSSL, uOpenSSL);
    uOpenSSL = kOpenSSL;
    kOpenSSL = nextOpenSSL;
    if (i == 1) {
      EXPECT_EQ(k, hex32("422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079"));
    }
  }
  EXPECT_EQ(k, hex32("684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51"));
  EXPECT_EQ(kOpenSSL, toData(k));
}

// Values are little-endian modulo p = 2^255 - 19. The inputs p and p + 1 must come out as 0 and 1.
// All ones lose their top bit and become 2^255 - 1 = p + 18, hence 0x12. The last row, p - 1, is
// already reduced and stays the same.
TEST(Curve25519, FieldElementsSerializeCanonically) {
  using curve25519::FieldElement;
  struct Row { std::string in, out; };
  const std::vector<Row> rows = {
      {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", std::string(64, '0')},  // p
      {"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", "01" + std::string(62, '0')},
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", "12" + std::string(62, '0')},
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(toData(FieldElement::fromBytes(in32(hex32(row.in))).toBytes()), hex(row.out)) << row.in;
  }
  const FieldElement minusOne = -FieldElement::one();
  EXPECT_EQ(toData(minusOne.toBytes()), hex(rows[3].out));
  EXPECT_EQ(minusOne * minusOne, FieldElement::one());
  EXPECT_EQ(invert(FieldElement::small(2)) * FieldElement::small(2), FieldElement::one());
  // p leaves remainder 5 when divided by 8; for such a prime 2 has no square root and -1 has one.
  EXPECT_EQ(curve25519::isSquare(FieldElement::small(2)), 0u);
  EXPECT_EQ(curve25519::isSquare(minusOne), 1u);
}

// The fixture's generator works on plain integers mod p and shares nothing with the code above.
// The fixture's generator works on plain integers mod p and shares nothing with the code above.
const nlohmann::json& fixture() {
  static const nlohmann::json document = cryptotest::curveFixture(64);
  return document;
}

TEST(Curve25519, MatchesTheIndependentFixture) {
  const auto& doc = fixture();
  // A generator that could not run leaves a discarded value, and the lookups below need a real
  // document, so the test stops here.
  ASSERT_FALSE(doc.is_discarded()) << "tools/elligator2_fixture.py gave no JSON";
  for (const auto& row : doc["x25519"]) {
    expectX25519(hex32(row["scalar"].get<std::string>()), hex32(row["point"].get<std::string>()),
                 hex32(row["result"].get<std::string>()));
  }
  for (const auto& row : doc["map"]) {
    const Bytes32 representative = hex32(row["representative"].get<std::string>());
    EXPECT_EQ(curve25519::elligatorMap(in32(representative)), hex32(row["u"].get<std::string>()))
        << row["representative"];
  }
  int withoutRepresentative = 0;
  std::set<int> torsionPoints;
  for (const auto& row : doc["dirty"]) {
    torsionPoints.insert(row["torsion"].get<int>());
    const Bytes32 privateKey = hex32(row["private"].get<std::string>());
    const Bytes32 dirty = curve25519::dirtyPublicKey(in32(privateKey));
    EXPECT_EQ(dirty, hex32(row["public"].get<std::string>())) << row["private"];
    // The same key and tweak must give the fixture's exact representative, or none where the
    // fixture has null: not every public key is in the image of the map.
    const auto representative = curve25519::elligatorReverse(in32(dirty), row["tweak"].get<std::uint8_t>());
    if (row["representative"].is_null()) {
      EXPECT_FALSE(representative) << row["private"];
      ++withoutRepresentative;
    } else {
      ASSERT_TRUE(representative) << row["private"];
      EXPECT_EQ(*representative, hex32(row["representative"].get<std::string>()));
    }
  }
  // Guards the sample itself: without a null row the refusal branch above would never have been
  // tested.
  EXPECT_GT(withoutRepresentative, 0);
  // The sample carries each of the eight low-order points, which the fixture tells apart on the
  // Edwards curve where u alone cannot.
  EXPECT_EQ(torsionPoints.size(), 8u);
}

// The tweak is the last byte of SHA-512 over the private key, so it can be recomputed from the
// finished pair. Its top two bits go into the top two bits of the representative, which the map
// leaves unused; flipping both must still lead to the same public key.
TEST(Curve25519, ElligatorKeypairsRoundTripWithTheirTweak) {
  for (int i = 0; i < 2000; ++i) {
    const auto keypair = Ntor::Keypair::generate(true);
    ASSERT_TRUE(keypair.representative);
    ASSERT_EQ(Ntor::PublicKey::fromRepresentative(*keypair.representative), keypair.publicKey);
    const std::uint8_t tweak = CryptoPrimitives::sha512(keypair.privateKey.raw)[63];
    ASSERT_EQ(keypair.representative->raw[31] & 0xC0, tweak & 0xC0);
    // The map ignores exactly the two bits that carry the tweak.
    Ntor::Representative flipped = *keypair.representative;
    flipped.raw[31] ^= 0xC0;
    ASSERT_EQ(Ntor::PublicKey::fromRepresentative(flipped), keypair.publicKey);
  }
}

TEST(Curve25519, DirtyKeysAreUniformOverTheWholeGroupAndStillAgree) {
  // L·P is the identity only for a key in the prime-order subgroup; a plain X25519 key always is.
  const Bytes32 groupOrder = hex32("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  constexpr int kKeys = 4000;
  int refused = 0;
  int identities = 0;
  std::map<int, std::set<std::string>> outcomeByCofactor;
  std::set<std::string> outcomes;
  for (int i = 0; i < kKeys; ++i) {
    const Bytes32 privateKey = randomKey();
    const Bytes32 dirty = curve25519::dirtyPublicKey(in32(privateKey));
    // The private key's last byte serves as the tweak here; only whether a representative exists
    // is counted.
    if (!curve25519::elligatorReverse(in32(dirty), privateKey[31])) ++refused;

    // Multiplying by L removes the prime-order part of the point and leaves its low-order part.
    // The ladder returns a fraction x/z, and z = 0 stands for the identity, which has no u value;
    // it therefore gets a name instead of a division.
    const auto torsion = curve25519::ladder(groupOrder, curve25519::FieldElement::fromBytes(in32(dirty)), 256);
    const bool identity = curve25519::isZero(torsion.z) == 1;
    identities += identity;
    const std::string outcome =
        identity ? "identity" : BinaryEncoding::hexString(toData((torsion.x * invert(torsion.z)).toBytes()));
    outcomeByCofactor[privateKey[0] & 7].insert(outcome);
    outcomes.insert(outcome);
    // The low three bits of the private key choose the low-order part, and 0 chooses none. X25519
    // clears those bits in the scalar, so they do not affect the main part.
    EXPECT_EQ(identity, (privateKey[0] & 7) == 0);

    // One key in eight, 500 in all, is also used in an exchange. The peer's clamped scalar is a
    // multiple of 8, which cancels the low-order part, so both sides agree although the public key
    // is not the plain X25519 one.
    if (i % 8 == 0) {
      const Bytes32 peer = randomKey();
      const Bytes32 peerPublic = curve25519::x25519(in32(peer), in32(kBasePoint));
      ASSERT_EQ(Ntor::x25519(peer, dirty), Ntor::x25519(privateKey, peerPublic));
      ASSERT_EQ(curve25519::x25519(in32(peer), in32(dirty)), bytes32(Ntor::x25519(privateKey, peerPublic)));
    }
  }
  // Each cofactor picks one low-order point; seen through u alone, the eight points fall into
  // five classes: the identity, the point of order 2, u = 1 and two u values of order 8.
  for (const auto& [cofactor, seen] : outcomeByCofactor) EXPECT_EQ(seen.size(), 1u) << "cofactor " << cofactor;
  EXPECT_EQ(outcomeByCofactor.size(), 8u);
  EXPECT_EQ(outcomes.size(), 5u);
  // Over 4000 keys the standard deviation is about 0.005 for the identity share and 0.008 for the
  // refused share, so the tolerances are roughly six deviations wide and chance failures are very
  // rare.
  EXPECT_NEAR(static_cast<double>(identities) / kKeys, 1.0 / 8, 0.03);
  EXPECT_NEAR(static_cast<double>(refused) / kKeys, 0.5, 0.05);
}

}  // namespace
}  // namespace obfuscation
