/*
 * Performs Diffie-Hellman modulo a 1536-bit prime p with fixed-width 192-byte public values. The
 * secret bytes supply an even exponent x and, in their lowest bit, the choice between publishing
 * 2^x and p - 2^x. Both forms lead to the same shared secret, so the peer need not be told which
 * one was sent.
 */
#include "obfuscation/crypto/UniformDH.hpp"

#include <cstdlib>
#include <string>

#include "obfuscation/core/VpnObfsError.hpp"

namespace obfuscation::UniformDH {
namespace {

constexpr std::string_view kPrimeHex =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF05"
    "98DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB"
    "9ED529077096966D670C354E4ABC9804F1746C08CA237327FFFFFFFFFFFFFFFF";

// The constants cannot fail to parse; without them nothing here could run.
BigNumber parsedConstant(std::string_view text, int radix) {
  auto number = BigNumber::fromString(text, radix);
  if (!number) std::abort();
  return *number;
}

// Calls prime() while building its own value, so the constants come up in the right order
// whichever is asked for first.
const BigNumber& primeMinusOne() {
  static const BigNumber value = prime() - 1;
  return value;
}

}  // namespace

const BigNumber& prime() {
  static const BigNumber value = parsedConstant(kPrimeHex, 16);
  return value;
}

const BigNumber& generator() {
  static const BigNumber value = parsedConstant("2", 10);
  return value;
}

PublicKey PublicKey::fromBytes(ByteView bytes) {
  if (static_cast<std::int64_t>(bytes.size()) != keyLength) {
    throw VpnObfsError::invalidArgument("uniformdh: invalid public key length " + std::to_string(bytes.size()));
  }
  auto value = BigNumber::fromData(bytes);
  if (!value) throw VpnObfsError::startup("uniformdh: failed to parse public key");
  // With an even exponent, 1 and p - 1 would both give the secret 1 whatever the private key is,
  // and 0 would give 0.
  if (!(BigNumber(1) < *value && *value < primeMinusOne())) {
    throw VpnObfsError::protocolViolation("uniformdh: invalid public key value");
  }
  return PublicKey{Data(bytes.begin(), bytes.end()), *value};
}

PrivateKey PrivateKey::fromBytes(ByteView bytes) {
  if (static_cast<std::int64_t>(bytes.size()) != keyLength) {
    throw VpnObfsError::invalidArgument("uniformdh: invalid private key length " + std::to_string(bytes.size()));
  }
  auto x = BigNumber::fromData(bytes);
  if (!x) throw VpnObfsError::startup("uniformdh: failed to parse private key");
  // The parity has to be read before the bit is cleared, as it decides the published form below.
  const bool wasOdd = x->isOdd();
  if (!x->clearBit(0)) throw VpnObfsError::startup("uniformdh: failed to clear private key low bit");
  auto power = generator().power(*x, prime());
  if (!power) throw VpnObfsError::startup("uniformdh: failed to compute public key");
  // An even exponent cancels the sign. In a toy group with p = 23 and x = 4, X is 16 and p - X is
  // 7; a peer exponent of 2 takes both to 3.
  const BigNumber published = wasOdd ? prime() - *power : *power;
  auto raw = published.bigEndianData(keyLength);
  if (!raw) throw VpnObfsError::startup("uniformdh: failed to serialize public key");
  // Our own public value passes the same length and range checks as a peer's.
  return PrivateKey{*x, PublicKey::fromBytes(*raw)};
}

PrivateKey PrivateKey::generate() {
  Data bytes = CryptoPrimitives::randomBytes(static_cast<std::size_t>(keyLength));
  PrivateKey key = fromBytes(bytes);
  CryptoPrimitives::wipe(bytes);
  return key;
}

// The peer value is not range-checked again here, so it should come from PublicKey::fromBytes.
Data sharedSecret(const PrivateKey& privateKey, const PublicKey& peerPublicKey) {
  auto secret = peerPublicKey.value.power(privateKey.privateValue, prime());
  std::optional<Data> bytes;
  if (secret) bytes = secret->bigEndianData(keyLength);
  if (!bytes) throw VpnObfsError::protocolViolation("uniformdh: failed to compute shared secret");
  return std::move(*bytes);
}

}  // namespace obfuscation::UniformDH
