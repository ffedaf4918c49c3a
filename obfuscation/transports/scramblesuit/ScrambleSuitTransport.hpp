// The ScrambleSuit client: a UniformDH handshake authenticated with the shared secret and the
// hour, then AES-256-CTR packets with truncated HMAC-SHA256 tags, each burst padded to a length
// drawn from a distribution the server may reseed.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "obfuscation/core/ByteBuffers.hpp"
#include "obfuscation/core/RelayChannel.hpp"
#include "obfuscation/crypto/AESCTRStream.hpp"
#include "obfuscation/crypto/UniformDH.hpp"
#include "obfuscation/crypto/WeightedDistribution.hpp"
#include "obfuscation/io/Connections.hpp"
#include "obfuscation/io/StreamRelayChannel.hpp"
#include "obfuscation/transports/scramblesuit/ScrambleSuitProfile.hpp"

namespace obfuscation {

class ScrambleSuitHandshakeError : public std::exception {
 public:
  enum class Kind { markNotFoundYet, invalidHandshake };
  explicit ScrambleSuitHandshakeError(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  const char* what() const noexcept override;
  bool operator==(const ScrambleSuitHandshakeError& other) const { return kind_ == other.kind_; }

 private:
  Kind kind_;
};

struct ScrambleSuitCryptoState {
  // Ranges are [offset, offset + length) in the 144 bytes of key material.
  struct Range {
    std::size_t offset;
    std::size_t length;
  };
  ScrambleSuitCryptoState(const Data& keyMaterial, Range keyRange, Range nonceRange, Range macKeyRange);

  AESCTRStream stream;
  Data macKey;
};

class ScrambleSuitClientHandshake {
 public:
  static constexpr std::int64_t paddingBound = 1309;
  static constexpr std::int64_t markLength = 16;
  static constexpr std::int64_t macLength = 16;
  static constexpr std::int64_t minimumReplyLength = UniformDH::keyLength + markLength + macLength;
  static constexpr std::int64_t markEndLimit = UniformDH::keyLength + 1308 + markLength;
  static constexpr std::int64_t maximumReplyLength = UniformDH::keyLength + 1308 + markLength + macLength;

  ScrambleSuitClientHandshake(Data sharedSecret, UniformDH::PrivateKey keypair, std::int64_t paddingLength);

  // X, P_C, M_C and MAC_C for the current hour, which the reply must match too.
  Data generateHandshake();
  // The same for the given seconds since 1970.
  Data generateHandshake(double secondsSince1970);
  struct Completion {
    std::int64_t consumed;
    Data sessionKey;  // k_t
  };
  // Given every reply byte so far, unconsumed; throws ScrambleSuitHandshakeError or the UniformDH
  // errors.
  Completion completeHandshake(const Data& reply);

  static std::string epochHourText(double secondsSince1970);

 private:
  Data sharedSecret_;
  UniformDH::PrivateKey keypair_;
  std::int64_t paddingLength_;
  Data epochHour_;
  std::optional<UniformDH::PublicKey> serverPublicKey_;
  std::optional<Data> serverMark_;
};

class ScrambleSuitDistributionState {
 public:
  static constexpr std::int64_t minimumLength = 21;
  static constexpr std::int64_t maximumLength = 1448;

  explicit ScrambleSuitDistributionState(const DRBGSeed& seed) : distribution_(seed, minimumLength, maximumLength, true) {}
  std::int64_t sample() {
    std::lock_guard serial(serial_);
    return distribution_.sample();
  }
  void reset(const DRBGSeed& seed) {
    std::lock_guard serial(serial_);
    distribution_.reset(seed);
  }
  WeightedDistribution::Tables tables() const { return distribution_.tables(); }

