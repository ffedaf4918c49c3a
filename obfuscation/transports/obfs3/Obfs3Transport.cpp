/*
 * Opens an obfs3 connection and then carries its data. The handshake sends a public key with
 * random padding, reads the server's key, and derives from the shared secret one cipher stream and
 * one magic value per direction. The reader holds the responder pair and the writer the initiator
 * pair, each under its own lock, so a waiting read does not hold up a write. Both magics travel
 * outside the keystream: the writer sends its own before its first data, and the reader skips past
 * the server's before it decrypts anything.
 */
#include "obfuscation/transports/obfs3/Obfs3Transport.hpp"

#include <algorithm>
#include <string_view>

#include "obfuscation/core/VpnObfsError.hpp"
#include "obfuscation/crypto/CryptoPrimitives.hpp"

namespace obfuscation {
namespace {

Data label(std::string_view text) { return Data(text.begin(), text.end()); }

const Data& initiatorDataLabel() {
  static const Data bytes = label("Initiator obfuscated data");
  return bytes;
}
const Data& responderDataLabel() {
  static const Data bytes = label("Responder obfuscated data");
  return bytes;
}
const Data& initiatorMagicLabel() {
  static const Data bytes = label("Initiator magic");
  return bytes;
}
const Data& responderMagicLabel() {
  static const Data bytes = label("Responder magic");
  return bytes;
}

// Needs at least 32 bytes, which an HMAC-SHA256 result has: bytes 0 to 15 are the key, 16 to 31
// the initial counter block.
AESCTRStream streamFromSecret(const Data& secret) {
  const ByteView bytes(secret);
  return AESCTRStream(bytes.first(16), bytes.subspan(16, 16));
}

}  // namespace

UniformDH::PrivateKey Obfs3TransportClient::sendClientHandshake(TCPClientConnection& connection, double timeout) {
  const Data secret = CryptoPrimitives::randomBytes(UniformDH::keyLength);
  UniformDH::PrivateKey privateKey = UniformDH::PrivateKey::fromBytes(secret);
  const std::int64_t paddingLength = CryptoPrimitives::randomInteger(paddingBound);
  ByteBufferAccumulator hello(UniformDH::keyLength + paddingLength);
  hello.append(privateKey.publicKey.raw);
  if (paddingLength > 0) hello.append(CryptoPrimitives::randomBytes(paddingLength));
  connection.write(hello.data(), timeout);
  return privateKey;
}

Obfs3HandshakeResult Obfs3TransportClient::completeHandshake(const UniformDH::PrivateKey& privateKey,
                                                            const Data& serverKey) {
  const UniformDH::PublicKey peer = UniformDH::PublicKey::fromBytes(serverKey);
  Data shared = UniformDH::sharedSecret(privateKey, peer);
  const Data initiatorSecret = CryptoPrimitives::hmacSHA256(shared, initiatorDataLabel());
  Data initiatorMagic = CryptoPrimitives::hmacSHA256(shared, initiatorMagicLabel());
  const Data responderSecret = CryptoPrimitives::hmacSHA256(shared, responderDataLabel());
  Data responderMagic = CryptoPrimitives::hmacSHA256(shared, responderMagicLabel());
  // Wiped only after all four values have been derived from it.
  CryptoPrimitives::wipe(shared);
  AESCTRStream initiator = streamFromSecret(initiatorSecret);
  AESCTRStream responder = streamFromSecret(responderSecret);
  // The order matters: both streams share a type, and so do both magics, so a swapped pair would
  // still compile.
  return {std::move(responder), std::move(initiator), std::move(responderMagic), std::move(initiatorMagic)};
}

std::shared_ptr<RelayChannel> Obfs3TransportClient::connect(const NetworkEndpoint& endpoint,
                                                            const std::optional<TransportLog>& log) {
  auto connection = TCPClientConnection::connect(endpoint);
  if (log) log->debug("obfs3 TCP connected to " + connection->remoteDescription());
  const double limit = profile_.timeoutPolicy.handshakeTimeout;
  std::optional<Obfs3HandshakeResult> result;
  try {
    const UniformDH::PrivateKey privateKey = sendClientHandshake(*connection, limit);
    // Only the key: everything after it belongs to the reader's magic search.
    const Data serverKey = connection->readExactly(UniformDH::keyLength, limit);
    result.emplace(completeHandshake(privateKey, serverKey));
  } catch (...) {
    // When this throws, the caller has no channel to close, so the connection is closed here.
    connection->close();
    throw;
  }
  if (log) log->debug("obfs3 handshake complete with " + connection->remoteDescription());
  auto reader = std::make_shared<Obfs3Reader>(connection, std::move(result->responderStream), profile_.timeoutPolicy,
                                              std::move(result->responderMagic));
  auto writer = std::make_shared<Obfs3Writer>(connection, std::move(result->initiatorStream), profile_.timeoutPolicy,
                                              std::move(result->initiatorMagic));
  return std::make_shared<Obfs3RelayChannel>(connection, std::move(reader), std::move(writer));
}

Obfs3Reader::Obfs3Reader(std::shared_ptr<TCPClientConnection> connection, AESCTRStream stream,
                         Obfs3TimeoutPolicy policy, Data peerMagic)
    : connection_(std::move(connection)), stream_(std::move(stream)), timeoutPolicy_(policy),
      peerMagic_(std::move(peerMagic)) {}

std::optional<std::int64_t> Obfs3Reader::findPeerMagic(const Data& buffered, const Data& magic) {
  const auto found = std::search(buffered.begin(), buffered.end(), magic.begin(), magic.end());
  if (found != buffered.end()) {
    const std::int64_t padding = found - buffered.begin();
    // The match offset is the padding length: 8194 passes and gives 8226, while 8195 throws.
    if (padding > maximumPadding) throw VpnObfsError::protocolViolation("obfs3 peer sent too much pre-magic padding");
    return padding + static_cast<std::int64_t>(magic.size());
  }
  // A magic at the last allowed offset, 8194, ends with byte 8226, so that many bytes without a
  // match rule it out. At 8225 its last byte may still be on the way, and the search goes on.
  if (static_cast<std::int64_t>(buffered.size()) >= scanLimit) {
    throw VpnObfsError::protocolViolation("obfs3 failed to find peer magic value");
  }
  return std::nullopt;
}

// Takes no lock itself: read calls it while holding serial_, which is not recursive. Each pass
// searches the whole buffer again, so a magic split over two arrivals is found.
void Obfs3Reader::scanForPeerMagic() {
  while (peerMagic_) {
    if (const auto consumed = findPeerMagic(rawBuffer_.peekAll(), *peerMagic_)) {
      // Drops padding and magic but keeps what follows, still encrypted, for read.
      rawBuffer_.discard(*consumed);
      peerMagic_.reset();
      return;
    }
    const Data bytes = connection_->read(scanLimit, timeoutPolicy_.readTimeout);
    if (bytes.empty()) throw VpnObfsError::io("unexpected EOF while scanning obfs3 peer magic");
    rawBuffer_.append(bytes);
  }
}

Data Obfs3Reader::takeDecoded(std::int64_t maximumLength) {
  // With 10 bytes decoded and a maximum of 4, gives 4 and leaves 6 for the next call.
  return *decodedBuffer_.read(std::min(decodedBuffer_.count(), maximumLength));
}

Data Obfs3Reader::read(std::int64_t maximumLength) {
  std::lock_guard serial(serial_);
  if (peerMagic_) scanForPeerMagic();
  while (decodedBuffer_.isEmpty()) {
    if (rawBuffer_.isEmpty()) {
      const Data bytes = connection_->read(readChunk, timeoutPolicy_.readTimeout);
      // Reached only with both buffers empty, so the end of the stream does not hide data already
      // received.
      if (bytes.empty()) return {};
      rawBuffer_.append(bytes);
    }
    // Each byte must pass through the stream once, in arrival order; a skipped or repeated one
    // would garble all that follows.
    decodedBuffer_.append(stream_.update(rawBuffer_.readAll()));
  }
  return takeDecoded(maximumLength);
}

void Obfs3Writer::write(const Data& data) {
  if (data.empty()) return;
  // Held over both encryption and sending, since blocks must reach the connection in the order in
  // which they took keystream.
  std::lock_guard serial(serial_);
  if (localMagic_) {
    const std::int64_t paddingLength = CryptoPrimitives::randomInteger(Obfs3TransportClient::paddingBound);
    ByteBufferAccumulator preamble(paddingLength + static_cast<std::int64_t>(localMagic_->size()));
    if (paddingLength > 0) preamble.append(CryptoPrimitives::randomBytes(paddingLength));
    preamble.append(*localMagic_);
    connection_->write(preamble.data(), timeoutPolicy_.writeTimeout);
    localMagic_.reset();
  }
  connection_->write(stream_.update(data), timeoutPolicy_.writeTimeout);
}

}  // namespace obfuscation
