/*
 * Frames, encrypts and authenticates ScrambleSuit packets in both directions. On the wire a packet
 * is a MAC, then an encrypted header with total length, payload length and type, then encrypted
 * payload and padding. The reader pulls bytes from the connection, decodes packet after packet and
 * buffers payload for its caller, while seed packets update the length distribution shared with
 * the writer. The writer splits data into packets, pads the burst to a sampled length and sends it
 * in one write. Each direction has a running cipher stream, so packets must be processed strictly
 * in order.
 */
#include <algorithm>

#include "obfuscation/core/BinaryEncoding.hpp"
#include "obfuscation/core/VpnObfsError.hpp"
#include "obfuscation/crypto/CryptoPrimitives.hpp"
#include "obfuscation/transports/scramblesuit/ScrambleSuitTransport.hpp"

namespace obfuscation {
namespace {

using namespace ScrambleSuitPacket;

// Appended to the 8-byte nonce to form the 16-byte initial AES counter block, so the block counter
// starts at 1, big-endian.
const Data& counterSuffix() {
  static const Data bytes{0, 0, 0, 0, 0, 0, 0, 1};
  return bytes;
}

Data slice(const Data& bytes, ScrambleSuitCryptoState::Range range) {
  return Data(bytes.begin() + static_cast<std::ptrdiff_t>(range.offset),
              bytes.begin() + static_cast<std::ptrdiff_t>(range.offset + range.length));
}

AESCTRStream streamFrom(const Data& keyMaterial, ScrambleSuitCryptoState::Range keyRange,
                        ScrambleSuitCryptoState::Range nonceRange) {
  Data iv = slice(keyMaterial, nonceRange);
  iv.insert(iv.end(), counterSuffix().begin(), counterSuffix().end());
  return AESCTRStream(slice(keyMaterial, keyRange), iv);
}

Data packetMAC(const Data& key, ByteView encrypted) {
  Data mac = CryptoPrimitives::hmacSHA256(key, encrypted);
  mac.resize(macLength);
  return mac;
}

[[noreturn]] void violation(const char* text) { throw VpnObfsError::protocolViolation(text); }

}  // namespace

ScrambleSuitCryptoState::ScrambleSuitCryptoState(const Data& keyMaterial, Range keyRange, Range nonceRange,
                                                 Range macKeyRange)
    : stream(streamFrom(keyMaterial, keyRange, nonceRange)), macKey(slice(keyMaterial, macKeyRange)) {}

ScrambleSuitReader::ScrambleSuitReader(std::shared_ptr<TCPClientConnection> connection,
                                       std::shared_ptr<ScrambleSuitDistributionState> distributionState,
                                       ScrambleSuitCryptoState cryptoState, ScrambleSuitTimeoutPolicy policy)
    : connection_(std::move(connection)), distributionState_(std::move(distributionState)),
      cryptoState_(std::move(cryptoState)), timeoutPolicy_(policy) {}

void ScrambleSuitReader::appendReceived(const Data& bytes) {
  std::lock_guard serial(serial_);
  receiveBuffer_.append(bytes);
}

// Blocks until a packet with payload has been decoded, then returns at most maximumLength bytes;
// the rest stays buffered for the next call. The lock is held throughout, so a second reader waits
// instead of taking bytes from the middle of a packet.
Data ScrambleSuitReader::read(std::int64_t maximumLength) {
  std::lock_guard serial(serial_);
  while (decodedBuffer_.isEmpty()) parsePacket();
  return *decodedBuffer_.read(std::min(decodedBuffer_.count(), maximumLength));
}

// May buffer more than count, since a read can return several packets at once; the surplus serves
// later calls. A missing connection is treated like end of stream.
void ScrambleSuitReader::fillReceiveBuffer(std::int64_t count) {
  while (receiveBuffer_.count() < count) {
    const Data bytes = connection_ ? connection_->read(ScrambleSuitPacket::maximumLength, timeoutPolicy_.readTimeout) : Data{};
    if (bytes.empty()) throw VpnObfsError::io("EOF");
    receiveBuffer_.append(bytes);
  }
}

void ScrambleSuitReader::parsePacket() {
  for (;;) {
    // Progress is kept in a member, so if a read throws after the MAC or header was taken, the
    // next call resumes there. Decrypting the header a second time would advance the cipher stream
    // and garble everything after it.
    ScrambleSuitPendingPacket& packet = pendingPacket_;
    if (!packet.mac) {
      fillReceiveBuffer(macLength);
      auto mac = receiveBuffer_.read(macLength);
      if (!mac) violation("scramblesuit packet MAC is truncated");
      packet.mac = std::move(mac);
    }
    if (!packet.encryptedHeader) {
      fillReceiveBuffer(headerLength);
      auto header = receiveBuffer_.read(headerLength);
      if (!header) violation("scramblesuit packet header is truncated");
      // The header has to be decrypted before the MAC can be checked, because only its total
      // length tells where the packet ends.
      const Data plain = cryptoState_.stream.update(*header);
      const std::int64_t total = BinaryEncoding::readUInt16BigEndian(Data(plain.begin(), plain.begin() + 2));
      const std::int64_t payload = BinaryEncoding::readUInt16BigEndian(Data(plain.begin() + 2, plain.begin() + 4));
      // The total covers payload plus padding. Requiring it to be at least the payload length
      // means the later resize can only cut the body, never extend it.
      if (total > maximumBodyLength || total < payload) violation("scramblesuit packet header is invalid");
      packet.encryptedHeader = std::move(header);
      packet.totalLength = total;
      packet.payloadLength = payload;
      packet.packetType = plain[4];
    }
    Data encryptedBody;
    Data body;
    // With a total of 0 there is no body, and the MAC covers the header alone. Otherwise the body
    // is taken and decrypted only once it has fully arrived, so a failed read leaves the cipher
    // stream where it was.
    if (packet.totalLength > 0) {
      fillReceiveBuffer(packet.totalLength);
      auto bytes = receiveBuffer_.read(packet.totalLength);
      if (!bytes) violation("scramblesuit packet body is truncated");
      encryptedBody = std::move(*bytes);
      body = cryptoState_.stream.update(encryptedBody);
    }
    if (!packet.mac || !packet.encryptedHeader) violation("scramblesuit packet state is incomplete");
    Data authenticated = *packet.encryptedHeader;
    authenticated.insert(authenticated.end(), encryptedBody.begin(), encryptedBody.end());
    // Nothing in the body is acted on before this check. The MAC is computed over the ciphertext,
    // header first, just as writePacket() does.
    if (!CryptoPrimitives::constantTimeEquals(packetMAC(cryptoState_.macKey, authenticated), *packet.mac)) {
      violation("scramblesuit packet MAC is invalid");
    }
    // Drops the padding. A packet that is all padding ends up empty and adds nothing to the
    // decoded data.
    body.resize(static_cast<std::size_t>(packet.payloadLength));
    switch (packet.packetType) {
      case payloadType:
        if (!body.empty()) decodedBuffer_.append(body);
        break;
      case ticketType:
        break;  // no ticket is ever redeemed
      case seedType:
        // A seed of any other length is ignored without an error.
        if (body.size() == 32) distributionState_->reset(DRBGSeed::fromBytes(body));
        break;
      default:
        violation("scramblesuit packet type is invalid");
    }
    pendingPacket_ = {};
    // Padding, ticket and seed packets yield no data, so the loop moves on to the next packet
    // until there is something to return.
    if (!decodedBuffer_.isEmpty()) return;
  }
}

// Each call advances the cipher stream, so packets must be sent in the order they were made, and
// none may be dropped. payload and padLength together may not exceed maximumBodyLength.
Data ScrambleSuitWriter::writePacket(std::uint8_t type, const Data& payload, std::int64_t padLength) {
  const auto payloadLength = static_cast<std::int64_t>(payload.size());
  const std::int64_t total = payloadLength + padLength;
  if (total > maximumBodyLength) violation("scramblesuit packet payload is too large");
  ByteBufferAccumulator plain(payloadLength + headerLength + padLength);
  plain.append(BinaryEncoding::uint16BigEndianBytes(static_cast<std::uint16_t>(total)));
  plain.append(BinaryEncoding::uint16BigEndianBytes(static_cast<std::uint16_t>(payloadLength)));
  plain.append(type);
  plain.append(payload);
  // The zeros are encrypted along with the rest, so on the wire they look no different from
  // payload.
  if (padLength > 0) plain.append(Data(static_cast<std::size_t>(padLength), 0));
  const Data ciphertext = cryptoState_.stream.update(plain.data());
  Data packet = packetMAC(cryptoState_.macKey, ciphertext);
  packet.insert(packet.end(), ciphertext.begin(), ciphertext.end());
  return packet;
}

void ScrambleSuitWriter::appendPadding(Data& output, std::int64_t sampledLength) {
  const auto append = [&](std::int64_t padLength) {
    const Data packet = writePacket(payloadType, {}, padLength);
    output.insert(output.end(), packet.begin(), packet.end());
  };
  const std::int64_t remainder = static_cast<std::int64_t>(output.size()) % maximumLength;
  // p is the number of bytes to add so that the burst, modulo maximumLength, ends at the sampled
  // length. With a remainder of 300 and a sample of 500, p is 200, sent as one packet with 179
  // bytes of padding and 21 of overhead.
  std::int64_t p = sampledLength >= remainder ? sampledLength - remainder : sampledLength - remainder + maximumLength;
  // Even an empty packet costs the overhead, so a smaller gap is widened by a full maximumLength.
  // A remainder of 300 and a sample of 310 leave only 10 bytes, too few for a packet. A gap of 0
  // is widened too, so every burst gets some padding.
  if (p < overhead) p += maximumLength;
  if (p <= maximumLength) {
    append(p - overhead);
  } else {
    // Too long for one packet: 700 bytes, then p - 721, which leaves the burst 21 bytes short of
    // p as the peer's implementation does.
    append(679);
    append(p - 742);
  }
}

void ScrambleSuitWriter::write(const Data& data) {
  // An empty write sends nothing at all, not even padding.
  if (data.empty()) return;
  // Held until the send is done. If two writers encrypted in one order and sent in the other, the
  // peer's cipher stream would no longer match.
  std::lock_guard serial(serial_);
  Data output;
  output.reserve(data.size() + maximumLength);
  for (std::size_t offset = 0; offset < data.size();) {
    const std::size_t count = std::min<std::size_t>(data.size() - offset, maximumBodyLength);
    const Data packet = writePacket(payloadType, Data(data.begin() + offset, data.begin() + offset + count), 0);
    output.insert(output.end(), packet.begin(), packet.end());
    offset += count;
  }
  // Sampled once per call and added after the last data packet, so the padding shapes the whole
  // burst rather than each packet.
  appendPadding(output, distributionState_->sample());
  connection_->write(output, timeoutPolicy_.writeTimeout);
}

}  // namespace obfuscation
