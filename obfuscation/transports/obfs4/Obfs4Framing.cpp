#include "obfuscation/transports/obfs4/Obfs4Framing.hpp"

#include "obfuscation/core/BinaryEncoding.hpp"
#include "obfuscation/core/VpnObfsError.hpp"
#include "obfuscation/crypto/SecretBox.hpp"

namespace obfuscation {
namespace {

using namespace Obfs4Sizes;

std::string caseName(Obfs4FramingError::Kind kind, std::int64_t length) {
  switch (kind) {
    case Obfs4FramingError::Kind::invalidPayloadLength: return "invalidPayloadLength(" + std::to_string(length) + ")";
    case Obfs4FramingError::Kind::again: return "again";
    case Obfs4FramingError::Kind::tagMismatch: return "tagMismatch";
    case Obfs4FramingError::Kind::nonceCounterWrapped: return "nonceCounterWrapped";
  }
  return "";
}

struct DirectionKeys {
  Data key;
  BoxNonce nonce;
  DRBGSeed seed;
};

DirectionKeys split(const Data& keyMaterial) {
  if (static_cast<std::int64_t>(keyMaterial.size()) != keyMaterialLength) {
    throw VpnObfsError::invalidArgument("invalid obfs4 frame key material length");
  }
  return {Data(keyMaterial.begin(), keyMaterial.begin() + 32),
          BoxNonce{Data(keyMaterial.begin() + 32, keyMaterial.begin() + 48), 1},
          DRBGSeed::fromBytes(ByteView(keyMaterial).subspan(48, 24))};
}

std::uint16_t maskOf(HashDRBG& drbg) { return BinaryEncoding::readUInt16BigEndian(drbg.nextBlock()); }

}  // namespace

Obfs4FramingError::Obfs4FramingError(Kind kind, std::int64_t length)
    : kind_(kind), length_(length), text_(caseName(kind, length)) {}

Data BoxNonce::nonceBytes() const {
  if (counter == 0) throw Obfs4FramingError::nonceCounterWrapped();
  Data bytes = prefix;
  const Data count = BinaryEncoding::uint64BigEndianBytes(counter);
  bytes.insert(bytes.end(), count.begin(), count.end());
  return bytes;
}

Obfs4FrameEncoder::Obfs4FrameEncoder(const Data& keyMaterial) : drbg_(std::nullopt) {
  auto keys = split(keyMaterial);
  key_ = std::move(keys.key);
  nonce_ = std::move(keys.nonce);
  drbg_ = HashDRBG(keys.seed);
}

Data Obfs4FrameEncoder::encode(const Data& payload) {
  const auto length = static_cast<std::int64_t>(payload.size());
  if (length > maximumFramePayloadLength) throw Obfs4FramingError::invalidPayloadLength(length);
  const Data nonce = nonce_.nonceBytes();
  ++nonce_.counter;
  const Data box = SecretBox::seal(payload, nonce, key_);
  const auto masked = static_cast<std::uint16_t>(box.size() ^ maskOf(drbg_));
  Data frame;
  frame.reserve(box.size() + lengthFieldLength);
  frame.push_back(static_cast<std::uint8_t>(masked >> 8));
  frame.push_back(static_cast<std::uint8_t>(masked));
  frame.insert(frame.end(), box.begin(), box.end());
  return frame;
}

Obfs4FrameDecoder::Obfs4FrameDecoder(const Data& keyMaterial) : drbg_(std::nullopt) {
  auto keys = split(keyMaterial);
  key_ = std::move(keys.key);
  nonce_ = std::move(keys.nonce);
  drbg_ = HashDRBG(keys.seed);
}

Data Obfs4FrameDecoder::decode(ByteBufferQueue& queue) {
  if (nextLength_ == 0) {
    const auto field = queue.read(lengthFieldLength);
    if (!field) throw Obfs4FramingError::again();
    nextNonce_ = nonce_.nonceBytes();
    std::int64_t length = BinaryEncoding::readUInt16BigEndian(*field) ^ maskOf(drbg_);
    if (length < minimumBoxLength || length > maximumBoxLength) {
      // A bad length must look like a bad tag: a random wait, then the same failure.
      nextLengthInvalid_ = true;
      length = minimumBoxLength + CryptoPrimitives::randomInteger(maximumBoxLength - minimumBoxLength + 1);
    }
    nextLength_ = static_cast<std::uint16_t>(length);
  }
  const auto box = queue.read(nextLength_);
  if (!box) throw Obfs4FramingError::again();
  auto [plaintext, opened] = SecretBox::open(*box, nextNonce_, key_);
  const bool invalid = nextLengthInvalid_;
  nextLength_ = 0;
  nextLengthInvalid_ = false;
  if (!opened || invalid) throw Obfs4FramingError::tagMismatch();
  ++nonce_.counter;
  return std::move(plaintext);
}

namespace Obfs4Packets {

Data make(std::uint8_t type, const Data& payload, std::uint16_t padLength) {
  if (static_cast<std::int64_t>(payload.size()) + padLength > maximumPacketPayloadLength) {
    throw VpnObfsError::protocolViolation("obfs4 packet payload is too large");
  }
  Data packet;
  packet.reserve(packetHeaderLength + payload.size() + padLength);
  packet.push_back(type);
  packet.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
  packet.push_back(static_cast<std::uint8_t>(payload.size()));
  packet.insert(packet.end(), payload.begin(), payload.end());
  packet.resize(packet.size() + padLength, 0);
  return packet;
}

Obfs4Packet parse(const Data& plaintext) {
  const auto count = static_cast<std::int64_t>(plaintext.size());
  if (count < packetHeaderLength) {
    throw VpnObfsError::protocolViolation("obfs4 packet length is invalid: " + std::to_string(count));
  }
  const std::int64_t length = (std::int64_t{plaintext[1]} << 8) | plaintext[2];
  if (length > count - packetHeaderLength) {
    throw VpnObfsError::protocolViolation("obfs4 payload length is invalid: " + std::to_string(length));
  }
  return {plaintext[0], Data(plaintext.begin() + packetHeaderLength, plaintext.begin() + packetHeaderLength + length)};
}

}  // namespace Obfs4Packets
}  // namespace obfuscation
