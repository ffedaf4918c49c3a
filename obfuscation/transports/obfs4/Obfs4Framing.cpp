/*
 * Seals packets into obfs4 frames and opens them again. Each direction has 72 bytes of key
 * material, split into a box key, a nonce prefix and a generator seed, and the encoder at one end
 * must hold the same bytes as the decoder at the other. The nonce counter and the length mask both
 * move one step per frame, so frames have to be opened in the order they were sealed, with none
 * left out. Obfs4Packets builds and reads the plaintext inside a frame, where a length field
 * separates payload from padding.
 */
#include "obfuscation/transports/obfs4/Obfs4Framing.hpp"

#include <algorithm>

#include "obfuscation/core/BinaryEncoding.hpp"
#include "obfuscation/core/VpnObfsError.hpp"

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

// Bytes 0 to 31 are the key, 32 to 47 the nonce prefix and 48 to 71 the generator seed. The
// counter starts at 1 because 0 stands for a wrapped one.
DirectionKeys split(const Data& keyMaterial) {
  if (static_cast<std::int64_t>(keyMaterial.size()) != keyMaterialLength) {
    throw VpnObfsError::invalidArgument("invalid obfs4 frame key material length");
  }
  return {Data(keyMaterial.begin(), keyMaterial.begin() + 32),
          BoxNonce{Data(keyMaterial.begin() + 32, keyMaterial.begin() + 48), 1},
          DRBGSeed::fromBytes(ByteView(keyMaterial).subspan(48, 24))};
}

// Every call steps the generator, so each end must call this exactly once per frame or all later
// lengths unmask wrongly.
std::uint16_t maskOf(HashDRBG& drbg) {
  const auto& block = drbg.nextBlockBytes();
  return static_cast<std::uint16_t>(block[0] << 8 | block[1]);
}

// 1427 is the 1430 bytes a frame can carry less the 3-byte packet header.
void checkPacketLength(std::size_t payloadLength, std::uint16_t padLength) {
  if (static_cast<std::int64_t>(payloadLength) + padLength > maximumPacketPayloadLength) {
    throw VpnObfsError::protocolViolation("obfs4 packet payload is too large");
  }
}

}  // namespace

Obfs4FramingError::Obfs4FramingError(Kind kind, std::int64_t length)
    : kind_(kind), length_(length), text_(caseName(kind, length)) {}

Data BoxNonce::nonceBytes() const {
  const auto bytes = nonceArray();
  return Data(bytes.begin(), bytes.end());
}

