/*
 * Runs the client's half of the obfs4 handshake and decodes the bridge credentials it starts from.
 * The hello is made first, because the hour it stores also enters the MAC of the reply. The reply
 * is then parsed from its beginning each time more bytes arrive, until its mark is found; the MAC,
 * the ntor exchange and the auth value are checked in that order before a key seed is given out.
 * One object serves one connection, as it keeps what it read from the first reply.
 */
#include "obfuscation/transports/obfs4/Obfs4Handshake.hpp"

#include <algorithm>
#include <chrono>

#include "obfuscation/core/BinaryEncoding.hpp"
#include "obfuscation/core/VpnObfsError.hpp"
#include "obfuscation/crypto/CryptoPrimitives.hpp"

namespace obfuscation {
namespace {

Data concatenated(std::initializer_list<ByteView> parts) {
  Data out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

}  // namespace

const char* Obfs4HandshakeError::what() const noexcept {
  switch (kind_) {
    case Kind::markNotFoundYet: return "markNotFoundYet";
    case Kind::invalidHandshake: return "invalidHandshake";
    case Kind::ntorFailed: return "ntorFailed";
    case Kind::invalidMac: return "invalidMac";
    case Kind::invalidAuth: return "invalidAuth";
  }
  return "";
}

namespace Obfs4Credentials {

std::pair<Ntor::NodeID, Ntor::PublicKey> parseCert(std::string_view cert) {
  Data decoded;
  try {
    decoded = BinaryEncoding::decodeBase64URLSafe(cert);
  } catch (const VpnObfsError&) {
    throw VpnObfsError::invalidArgument("unable to decode base64");
  }
  // 20 bytes of node id and 32 of public key.
  if (decoded.size() != 52) {
    throw VpnObfsError::invalidArgument("obfs4 cert length " + std::to_string(decoded.size()) + " is invalid");
  }
  const ByteView bytes(decoded);
  return {Ntor::NodeID::fromBytes(bytes.subspan(0, 20)), Ntor::PublicKey::fromBytes(bytes.subspan(20, 32))};
}

// A cert carries both values in one string, while the explicit form decodes each from its own
// hexadecimal string.
std::pair<Ntor::NodeID, Ntor::PublicKey> resolve(const Obfs4CredentialSource& source) {
  if (const auto* cert = std::get_if<Obfs4CredentialSource::Cert>(&source.value)) return parseCert(cert->cert);
  const auto& given = std::get<Obfs4CredentialSource::Explicit>(source.value);
  auto nodeID = Ntor::NodeID::fromBytes(BinaryEncoding::decodeHex(given.nodeID));
  auto publicKey = Ntor::PublicKey::fromBytes(BinaryEncoding::decodeHex(given.publicKey));
  return {std::move(nodeID), std::move(publicKey)};
}

}  // namespace Obfs4Credentials

// The length is drawn once per object. With an exclusive bound the longest padding is 77 + 8051 =
// 8128, which together with a 32-byte representative, the mark and the MAC comes to 8192, the
// maximum handshake length.
Obfs4ClientHandshake::Obfs4ClientHandshake(Ntor::NodeID nodeID, Ntor::PublicKey serverIdentity, Ntor::Keypair keypair)
    : keypair_(std::move(keypair)),
      nodeID_(std::move(nodeID)),
      serverIdentity_(std::move(serverIdentity)),
      padLength_(77 + CryptoPrimitives::randomInteger(8052)) {}

// The public key comes before the node id, the reverse of their order in a cert.
Data Obfs4ClientHandshake::macKey() const { return concatenated({serverIdentity_.raw, nodeID_.raw}); }

// Keeps the first 16 of the 32 HMAC bytes; marks and MACs are both made this way.
Data Obfs4ClientHandshake::mac(ByteView data) const {
  const Data full = CryptoPrimitives::hmacSHA256(macKey(), data);
  return Data(full.begin(), full.begin() + 16);
}

Data Obfs4ClientHandshake::generateHandshake() {
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return generateHandshake(now);
}

Data Obfs4ClientHandshake::generateHandshake(double secondsSince1970) {
  // Only a keypair made with a representative can be used, since the hello sends that in place of
  // the public key.
  if (!keypair_.representative) throw VpnObfsError::protocolViolation("missing obfs4 client representative");
  const Data& representative = keypair_.representative->raw;
  const Data mark = mac(representative);
  const Data padding = CryptoPrimitives::randomBytes(static_cast<std::size_t>(padLength_));
  // The hour goes into the MAC as decimal text: 1700000000 seconds give "472222". It is not sent,
  // so the server has to work it out from its own clock.
  const std::string hour = std::to_string(static_cast<std::int64_t>(secondsSince1970) / 3600);
  epochHour_ = Data(hour.begin(), hour.end());
  const Data macValue = mac(concatenated({representative, padding, mark, epochHour_}));
  return concatenated({representative, padding, mark, macValue});
}

// Looks for the mark between start and limit and reports it only when the whole MAC behind it has
// arrived too. With the mark at 100 and 120 bytes received, 20 bytes are left where 32 are needed,
// so the result is nothing and the caller reads on.
std::optional<std::int64_t> Obfs4ClientHandshake::locateMark(const Data& mark, const Data& buffer, std::int64_t start,
                                                             std::int64_t limit) {
  const auto length = static_cast<std::int64_t>(buffer.size());
  if (static_cast<std::int64_t>(mark.size()) != markLength || start > length) return std::nullopt;
  const std::int64_t end = std::min(length, limit);
  if (end - start < markLength + macLength) return std::nullopt;
  const auto found = std::search(buffer.begin() + start, buffer.begin() + end, mark.begin(), mark.end());
  if (found == buffer.begin() + end) return std::nullopt;
  const std::int64_t position = found - buffer.begin();
  if (end - position < markLength + macLength) return std::nullopt;
  return position;
}

std::pair<std::int64_t, Ntor::KeySeed> Obfs4ClientHandshake::parseServerHandshake(const Data& reply) {
  using Kind = Obfs4HandshakeError::Kind;
  if (static_cast<std::int64_t>(reply.size()) < minimumReplyLength) throw Obfs4HandshakeError(Kind::markNotFoundYet);
  const ByteView bytes(reply);
  // Taken from the first 64 bytes once and kept, so every later call must pass the same reply with
  // more bytes at its end.
  if (!serverRepresentative_ || !serverAuth_) {
    serverRepresentative_ = Ntor::Representative::fromBytes(bytes.subspan(0, 32));
    serverAuth_ = Data(reply.begin() + 32, reply.begin() + 64);
    serverMark_ = mac(serverRepresentative_->raw);
  }
  const auto position = locateMark(*serverMark_, reply, 64, maximumHandshakeLength);
  if (!position) {
    // Once 8192 bytes have come without a mark, more bytes cannot help, as the search does not go
    // beyond that limit.
    if (static_cast<std::int64_t>(reply.size()) >= maximumHandshakeLength) {
      throw Obfs4HandshakeError(Kind::invalidHandshake);
    }
    throw Obfs4HandshakeError(Kind::markNotFoundYet);
  }
  const auto macStart = static_cast<std::size_t>(*position + markLength);
  // The MAC covers everything through the mark, then the hour of our own hello. A mark at 300 puts
  // the MAC at 316 and makes the returned length 332.
  const Data expected = mac(concatenated({bytes.subspan(0, macStart), epochHour_}));
  if (!CryptoPrimitives::constantTimeEquals(expected, bytes.subspan(macStart, macLength))) {
    throw Obfs4HandshakeError(Kind::invalidMac);
  }
  // The curve work waits until the MAC has shown that the sender knows the bridge's identity.
  const auto serverPublicKey = Ntor::PublicKey::fromRepresentative(*serverRepresentative_);
  const auto result = Ntor::clientHandshake(keypair_, serverPublicKey, serverIdentity_, nodeID_);
  if (!result.success) throw Obfs4HandshakeError(Kind::ntorFailed);
  // The MAC key is made of values found in the cert; the auth value ties the reply to the ntor
  // exchange itself.
  if (!CryptoPrimitives::constantTimeEquals(result.auth.raw, *serverAuth_)) throw Obfs4HandshakeError(Kind::invalidAuth);
  return {*position + markLength + macLength, result.keySeed};
}

}  // namespace obfuscation
