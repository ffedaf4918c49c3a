/*
 * Connects over TCP, exchanges seeds and padded headers with the server, then wraps the connection
 * in a reader that decrypts and a writer that encrypts. The client sends its part before reading
 * the server's, and the data streams need both seeds. The handshake functions work through
 * callbacks, which connect() ties to the connection. An AES-CTR stream moves on with each byte, so
 * bytes must pass through it once and in wire order; the reader and writer each hold a lock for
 * that.
 */
#include "obfuscation/transports/obfs2/Obfs2Transport.hpp"

#include <cstdio>
#include <map>

#include "obfuscation/core/ByteBuffers.hpp"
#include "obfuscation/core/VpnObfsError.hpp"
#include "obfuscation/crypto/CryptoPrimitives.hpp"

namespace obfuscation {
namespace {

const Data& labelBytes(const std::string& label) {
  // Built once each; map nodes stay put, so the references outlive later insertions.
  static std::mutex mutex;
  static std::map<std::string, Data> cache;
  // Entries are never changed or erased, so callers can read the result after the lock is
  // released.
  std::lock_guard lock(mutex);
  auto found = cache.find(label);
  if (found == cache.end()) found = cache.emplace(label, Data(label.begin(), label.end())).first;
  return found->second;
}

AESCTRStream deriveStream(const char* label, ByteView secret) {
  const auto [key, iv] = Obfs2TransportClient::deriveKeyAndIV(label, secret);
  return AESCTRStream(key, iv);
}

Data bigEndian32Bytes(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

// Needs four bytes from offset. Widening before the shift keeps a high first byte out of the sign
// bit of an int.
std::uint32_t bigEndian32(const Data& bytes, std::size_t offset) {
  return (std::uint32_t{bytes[offset]} << 24) | (std::uint32_t{bytes[offset + 1]} << 16) |
         (std::uint32_t{bytes[offset + 2]} << 8) | std::uint32_t{bytes[offset + 3]};
}

}  // namespace

std::pair<Data, Data> Obfs2TransportClient::deriveKeyAndIV(const std::string& label, ByteView secret) {
  const Data& prefix = labelBytes(label);
  Data input;
  input.reserve(prefix.size() * 2 + secret.size());
  input.insert(input.end(), prefix.begin(), prefix.end());
  input.insert(input.end(), secret.begin(), secret.end());
  input.insert(input.end(), prefix.begin(), prefix.end());
  const Data digest = CryptoPrimitives::sha256(input);
  // The 32-byte digest splits evenly, giving an AES-128 key and a full counter block.
  return {Data(digest.begin(), digest.begin() + 16), Data(digest.begin() + 16, digest.end())};
}

Data Obfs2TransportClient::sendClientHandshake(const std::function<void(const Data&)>& write) {
  const Data clientSeed = CryptoPrimitives::randomBytes(seedLength);
  AESCTRStream padding = deriveStream("Initiator obfuscation padding", clientSeed);
  const auto padLength = static_cast<std::uint32_t>(CryptoPrimitives::randomInteger(maximumPadding + 1));
  // Four bytes of magic and four of length: with padLength 100, 108 bytes go out encrypted after
  // the 16-byte seed.
  ByteBufferAccumulator header(8 + padLength);
  header.append(bigEndian32Bytes(magicValue));
  header.append(bigEndian32Bytes(padLength));
  if (padLength > 0) header.append(CryptoPrimitives::randomBytes(padLength));
  // The seed goes in the clear, because the server needs it to derive the stream that decrypts the
  // rest.
  write(clientSeed);
  write(padding.update(header.data()));
  return clientSeed;
}

Obfs2DataStreams Obfs2TransportClient::readServerHandshake(const std::function<Data(std::int64_t)>& readExactly,
                                                           const Data& clientSeed) {
  const Data serverSeed = readExactly(seedLength);
  AESCTRStream padding = deriveStream("Responder obfuscation padding", serverSeed);
  // Only these 8 bytes can be asked for yet, as the padding length is inside them.
  const Data header = padding.update(readExactly(8));
  const std::uint32_t magic = bigEndian32(header, 0);
  if (magic != magicValue) {
    // Eight hex digits and the terminating null.
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", magic);
    throw VpnObfsError::protocolViolation(std::string("obfs2 invalid magic value: ") + hex);
  }
  const std::uint32_t padLength = bigEndian32(header, 4);
  // Checked before reading, so a bad length can't leave the client waiting for gigabytes. 8192
  // passes, 8193 throws.
  if (padLength > maximumPadding) {
    throw VpnObfsError::protocolViolation("obfs2 peer pad length too long: " + std::to_string(padLength));
  }
  // The padding is never decrypted: only its length matters.
  if (padLength > 0) readExactly(padLength);
  // The client's seed comes first; another order would give different keys from the server's.
  Data secret = clientSeed;
  secret.insert(secret.end(), serverSeed.begin(), serverSeed.end());
  AESCTRStream initiator = deriveStream("Initiator obfuscated data", secret);
  AESCTRStream responder = deriveStream("Responder obfuscated data", secret);
  // Both members have the same type, so swapping them would compile and garble all data.
  return {std::move(responder), std::move(initiator)};
}

std::shared_ptr<RelayChannel> Obfs2TransportClient::connect(const NetworkEndpoint& endpoint,
                                                            const std::optional<TransportLog>& log) {
  auto connection = TCPClientConnection::connect(endpoint);
  if (log) log->debug("obfs2 TCP connected to " + connection->remoteDescription());
  // Passed afresh to each read and write, not shared out over the whole handshake.
  const double limit = profile_.timeoutPolicy.handshakeTimeout;
  std::optional<Obfs2DataStreams> streams;
  try {
    const Data clientSeed = sendClientHandshake([&](const Data& bytes) { connection->write(bytes, limit); });
    streams.emplace(readServerHandshake([&](std::int64_t count) { return connection->readExactly(count, limit); },
                                        clientSeed));
  } catch (...) {
    // Closes on any failure, then rethrows the original error.
    connection->close();
    throw;
  }
  if (log) log->debug("obfs2 handshake complete with " + connection->remoteDescription());
  auto reader = std::make_shared<Obfs2Reader>(connection, std::move(streams->responder), profile_.timeoutPolicy);
  auto writer = std::make_shared<Obfs2Writer>(connection, std::move(streams->initiator), profile_.timeoutPolicy);
  return std::make_shared<Obfs2RelayChannel>(connection, std::move(reader), std::move(writer));
}

Data Obfs2Reader::read(std::int64_t maximumLength) {
  // Held over both read and decryption, so concurrent callers decrypt in arrival order.
  std::lock_guard serial(serial_);
  const Data bytes = connection_->read(maximumLength, timeoutPolicy_.readTimeout);
  if (bytes.empty()) return {};
  return stream_.update(bytes);
}

void Obfs2Writer::write(const Data& data) {
  if (data.empty()) return;
  // Encryption and sending share one lock, or two writers could send their ciphertext out of
  // keystream order.
  std::lock_guard serial(serial_);
  connection_->write(stream_.update(data), timeoutPolicy_.writeTimeout);
}

}  // namespace obfuscation
