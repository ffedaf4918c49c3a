/*
 * Performs the client side of the ScrambleSuit handshake over TCP and turns the result into a
 * relay channel. connect() sends a hello authenticated with the shared secret, then hands the
 * growing reply to completeHandshake() until the server's mark and MAC are found. The session key
 * is expanded into one cipher state per direction, and bytes received beyond the reply go to the
 * packet reader. The hello must be generated before a reply is checked, because the hour used in
 * it is also part of the reply's MAC.
 */
#include <algorithm>
#include <chrono>

#include "obfuscation/core/VpnObfsError.hpp"
#include "obfuscation/crypto/CryptoPrimitives.hpp"
#include "obfuscation/crypto/SipHashDRBG.hpp"
#include "obfuscation/transports/scramblesuit/ScrambleSuitTransport.hpp"

namespace obfuscation {
namespace {

// Used for marks and for handshake MACs alike, so markLength and macLength have to be equal;
// otherwise the comparison in completeHandshake() could not match.
Data truncatedMAC(ByteView key, ByteView data) {
  Data mac = CryptoPrimitives::hmacSHA256(key, data);
  mac.resize(ScrambleSuitClientHandshake::markLength);
  return mac;
}

[[noreturn]] void fail(ScrambleSuitHandshakeError::Kind kind) { throw ScrambleSuitHandshakeError(kind); }

}  // namespace

const char* ScrambleSuitHandshakeError::what() const noexcept {
  switch (kind_) {
    case Kind::markNotFoundYet: return "markNotFoundYet";
    case Kind::invalidHandshake: return "invalidHandshake";
  }
  return "invalidHandshake";
}

ScrambleSuitClientHandshake::ScrambleSuitClientHandshake(Data sharedSecret, UniformDH::PrivateKey keypair,
                                                         std::int64_t paddingLength)
    : sharedSecret_(std::move(sharedSecret)), keypair_(std::move(keypair)), paddingLength_(paddingLength) {}

// Whole hours since 1970 as decimal text. The fraction is dropped first, so 7200.9 seconds gives
// 7200 / 3600, the text "2".
std::string ScrambleSuitClientHandshake::epochHourText(double secondsSince1970) {
  return std::to_string(static_cast<std::int64_t>(secondsSince1970) / 3600);
}

Data ScrambleSuitClientHandshake::generateHandshake() {
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return generateHandshake(now);
}

// Lays out public key, random padding, mark and MAC. The mark is an HMAC of the public key, so a
// peer holding the secret can compute it and find where the padding of unknown length ends.
Data ScrambleSuitClientHandshake::generateHandshake(double secondsSince1970) {
  const Data& publicKey = keypair_.publicKey.raw;
  const Data mark = truncatedMAC(sharedSecret_, publicKey);
  const Data padding = CryptoPrimitives::randomBytes(paddingLength_);
  ByteBufferAccumulator hello(UniformDH::keyLength + paddingLength_ + markLength + macLength);
  hello.append(publicKey);
  hello.append(padding);
  hello.append(mark);
  const std::string hour = epochHourText(secondsSince1970);
  // Kept for completeHandshake(), so the reply is checked against the hour that was sent even if
  // the clock passes into the next hour meanwhile.
  epochHour_ = Data(hour.begin(), hour.end());
  // The hour goes into a copy that is only fed to the MAC. It is authenticated but never sent.
  Data authenticated = hello.data();
  authenticated.insert(authenticated.end(), epochHour_.begin(), epochHour_.end());
  hello.append(truncatedMAC(sharedSecret_, authenticated));
  return hello.data();
}

// Expects the whole reply from its first byte on every call. markNotFoundYet means try again with
// more bytes, while invalidHandshake is final. On success, consumed is the offset just past the
// MAC; anything beyond it belongs to the packet stream.
ScrambleSuitClientHandshake::Completion ScrambleSuitClientHandshake::completeHandshake(const Data& reply) {
  const auto n = static_cast<std::int64_t>(reply.size());
  if (n < minimumReplyLength) fail(ScrambleSuitHandshakeError::Kind::markNotFoundYet);
  // The key and mark are computed once, on the first call with enough bytes, and reused on later
  // calls, which must therefore pass the same leading bytes.
  if (!serverPublicKey_) {
    const ByteView key(reply.data(), UniformDH::keyLength);
    serverPublicKey_ = UniformDH::PublicKey::fromBytes(key);
    serverMark_ = truncatedMAC(sharedSecret_, key);
  }
  const auto searchEnd = reply.begin() + std::min(n, markEndLimit);
  const auto found = std::search(reply.begin() + UniformDH::keyLength, searchEnd, serverMark_->begin(), serverMark_->end());
  // Without a mark, a reply shorter than the maximum may still be growing; at the maximum length
  // or beyond, waiting longer cannot help.
  if (found == searchEnd) {
    fail(n < maximumReplyLength ? ScrambleSuitHandshakeError::Kind::markNotFoundYet
                                : ScrambleSuitHandshakeError::Kind::invalidHandshake);
  }
  const std::int64_t m = found - reply.begin();
  // The mark can arrive before the MAC that follows it, so wait until both are complete.
  if (m + markLength + macLength > n) fail(ScrambleSuitHandshakeError::Kind::markNotFoundYet);
  Data authenticated(reply.begin(), reply.begin() + m + markLength);
  authenticated.insert(authenticated.end(), epochHour_.begin(), epochHour_.end());
  const Data expected = truncatedMAC(sharedSecret_, authenticated);
  const ByteView received(reply.data() + m + markLength, macLength);
  if (!CryptoPrimitives::constantTimeEquals(expected, received)) fail(ScrambleSuitHandshakeError::Kind::invalidHandshake);
  Data shared = UniformDH::sharedSecret(keypair_, *serverPublicKey_);
  Data sessionKey = CryptoPrimitives::sha256(shared);
  CryptoPrimitives::wipe(shared);
  return {m + markLength + macLength, std::move(sessionKey)};
}

std::pair<ScrambleSuitCryptoState, ScrambleSuitCryptoState> ScrambleSuitTransportClient::deriveCryptoStates(
    const Data& sessionKey) {
  // Ranges are offset and length. Writer: key 0-31, nonce 32-39, MAC key 80-111. Reader: key
  // 40-71, nonce 72-79, MAC key 112-143. Together they use all 144 bytes without overlap.
  Data keyMaterial = CryptoPrimitives::hkdfExpandSHA256(sessionKey, {}, 144);
  ScrambleSuitCryptoState writer(keyMaterial, {0, 32}, {32, 8}, {80, 32});
  ScrambleSuitCryptoState reader(keyMaterial, {40, 32}, {72, 8}, {112, 32});
  CryptoPrimitives::wipe(keyMaterial);
  // The reader comes first. Both halves have the same type, so the compiler would not notice a
  // swap, but each direction would then run with the wrong keys.
  return {std::move(reader), std::move(writer)};
}

std::shared_ptr<RelayChannel> ScrambleSuitTransportClient::connect(const NetworkEndpoint& endpoint,
                                                                   const std::optional<TransportLog>& log) {
  auto connection = TCPClientConnection::connect(endpoint);
  if (log) log->debug("scramblesuit TCP connected to " + connection->remoteDescription());
  const double limit = profile_.timeoutPolicy.handshakeTimeout;
  std::optional<std::pair<ScrambleSuitCryptoState, ScrambleSuitCryptoState>> states;
  Data leftover;
  try {
    UniformDH::PrivateKey keypair = UniformDH::PrivateKey::fromBytes(CryptoPrimitives::randomBytes(UniformDH::keyLength));
    ScrambleSuitClientHandshake handshake(profile_.sharedSecret, std::move(keypair),
                                          CryptoPrimitives::randomInteger(ScrambleSuitClientHandshake::paddingBound));
    connection->write(handshake.generateHandshake(), limit);
    ByteBufferQueue reply(ScrambleSuitClientHandshake::maximumReplyLength);
    std::optional<ScrambleSuitClientHandshake::Completion> completion;
    while (!completion) {
      const Data bytes = connection->read(ScrambleSuitClientHandshake::maximumReplyLength, limit);
      if (bytes.empty()) throw VpnObfsError::io("EOF during scramblesuit handshake");
      reply.append(bytes);
      try {
        // peekAll() leaves the bytes queued, so the next attempt again sees the reply from its
        // start.
        completion = handshake.completeHandshake(reply.peekAll());
      } catch (const ScrambleSuitHandshakeError& error) {
        if (error.kind() != ScrambleSuitHandshakeError::Kind::markNotFoundYet) throw;
      }
    }
    // One read may return the end of the reply together with the first packets. What remains after
    // the consumed part is already encrypted packet data and must not be lost.
    reply.discard(completion->consumed);
    leftover = reply.readAll();
    states.emplace(deriveCryptoStates(completion->sessionKey));
  } catch (...) {
    connection->close();
    throw;
  }
  if (log) log->debug("scramblesuit handshake complete with " + connection->remoteDescription());
  try {
    // Starts from a local random seed and is shared by both directions: a seed packet taken in by
    // the reader changes the lengths the writer samples for its padding.
    auto distribution = std::make_shared<ScrambleSuitDistributionState>(
        DRBGSeed::fromBytes(CryptoPrimitives::randomBytes(DRBGSeed::length)));
    auto reader = std::make_shared<ScrambleSuitReader>(connection, distribution, std::move(states->first),
                                                       profile_.timeoutPolicy);
    // These bytes precede everything still in the socket, so they must be queued before the first
    // read; otherwise packet boundaries and the cipher stream would be out of step.
    if (!leftover.empty()) reader->appendReceived(leftover);
    auto writer = std::make_shared<ScrambleSuitWriter>(connection, distribution, std::move(states->second),
                                                       profile_.timeoutPolicy);
    return std::make_shared<ScrambleSuitRelayChannel>(connection, std::move(reader), std::move(writer));
  } catch (...) {
    connection->close();
    throw;
  }
}

}  // namespace obfuscation