std::array<std::uint8_t, 24> BoxNonce::nonceArray() const {
  // Going on past 0 would repeat nonces under the same key. The throw comes before either caller
  // counts up, so the counter stays at 0 and later frames fail as well.
  if (counter == 0) throw Obfs4FramingError::nonceCounterWrapped();
  std::array<std::uint8_t, 24> bytes;
  std::copy_n(prefix.begin(), 16, bytes.begin());
  // Counter 258 gives six zero bytes, then 1 and 2.
  for (std::size_t i = 0; i < 8; ++i) bytes[16 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
  return bytes;
}

// drbg_ needs some value before the key material is split, so it starts with a placeholder that
// the seeded generator replaces.
Obfs4FrameEncoder::Obfs4FrameEncoder(const Data& keyMaterial) : drbg_(std::nullopt) {
  auto keys = split(keyMaterial);
  key_ = std::move(keys.key);
  nonce_ = std::move(keys.nonce);
  drbg_ = HashDRBG(keys.seed);
}

// Seals in place: the box begins at frame + 2 with its 16-byte tag, so the ciphertext falls
// exactly over the plaintext at frame + 18.
void Obfs4FrameEncoder::sealFrame(std::uint8_t* frame, std::size_t plaintextLength) {
  const auto nonce = nonce_.nonceArray();
  // Counted up before sealing, so a nonce is used up even if the seal throws.
  ++nonce_.counter;
  const std::size_t boxLength = SecretBox::overhead + plaintextLength;
  sealer_.seal({frame + lengthFieldLength, boxLength}, {frame + frameOverhead, plaintextLength}, nonce, key_);
  // The length sent is that of the box, without the field itself. A 1430-byte plaintext makes a
  // box of 1446, 0x05A6; under a mask of 0x1234 the field becomes 0x1792.
  const auto masked = static_cast<std::uint16_t>(boxLength ^ maskOf(drbg_));
  frame[0] = static_cast<std::uint8_t>(masked >> 8);
  frame[1] = static_cast<std::uint8_t>(masked);
}

Data Obfs4FrameEncoder::encode(const Data& payload) {
  const auto length = static_cast<std::int64_t>(payload.size());
  // 1430 bytes fill the largest frame: 2 + 16 + 1430 = 1448.
  if (length > maximumFramePayloadLength) throw Obfs4FramingError::invalidPayloadLength(length);
  Data frame(static_cast<std::size_t>(frameOverhead) + payload.size());
  std::copy(payload.begin(), payload.end(), frame.begin() + frameOverhead);
  sealFrame(frame.data(), payload.size());
  return frame;
}

// payload must not point into out, because growing out may move its storage.
void Obfs4FrameEncoder::appendPacketFrame(Data& out, std::uint8_t type, ByteView payload, std::uint16_t padLength) {
  checkPacketLength(payload.size(), padLength);
  const std::size_t start = out.size();
  const std::size_t packetLength = static_cast<std::size_t>(packetHeaderLength) + payload.size() + padLength;
  // Header, then the payload copied in and only the padding zero-filled: zeroing the whole
  // frame first would write every payload byte twice.
  out.resize(start + static_cast<std::size_t>(frameOverhead + packetHeaderLength));
  // Good for the header only, since the insert below may move the storage; sealFrame gets a newly
  // taken pointer.
  std::uint8_t* packet = out.data() + start + frameOverhead;
  packet[0] = type;
  packet[1] = static_cast<std::uint8_t>(payload.size() >> 8);
  packet[2] = static_cast<std::uint8_t>(payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  out.resize(out.size() + padLength);
  try {
    sealFrame(out.data() + start, packetLength);
  } catch (...) {
    // Cuts off the packet that was laid down in plaintext, so that it cannot go out unsealed with
    // the rest of the burst.
    out.resize(start);
    throw;
  }
}

Obfs4FrameDecoder::Obfs4FrameDecoder(const Data& keyMaterial) : drbg_(std::nullopt) {
  auto keys = split(keyMaterial);
  key_ = std::move(keys.key);
  nonce_ = std::move(keys.nonce);
  drbg_ = HashDRBG(keys.seed);
}

Data Obfs4FrameDecoder::decode(ByteBufferQueue& queue) {
  const ByteView plaintext = decodeView(queue);
  return Data(plaintext.begin(), plaintext.end());
}

ByteView Obfs4FrameDecoder::decodeView(ByteBufferQueue& queue) {
  const auto plaintext = decodeIfComplete(queue);
  if (!plaintext) throw Obfs4FramingError::again();
  return *plaintext;
}

// Takes the length field and then the box, perhaps in separate calls. nextLength_ is 0 between
// frames, which no box length can be, as the smallest is 16. While it is not 0, the field is
// already consumed and its mask drawn, and neither may happen again for the same frame.
std::optional<ByteView> Obfs4FrameDecoder::decodeIfComplete(ByteBufferQueue& queue) {
  if (nextLength_ == 0) {
    std::array<std::uint8_t, lengthFieldLength> field;
    if (!queue.read(field)) return std::nullopt;
    nextNonce_ = nonce_.nonceArray();
    std::int64_t length = (field[0] << 8 | field[1]) ^ maskOf(drbg_);
    if (length < minimumBoxLength || length > maximumBoxLength) {
      // A bad length must look like a bad tag: a random wait, then the same failure.
      nextLengthInvalid_ = true;
      length = minimumBoxLength + CryptoPrimitives::randomInteger(maximumBoxLength - minimumBoxLength + 1);
    }
    nextLength_ = static_cast<std::uint16_t>(length);
  }
  const std::span<std::uint8_t> box(box_.data(), nextLength_);
  if (!queue.read(box)) return std::nullopt;
  const std::span<std::uint8_t> plaintext = box.subspan(SecretBox::overhead);
  // Opens within box_ itself, so the view returned lasts only until the next box is read over it.
  const bool opened = sealer_.open(plaintext, box, nextNonce_, key_);
  const bool invalid = nextLengthInvalid_;
  nextLength_ = 0;
  nextLengthInvalid_ = false;
  // The flag counts only after the box was waited for and opened, so a bad length fails at the
  // same point as a bad tag.
  if (!opened || invalid) throw Obfs4FramingError::tagMismatch();
  ++nonce_.counter;
  return plaintext;
}

namespace Obfs4Packets {

Data make(std::uint8_t type, const Data& payload, std::uint16_t padLength) {
  checkPacketLength(payload.size(), padLength);
  Data packet;
  packet.reserve(packetHeaderLength + payload.size() + padLength);
  packet.push_back(type);
  packet.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
  packet.push_back(static_cast<std::uint8_t>(payload.size()));
  packet.insert(packet.end(), payload.begin(), payload.end());
  packet.resize(packet.size() + padLength, 0);
  return packet;
}

// A 10-byte plaintext with length 5 gives bytes 3 to 7 as payload; the last 2 are padding and are
// ignored whatever they hold.
Obfs4PacketView parseView(ByteView plaintext) {
  const auto count = static_cast<std::int64_t>(plaintext.size());
  if (count < packetHeaderLength) {
    throw VpnObfsError::protocolViolation("obfs4 packet length is invalid: " + std::to_string(count));
  }
  const std::int64_t length = (std::int64_t{plaintext[1]} << 8) | plaintext[2];
  if (length > count - packetHeaderLength) {
    throw VpnObfsError::protocolViolation("obfs4 payload length is invalid: " + std::to_string(length));
  }
  return {plaintext[0], plaintext.subspan(static_cast<std::size_t>(packetHeaderLength), static_cast<std::size_t>(length))};
}

// Copies the payload, so the result may outlive plaintext.
Obfs4Packet parse(const Data& plaintext) {
  const auto packet = parseView(plaintext);
  return {packet.type, Data(packet.payload.begin(), packet.payload.end())};
}

}  // namespace Obfs4Packets
}  // namespace obfuscation
