// obfs4 frames: a secretbox per frame behind a length field masked by the direction's SipHash
// generator, and the packet (type, length, payload, padding) inside each box.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "obfuscation/core/ByteBuffers.hpp"
#include "obfuscation/crypto/CryptoPrimitives.hpp"
#include "obfuscation/crypto/SecretBox.hpp"
#include "obfuscation/crypto/SipHashDRBG.hpp"

namespace obfuscation {

namespace Obfs4Sizes {
inline constexpr std::int64_t maximumFrameLength = 1448;
inline constexpr std::int64_t lengthFieldLength = 2;
inline constexpr std::int64_t maximumFramePayloadLength = 1430;
inline constexpr std::int64_t minimumBoxLength = 16;
inline constexpr std::int64_t maximumBoxLength = 1446;
inline constexpr std::int64_t packetHeaderLength = 3;
inline constexpr std::int64_t maximumPacketPayloadLength = 1427;
inline constexpr std::int64_t seedPacketPayloadLength = 24;
inline constexpr std::int64_t keyMaterialLength = 72;
inline constexpr std::int64_t frameOverhead = lengthFieldLength + 16;
}  // namespace Obfs4Sizes

// Shown by its case name; invalidPayloadLength with the length in parentheses.
class Obfs4FramingError : public std::exception {
 public:
  enum class Kind { invalidPayloadLength, again, tagMismatch, nonceCounterWrapped };

  static Obfs4FramingError invalidPayloadLength(std::int64_t length) { return {Kind::invalidPayloadLength, length}; }
  static Obfs4FramingError again() { return {Kind::again, 0}; }
  static Obfs4FramingError tagMismatch() { return {Kind::tagMismatch, 0}; }
  static Obfs4FramingError nonceCounterWrapped() { return {Kind::nonceCounterWrapped, 0}; }

  Kind kind() const { return kind_; }
  std::int64_t length() const { return length_; }
  const char* what() const noexcept override { return text_.c_str(); }
  bool operator==(const Obfs4FramingError& other) const { return kind_ == other.kind_ && length_ == other.length_; }

 private:
  Obfs4FramingError(Kind kind, std::int64_t length);
  Kind kind_;
  std::int64_t length_;
  std::string text_;
};

struct BoxNonce {
  Data prefix;  // 16 bytes
  std::uint64_t counter = 1;
  // Prefix and big-endian counter; a counter that wrapped to 0 throws nonceCounterWrapped.
  Data nonceBytes() const;
  std::array<std::uint8_t, 24> nonceArray() const;
};

class Obfs4FrameEncoder {
 public:
  // Throws VpnObfsError::invalidArgument unless 72 bytes.
  explicit Obfs4FrameEncoder(const Data& keyMaterial);
  // The whole frame, 18 bytes longer than the payload.
  Data encode(const Data& payload);
  // Appends the frame of the packet that Obfs4Packets::make would build, with its checks, to
  // out, building the packet in place; out is left as it was when this throws.
  void appendPacketFrame(Data& out, std::uint8_t type, ByteView payload, std::uint16_t padLength);
  BoxNonce& nonce() { return nonce_; }

 private:
  // The frame's plaintext is already at frame + 18.
  void sealFrame(std::uint8_t* frame, std::size_t plaintextLength);

  Data key_;
  BoxNonce nonce_;
  HashDRBG drbg_;
  SecretBox::Sealer sealer_;
};

class Obfs4FrameDecoder {
 public:
  explicit Obfs4FrameDecoder(const Data& keyMaterial);
  // Consumes one frame from the queue and gives its plaintext; again (more bytes needed),
  // tagMismatch or nonceCounterWrapped otherwise.
  Data decode(ByteBufferQueue& queue);
  // The same plaintext, kept in the decoder until the next call.
  ByteView decodeView(ByteBufferQueue& queue);
  // decodeView, with nothing instead of again: readers meet that after every receive.
  std::optional<ByteView> decodeIfComplete(ByteBufferQueue& queue);
  BoxNonce& nonce() { return nonce_; }

 private:
  Data key_;
  BoxNonce nonce_;
  HashDRBG drbg_;
  SecretBox::Sealer sealer_;
  Data box_ = Data(static_cast<std::size_t>(Obfs4Sizes::maximumBoxLength));
  std::array<std::uint8_t, 24> nextNonce_{};
  std::uint16_t nextLength_ = 0;
  bool nextLengthInvalid_ = false;
};

struct Obfs4Packet {
  std::uint8_t type = 0;
  Data payload;
};

// A packet's fields inside the plaintext they came in.
struct Obfs4PacketView {
  std::uint8_t type = 0;
  ByteView payload;
};

namespace Obfs4Packets {
inline constexpr std::uint8_t payloadType = 0;
inline constexpr std::uint8_t seedType = 1;
// Type, big-endian length, payload and zero padding; VpnObfsError::protocolViolation when the
// payload and padding exceed 1427 bytes.
Data make(std::uint8_t type, const Data& payload, std::uint16_t padLength);
// Throws VpnObfsError::protocolViolation for a malformed plaintext.
Obfs4Packet parse(const Data& plaintext);
Obfs4PacketView parseView(ByteView plaintext);
}  // namespace Obfs4Packets

}  // namespace obfuscation