 private:
  std::mutex serial_;
  WeightedDistribution distribution_;
};

struct ScrambleSuitPendingPacket {
  std::optional<Data> mac;
  std::optional<Data> encryptedHeader;
  std::int64_t totalLength = 0;
  std::int64_t payloadLength = 0;
  std::uint8_t packetType = 0;
};

namespace ScrambleSuitPacket {
inline constexpr std::int64_t macLength = 16;
inline constexpr std::int64_t headerLength = 5;
inline constexpr std::int64_t overhead = macLength + headerLength;
inline constexpr std::int64_t maximumBodyLength = 1427;
inline constexpr std::int64_t maximumLength = overhead + maximumBodyLength;
inline constexpr std::uint8_t payloadType = 1;
inline constexpr std::uint8_t ticketType = 2;
inline constexpr std::uint8_t seedType = 4;
}  // namespace ScrambleSuitPacket

class ScrambleSuitReader {
 public:
  // Without a connection the reader decodes only the bytes handed to it and then reports the
  // end of the stream.
  ScrambleSuitReader(std::shared_ptr<TCPClientConnection> connection,
                     std::shared_ptr<ScrambleSuitDistributionState> distributionState,
                     ScrambleSuitCryptoState cryptoState, ScrambleSuitTimeoutPolicy policy);
  virtual ~ScrambleSuitReader() = default;

  // Bytes that arrived with the handshake reply, ahead of anything read later.
  void appendReceived(const Data& bytes);
  // One to maximumLength payload bytes; the end of the stream is an error.
  virtual Data read(std::int64_t maximumLength);
  virtual void parsePacket();
  virtual void fillReceiveBuffer(std::int64_t count);

 private:
  std::mutex serial_;
  std::shared_ptr<TCPClientConnection> connection_;
  std::shared_ptr<ScrambleSuitDistributionState> distributionState_;
  ScrambleSuitCryptoState cryptoState_;
  ScrambleSuitTimeoutPolicy timeoutPolicy_;
  ByteBufferQueue receiveBuffer_{4096};
  ByteBufferQueue decodedBuffer_{4096};
  ScrambleSuitPendingPacket pendingPacket_;
};

class ScrambleSuitWriter {
 public:
  ScrambleSuitWriter(std::shared_ptr<TCPClientConnection> connection,
                     std::shared_ptr<ScrambleSuitDistributionState> distributionState,
                     ScrambleSuitCryptoState cryptoState, ScrambleSuitTimeoutPolicy policy)
      : connection_(std::move(connection)), distributionState_(std::move(distributionState)),
        cryptoState_(std::move(cryptoState)), timeoutPolicy_(policy) {}
  virtual ~ScrambleSuitWriter() = default;

  // Payload packets, then padding packets, in one connection write; an empty block sends nothing.
  virtual void write(const Data& data);
  // One whole packet: MAC and the encrypted header, payload and zero padding.
  virtual Data writePacket(std::uint8_t type, const Data& payload, std::int64_t padLength);
  virtual void appendPadding(Data& output, std::int64_t sampledLength);

 private:
  std::mutex serial_;
  std::shared_ptr<TCPClientConnection> connection_;
  std::shared_ptr<ScrambleSuitDistributionState> distributionState_;
  ScrambleSuitCryptoState cryptoState_;
  ScrambleSuitTimeoutPolicy timeoutPolicy_;
};

using ScrambleSuitRelayChannel = StreamRelayChannel<ScrambleSuitReader, ScrambleSuitWriter>;

class ScrambleSuitTransportClient final : public TransportClient {
 public:
  explicit ScrambleSuitTransportClient(ScrambleSuitProfile profile) : profile_(std::move(profile)) {}

  TransportKind kind() const override { return TransportKind::scrambleSuit; }
  const ScrambleSuitProfile& profile() const { return profile_; }
  using TransportClient::connect;
  std::shared_ptr<RelayChannel> connect(const NetworkEndpoint& endpoint, const std::optional<TransportLog>& log) override;

  // The reader's state (server to client) and the writer's (client to server) from k_t.
  static std::pair<ScrambleSuitCryptoState, ScrambleSuitCryptoState> deriveCryptoStates(const Data& sessionKey);

 private:
  ScrambleSuitProfile profile_;
};

}  // namespace obfuscation
