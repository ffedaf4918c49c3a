/*
 * Checks the client side of the ntor handshake: parsing of keys and node IDs, keypair generation,
 * the handshake outputs and the key expansion that follows. Expected values come from an
 * independent fixture or are rebuilt here from the lower-level calls, so the handshake is compared
 * with its own parts as well as with outside data. Keypair tests replace the process-wide random
 * source and must put it back before other tests draw from it.
 */
#include <gtest/gtest.h>

#include "obfuscation/crypto/tests/CryptoTestSupport.hpp"

#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "CorvantisCore/Core/SecureRandom.hpp"
#include "obfuscation/core/BinaryEncoding.hpp"
#include "obfuscation/core/VpnObfsError.hpp"
#include "obfuscation/crypto/Ntor.hpp"

namespace obfuscation {
namespace {

using cryptotest::hex;
Data text(std::string_view value) { return Data(value.begin(), value.end()); }

using cryptotest::failureOf;

Data field(const nlohmann::json& row, const char* name) { return hex(row[name].get<std::string>()); }

// Each type is given a length next to or far from the right one, and the message must name it
// where it carries a number. Hex text is decoded before the length is checked: "abc" fails as
// odd-length, while "00" decodes to one byte and fails as a NodeID of length 1. Outer spaces and
// capital letters are accepted, and hex() writes lower case.
TEST(Ntor, KeyTypesCheckTheirLengths) {
  EXPECT_EQ(failureOf([] { Ntor::NodeID::fromBytes(Data(21)); }),
            VpnObfsError::invalidArgument("ntor: invalid NodeID length: 21"));
  EXPECT_EQ(failureOf([] { Ntor::PublicKey::fromBytes(Data(31)); }),
            VpnObfsError::invalidArgument("ntor: invalid public key length: 31"));
  EXPECT_EQ(failureOf([] { Ntor::PrivateKey::fromBytes(Data(33)); }),
            VpnObfsError::invalidArgument("ntor: invalid private key length: 33"));
  EXPECT_EQ(failureOf([] { Ntor::Representative::fromBytes(Data(31)); }),
            VpnObfsError::invalidArgument("ntor: invalid representative length"));
  EXPECT_EQ(failureOf([] { Ntor::PublicKey::fromHex("abc"); }), VpnObfsError::invalidArgument("odd-length hex string"));
  EXPECT_EQ(failureOf([] { Ntor::NodeID::fromHex("00"); }), VpnObfsError::invalidArgument("ntor: invalid NodeID length: 1"));
  const auto node = Ntor::NodeID::fromHex(" 000102030405060708090A0B0C0D0E0F10111213 ");
  EXPECT_EQ(node.hex(), "000102030405060708090a0b0c0d0e0f10111213");
  EXPECT_EQ(Ntor::PublicKey::fromHex(std::string(64, 'F')).hex(), std::string(64, 'f'));
}

TEST(Ntor, Constants) {
  EXPECT_EQ(Ntor::protocolID(), text("ntor-curve25519-sha256-1"));
  EXPECT_EQ(Ntor::tMac(), text("ntor-curve25519-sha256-1:mac"));
  EXPECT_EQ(Ntor::tKey(), text("ntor-curve25519-sha256-1:key_extract"));
  EXPECT_EQ(Ntor::tVerify(), text("ntor-curve25519-sha256-1:key_verify"));
  EXPECT_EQ(Ntor::mExpand(), text("ntor-curve25519-sha256-1:key_expand"));
}

// A generator that hands out 0, 1, 2 ... in every byte of successive draws, and remembers the last.
Data lastDraw;
std::uint8_t nextFill = 0;
// Each draw has a different fill, so a repeated attempt sees new bytes; a source that gave the
// same bytes each time could keep a retry going forever.
bool countingSource(void* bytes, std::size_t count) {
  std::memset(bytes, nextFill++, count);
  lastDraw.assign(static_cast<std::uint8_t*>(bytes), static_cast<std::uint8_t*>(bytes) + count);
  return true;
}

// An Elligator keypair may need several draws, because about half of all keys have no
// representative. Only the draw that was accepted matters, and lastDraw holds it as generation
// stops there. The private key must be the first 32 bytes of that draw's SHA-512 digest.
TEST(Ntor, KeypairsComeFromTheDigestOfTheDraw) {
  corvantis::Random::exchangeSecureSourceForTesting(&countingSource);
  const auto plain = Ntor::Keypair::generate(false);
  const Data plainDraw = lastDraw;
  const auto elligator = Ntor::Keypair::generate(true);
  // lastDraw is overwritten by each draw, so it is copied before anything else can use the source.
  const Data elligatorDraw = lastDraw;
  corvantis::Random::exchangeSecureSourceForTesting(nullptr);

  EXPECT_FALSE(plain.representative);
  const Data digest = CryptoPrimitives::sha512(plainDraw);
  EXPECT_EQ(plain.privateKey.raw, Data(digest.begin(), digest.begin() + 32));
  EXPECT_EQ(plain.publicKey, Ntor::x25519PublicKey(plain.privateKey));
  // The plain public key is checked a second way, as the private key times the base point u = 9.
  Data nine(32, 0);
  nine[0] = 9;
  EXPECT_EQ(plain.publicKey.raw, Ntor::x25519(plain.privateKey.raw, nine));

  ASSERT_TRUE(elligator.representative);
  const Data elligatorDigest = CryptoPrimitives::sha512(elligatorDraw);
  EXPECT_EQ(elligator.privateKey.raw, Data(elligatorDigest.begin(), elligatorDigest.begin() + 32));

  // A source that fails each time must end both forms with an error; for the Elligator form this
  // also shows that its retry loop stops.
  corvantis::Random::exchangeSecureSourceForTesting([](void*, std::size_t) { return false; });
  const auto failure = VpnObfsError::startup("secure random generation failed");
  EXPECT_EQ(failureOf([] { Ntor::Keypair::generate(true); }), failure);
  EXPECT_EQ(failureOf([] { Ntor::Keypair::generate(false); }), failure);
  corvantis::Random::exchangeSecureSourceForTesting(nullptr);
}

TEST(Ntor, HandshakeMatchesTheIndependentFixture) {
  const auto doc = cryptotest::curveFixture(1);
  ASSERT_FALSE(doc.is_discarded()) << "tools/elligator2_fixture.py gave no JSON";
  for (const char* name : {"ntor", "ntorLowOrder"}) {
    SCOPED_TRACE(name);
    const auto& vector = doc[name];
    // The pair has no representative, as the handshake works from the two raw keys alone.
    const Ntor::Keypair keypair{Ntor::PublicKey::fromBytes(field(vector, "clientPublic")),
                                Ntor::PrivateKey::fromBytes(field(vector, "clientPrivate")), std::nullopt};
    const auto serverKey = Ntor::PublicKey::fromBytes(field(vector, "serverPublic"));
    const auto identityKey = Ntor::PublicKey::fromBytes(field(vector, "identityKey"));
    const auto nodeID = Ntor::NodeID::fromBytes(field(vector, "nodeID"));
    // secret_input is EXP(Y,x) | EXP(B,x) | B | B | X | Y | PROTOID | ID; auth_input is
    // verify | the same suffix | "Server".
    const Data secretInput = field(vector, "secretInput");
    // Two shared values, four keys of 32 bytes, the 24-byte protocol name and the 20-byte ID make
    // 64 + 128 + 24 + 20 = 236. The other input has one 32-byte value in place of the two shared
    // ones and six bytes for "Server": 32 + 128 + 24 + 20 + 6 = 210.
    ASSERT_EQ(secretInput.size(), 236u);
    ASSERT_EQ(field(vector, "authInput").size(), 210u);
    Data prefix = Ntor::x25519(keypair.privateKey.raw, serverKey.raw);
    const Data withIdentity = Ntor::x25519(keypair.privateKey.raw, identityKey.raw);
    prefix.insert(prefix.end(), withIdentity.begin(), withIdentity.end());
    // The order is fixed: the product with the server's session key comes first, then the one with
    // its identity key. Swapping them would change every derived value.
    EXPECT_EQ(prefix, Data(secretInput.begin(), secretInput.begin() + 64));

    const auto result = Ntor::clientHandshake(keypair, serverKey, identityKey, nodeID);
    EXPECT_EQ(result.success, vector["success"].get<bool>());
    EXPECT_EQ(result.keySeed.raw, field(vector, "keySeed"));
    EXPECT_EQ(result.auth.raw, field(vector, "auth"));
    EXPECT_EQ(Ntor::expandKey(result.keySeed.raw, 144), field(vector, "expanded144"));
  }
  // Makes sure the fixture covers both outcomes, so the comparison of success flags in the loop is
  // not passed by a constant.
  EXPECT_TRUE(doc["ntor"]["success"].get<bool>());
  EXPECT_FALSE(doc["ntorLowOrder"]["success"].get<bool>());
}

// A low-order peer key makes the X25519 result 32 zero bytes whatever the private key is. The
// handshake then clears success but still fills in keySeed and auth, so a caller has to look at
// the flag before it uses either.
TEST(Ntor, LowOrderPeerKeysClearTheFlagButStillGiveOutputs) {
  const auto keypair = Ntor::Keypair::generate(true);
  const auto identity = Ntor::Keypair::generate(false);
  const auto server = Ntor::Keypair::generate(false);
  const auto nodeID = Ntor::NodeID::fromBytes(Data(20, 0x42));
  EXPECT_TRUE(Ntor::clientHandshake(keypair, server.publicKey, identity.publicKey, nodeID).success);
  // The last two encodings are p - 1 and p; the latter is a second way to write 0, so the zero
  // result must not depend on a canonical encoding.
  const char* lowOrder[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  for (const char* point : lowOrder) {
    SCOPED_TRACE(point);
    const auto bad = Ntor::PublicKey::fromHex(point);
    EXPECT_EQ(Ntor::x25519(keypair.privateKey.raw, bad.raw), Data(32, 0));
    // The bad key stands once as the server's session key and once as its identity key, since a
    // zero in either product has to clear the flag.
    for (const bool badServer : {true, false}) {
      const auto& serverKey = badServer ? bad : server.publicKey;
      const auto& identityKey = badServer ? identity.publicKey : bad;
      const auto result = Ntor::clientHandshake(keypair, serverKey, identityKey, nodeID);
      EXPECT_FALSE(result.success);
      Data prefix = Ntor::x25519(keypair.privateKey.raw, serverKey.raw);
      const Data second = Ntor::x25519(keypair.privateKey.raw, identityKey.raw);
      prefix.insert(prefix.end(), second.begin(), second.end());
      // Rebuilds both outputs from the two products, one of them all zero, to show that failure
      // does not change how they are derived.
      const auto [keySeed, auth] = Ntor::keySeedAndAuth(prefix, nodeID, identityKey, keypair.publicKey, serverKey);
      EXPECT_EQ(result.keySeed, keySeed);
      EXPECT_EQ(result.auth, auth);
      EXPECT_EQ(result.keySeed.raw.size(), 32u);
    }
  }
}

// Expansion is HKDF with tKey as the salt and mExpand as the info. Its first block is therefore
// the HMAC of mExpand followed by the byte 1, under a key extracted from the seed. 144 bytes take
// four whole blocks and half of a fifth. The length limits and their messages are those of HKDF.
TEST(Ntor, KeyExpansion) {
  const Data seed = CryptoPrimitives::randomBytes(32);
  const Data expanded = Ntor::expandKey(seed, 144);
  ASSERT_EQ(expanded.size(), 144u);
  const Data prk = CryptoPrimitives::hmacSHA256(Ntor::tKey(), seed);
  Data firstInput = Ntor::mExpand();
  firstInput.push_back(1);
  EXPECT_EQ(Data(expanded.begin(), expanded.begin() + 32), CryptoPrimitives::hmacSHA256(prk, firstInput));
  EXPECT_EQ(Ntor::expandKey(seed, 0), Data{});
  EXPECT_EQ(failureOf([&] { Ntor::expandKey(seed, -1); }), VpnObfsError::invalidArgument("HKDF output length must be >= 0"));
  EXPECT_EQ(failureOf([&] { Ntor::expandKey(seed, 8161); }), VpnObfsError::invalidArgument("HKDF output length too large"));
}

}  // namespace
}  // namespace obfuscation
