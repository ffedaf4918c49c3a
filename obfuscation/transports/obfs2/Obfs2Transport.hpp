// The obfs2 client: two clear seeds, SHA-256 derived AES-CTR streams, no framing after the
// handshake. No shared secret.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "obfuscation/core/RelayChannel.hpp"
#include "obfuscation/crypto/AESCTRStream.hpp"
#include "obfuscation/io/Connections.hpp"
#include "obfuscation/io/StreamRelayChannel.hpp"

namespace obfuscation {

struct Obfs2TimeoutPolicy {
  double handshakeTimeout = 30;
  std::optional<double> readTimeout;
  std::optional<double> writeTimeout;
};

struct Obfs2Profile {
  Obfs2TimeoutPolicy timeoutPolicy;
};

// The responder data stream (for the reader) and the initiator data stream (for the writer).
struct Obfs2DataStreams {
  AESCTRStream responder;
  AESCTRStream initiator;
};

class Obfs2TransportClient final : public TransportClient {
 public:
  static constexpr std::uint32_t magicValue = 0x2BF5CA7E;
  static constexpr std::int64_t seedLength = 16;
  static constexpr std::int64_t maximumPadding = 8192;

  explicit Obfs2TransportClient(Obfs2Profile profile) : profile_(profile) {}

  TransportKind kind() const override { return TransportKind::obfs2; }
  const Obfs2Profile& profile() const { return profile_; }
  using TransportClient::connect;
  std::shared_ptr<RelayChannel> connect(const NetworkEndpoint& endpoint, const std::optional<TransportLog>& log) override;

  // SHA-256(label | secret | label): bytes 0-15 the key, 16-31 the IV.
  static std::pair<Data, Data> deriveKeyAndIV(const std::string& label, ByteView secret);

  // Seed alone, then magic, pad length and padding in one second write. Gives the client seed.
  static Data sendClientHandshake(const std::function<void(const Data&)>& write);
  // readExactly(n) gives n bytes or throws; the handshake takes 24 + n bytes and no more.
  static Obfs2DataStreams readServerHandshake(const std::function<Data(std::int64_t)>& readExactly,
                                              const Data& clientSeed);

 private:
  Obfs2Profile profile_;
};

class Obfs2Reader {
 public:
  Obfs2Reader(std::shared_ptr<TCPClientConnection> connection, AESCTRStream stream, Obfs2TimeoutPolicy policy)
      : connection_(std::move(connection)), stream_(std::move(stream)), timeoutPolicy_(policy) {}
  virtual ~Obfs2Reader() = default;
  // One connection read, decrypted; empty at end of stream.
  virtual Data read(std::int64_t maximumLength);

 private:
  std::mutex serial_;
  std::shared_ptr<TCPClientConnection> connection_;
  AESCTRStream stream_;
  Obfs2TimeoutPolicy timeoutPolicy_;
};

class Obfs2Writer {
 public:
  Obfs2Writer(std::shared_ptr<TCPClientConnection> connection, AESCTRStream stream, Obfs2TimeoutPolicy policy)
      : connection_(std::move(connection)), stream_(std::move(stream)), timeoutPolicy_(policy) {}
  virtual ~Obfs2Writer() = default;
  // Empty input sends nothing and leaves the keystream where it is.
  virtual void write(const Data& data);

 private:
  std::mutex serial_;
  std::shared_ptr<TCPClientConnection> connection_;
  AESCTRStream stream_;
  Obfs2TimeoutPolicy timeoutPolicy_;
};

using Obfs2RelayChannel = StreamRelayChannel<Obfs2Reader, Obfs2Writer>;

}  // namespace obfuscation
