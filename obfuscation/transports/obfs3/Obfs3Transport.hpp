// The obfs3 client: a UniformDH exchange whose public values look random, then one AES-128-CTR
// stream per direction behind a magic value that each side sends after random padding.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "obfuscation/core/ByteBuffers.hpp"
#include "obfuscation/core/RelayChannel.hpp"
#include "obfuscation/crypto/AESCTRStream.hpp"
#include "obfuscation/crypto/UniformDH.hpp"
#include "obfuscation/io/Connections.hpp"
#include "obfuscation/io/StreamRelayChannel.hpp"
#include "obfuscation/transports/obfs3/Obfs3Profile.hpp"

namespace obfuscation {

// What the handshake hands to the reader (responder side) and the writer (initiator side).
struct Obfs3HandshakeResult {
  AESCTRStream responderStream;
  AESCTRStream initiatorStream;
  Data responderMagic;
  Data initiatorMagic;
};

class Obfs3TransportClient final : public TransportClient {
 public:
  static constexpr std::int64_t paddingBound = 4098;

  explicit Obfs3TransportClient(Obfs3Profile profile) : profile_(profile) {}

  TransportKind kind() const override { return TransportKind::obfs3; }
  const Obfs3Profile& profile() const { return profile_; }
  using TransportClient::connect;
  std::shared_ptr<RelayChannel> connect(const NetworkEndpoint& endpoint, const std::optional<TransportLog>& log) override;

  // Writes X and the handshake padding in one write; gives the private key.
  static UniformDH::PrivateKey sendClientHandshake(TCPClientConnection& connection, double timeout);
  // From the server's 192 key bytes; throws the UniformDH and stream errors.
  static Obfs3HandshakeResult completeHandshake(const UniformDH::PrivateKey& privateKey, const Data& serverKey);

 private:
  Obfs3Profile profile_;
};

class Obfs3Reader {
 public:
  static constexpr std::int64_t maximumPadding = 8194;
  static constexpr std::int64_t scanLimit = maximumPadding + 32;
  static constexpr std::int64_t readChunk = 32768;

  Obfs3Reader(std::shared_ptr<TCPClientConnection> connection, AESCTRStream stream, Obfs3TimeoutPolicy policy,
              Data peerMagic);
  virtual ~Obfs3Reader() = default;

  // Empty once the server has ended the stream after its magic.
  virtual Data read(std::int64_t maximumLength);
  virtual void scanForPeerMagic();

  // How many bytes (padding and magic) precede the data in buffered, or nothing while more are
  // needed; throws once the limits rule the magic out.
  static std::optional<std::int64_t> findPeerMagic(const Data& buffered, const Data& magic);

 private:
  Data takeDecoded(std::int64_t maximumLength);

  std::mutex serial_;
  std::shared_ptr<TCPClientConnection> connection_;
  AESCTRStream stream_;
  Obfs3TimeoutPolicy timeoutPolicy_;
  ByteBufferQueue decodedBuffer_{4096};
  ByteBufferQueue rawBuffer_{4096};
  std::optional<Data> peerMagic_;
};

class Obfs3Writer {
 public:
  Obfs3Writer(std::shared_ptr<TCPClientConnection> connection, AESCTRStream stream, Obfs3TimeoutPolicy policy,
              Data localMagic)
      : connection_(std::move(connection)), stream_(std::move(stream)), timeoutPolicy_(policy),
        localMagic_(std::move(localMagic)) {}
  virtual ~Obfs3Writer() = default;
  // The data padding and the magic go out ahead of the first non-empty block.
  virtual void write(const Data& data);

 private:
  std::mutex serial_;
  std::shared_ptr<TCPClientConnection> connection_;
  AESCTRStream stream_;
  Obfs3TimeoutPolicy timeoutPolicy_;
  std::optional<Data> localMagic_;
};

using Obfs3RelayChannel = StreamRelayChannel<Obfs3Reader, Obfs3Writer>;

}  // namespace obfuscation
