#include "obfuscation/crypto/Ntor.hpp"

#include <cstdlib>

#include <sodium.h>

#include "obfuscation/core/BinaryEncoding.hpp"
#include "obfuscation/core/VpnObfsError.hpp"
#include "obfuscation/crypto/curve25519/Curve25519.hpp"

namespace obfuscation::Ntor {
namespace {

constexpr std::size_t kKeyLength = 32;
constexpr std::size_t kNodeIDLength = 20;

Data checked(ByteView bytes, std::size_t length, const char* message, bool appendLength = true) {
  if (bytes.size() != length) {
    throw VpnObfsError::invalidArgument(appendLength ? message + std::to_string(bytes.size()) : std::string(message));
  }
  return Data(bytes.begin(), bytes.end());
}

Data withSuffix(std::string_view suffix) {
  Data bytes = protocolID();
  bytes.insert(bytes.end(), suffix.begin(), suffix.end());
  return bytes;
}

curve25519::Input32 view32(ByteView bytes) { return curve25519::Input32(bytes.data(), 32); }


void append(Data& to, ByteView bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

}  // namespace

NodeID NodeID::fromBytes(ByteView bytes) { return {checked(bytes, kNodeIDLength, "ntor: invalid NodeID length: ")}; }
NodeID NodeID::fromHex(std::string_view text) { return fromBytes(BinaryEncoding::decodeHex(text)); }
std::string NodeID::hex() const { return BinaryEncoding::hexString(raw); }

Representative Representative::fromBytes(ByteView bytes) {
  return {checked(bytes, kKeyLength, "ntor: invalid representative length", false)};
}
std::string Representative::hex() const { return BinaryEncoding::hexString(raw); }

PublicKey PublicKey::fromBytes(ByteView bytes) { return {checked(bytes, kKeyLength, "ntor: invalid public key length: ")}; }
PublicKey PublicKey::fromHex(std::string_view text) { return fromBytes(BinaryEncoding::decodeHex(text)); }
PublicKey PublicKey::fromRepresentative(const Representative& representative) {
  return fromBytes(elligatorMap(representative.raw));
}
std::string PublicKey::hex() const { return BinaryEncoding::hexString(raw); }

PrivateKey PrivateKey::fromBytes(ByteView bytes) {
  return {checked(bytes, kKeyLength, "ntor: invalid private key length: ")};
}
std::string PrivateKey::hex() const { return BinaryEncoding::hexString(raw); }

const Data& protocolID() {
  static const Data value = [] {
    const std::string_view text = "ntor-curve25519-sha256-1";
    return Data(text.begin(), text.end());
  }();
  return value;
}
const Data& tMac() {
  static const Data value = withSuffix(":mac");
  return value;
}
const Data& tKey() {
  static const Data value = withSuffix(":key_extract");
  return value;
}
const Data& tVerify() {
  static const Data value = withSuffix(":key_verify");
  return value;
}
const Data& mExpand() {
  static const Data value = withSuffix(":key_expand");
  return value;
}

Keypair Keypair::generate(bool elligator) {
  for (;;) {
    Data drawn = CryptoPrimitives::randomBytes(kKeyLength);
    Data digest = CryptoPrimitives::sha512(drawn);
    CryptoPrimitives::wipe(drawn);
    PrivateKey privateKey = PrivateKey::fromBytes(ByteView(digest).first(kKeyLength));
    CryptoPrimitives::wipe(digest);
    if (!elligator) {
      PublicKey publicKey = x25519PublicKey(privateKey);
      return {std::move(publicKey), std::move(privateKey), std::nullopt};
    }
    const auto dirty = curve25519::dirtyPublicKey(view32(privateKey.raw));
    Data tweakDigest = CryptoPrimitives::sha512(privateKey.raw);
    const std::uint8_t tweak = tweakDigest[63];
    CryptoPrimitives::wipe(tweakDigest);
    const auto representative = curve25519::elligatorReverse(dirty, tweak);
    if (!representative) {
      CryptoPrimitives::wipe(privateKey.raw);
      continue;
    }
    return {PublicKey{Data(dirty.begin(), dirty.end())}, std::move(privateKey),
            Representative{Data(representative->begin(), representative->end())}};
  }
}

Data x25519(ByteView scalar, ByteView point) {
  // libsodium refuses a low-order point, sometimes before writing anything, so the result starts
  // zeroed and any refusal stands for the identity.
  CryptoPrimitives::initialiseSodium();
  Data shared(kKeyLength, 0);
  if (scalar.size() != kKeyLength || point.size() != kKeyLength ||
      crypto_scalarmult_curve25519(shared.data(), scalar.data(), point.data()) != 0) {
    std::fill(shared.begin(), shared.end(), 0);
  }
  return shared;
}

PublicKey x25519PublicKey(const PrivateKey& privateKey) {
  CryptoPrimitives::initialiseSodium();
  Data raw(kKeyLength);
  // Fails only for a key whose public half would be the identity, which clamping rules out.
  if (privateKey.raw.size() != kKeyLength || crypto_scalarmult_curve25519_base(raw.data(), privateKey.raw.data()) != 0) {
    std::abort();
  }
  return PublicKey{std::move(raw)};
}

Data elligatorMap(ByteView representative) {
  const auto u = curve25519::elligatorMap(view32(representative));
  return Data(u.begin(), u.end());
}

std::pair<KeySeed, Auth> keySeedAndAuth(ByteView secretPrefix, const NodeID& nodeID, const PublicKey& identityKey,
                                        const PublicKey& clientPublicKey, const PublicKey& serverPublicKey) {
  Data suffix;
  suffix.reserve(4 * kKeyLength + protocolID().size() + kNodeIDLength);
  append(suffix, identityKey.raw);
  append(suffix, identityKey.raw);
  append(suffix, clientPublicKey.raw);
  append(suffix, serverPublicKey.raw);
  append(suffix, protocolID());
  append(suffix, nodeID.raw);

  Data secretInput(secretPrefix.begin(), secretPrefix.end());
  append(secretInput, suffix);
  Data keySeed = CryptoPrimitives::hmacSHA256(tKey(), secretInput);
  Data authInput = CryptoPrimitives::hmacSHA256(tVerify(), secretInput);
  CryptoPrimitives::wipe(secretInput);
  append(authInput, suffix);
  const std::string_view server = "Server";
  authInput.insert(authInput.end(), server.begin(), server.end());
  Data auth = CryptoPrimitives::hmacSHA256(tMac(), authInput);
  CryptoPrimitives::wipe(authInput);
  return {KeySeed{std::move(keySeed)}, Auth{std::move(auth)}};
}

HandshakeResult clientHandshake(const Keypair& keypair, const PublicKey& serverPublicKey, const PublicKey& identityKey,
                                const NodeID& nodeID) {
  Data secretPrefix = x25519(keypair.privateKey.raw, serverPublicKey.raw);
  Data withIdentity = x25519(keypair.privateKey.raw, identityKey.raw);
  // Both tests run whatever the first one says.
  const bool zeroWithServer = CryptoPrimitives::isAllZero(secretPrefix);
  const bool zeroWithIdentity = CryptoPrimitives::isAllZero(withIdentity);
  const bool success = !zeroWithServer && !zeroWithIdentity;
  append(secretPrefix, withIdentity);
  CryptoPrimitives::wipe(withIdentity);
  auto [keySeed, auth] = keySeedAndAuth(secretPrefix, nodeID, identityKey, keypair.publicKey, serverPublicKey);
  CryptoPrimitives::wipe(secretPrefix);
  return {success, std::move(keySeed), std::move(auth)};
}

Data expandKey(ByteView seed, std::int64_t length) {
  return CryptoPrimitives::hkdfSHA256(seed, tKey(), mExpand(), length);
}

}  // namespace obfuscation::Ntor
