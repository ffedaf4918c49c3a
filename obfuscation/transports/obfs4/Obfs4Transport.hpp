// The obfs4 client transport: handshake, then frames both ways through a reader and a writer
// that share the traffic-shaping distributions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "obfuscation/core/ByteBuffers.hpp"
#include "obfuscation/core/RelayChannel.hpp"
#include "obfuscation/crypto/WeightedDistribution.hpp"
#include "obfuscation/io/Connections.hpp"
#include "obfuscation/io/StreamRelayChannel.hpp"
#include "obfuscation/transports/obfs4/Obfs4Framing.hpp"
#include "obfuscation/transports/obfs4/Obfs4Handshake.hpp"
#include "obfuscation/transports/obfs4/Obfs4Profile.hpp"

namespace obfuscation {

// Burst and piece lengths (0 to 1448) and, unless the mode is none, delays in units of 100 us
// (0 to 100). The reader reseeds it from the server; the writer samples it.
class Obfs4DistributionState {
 public:
  Obfs4DistributionState(Obfs4IATMode iatMode, bool biased, const DRBGSeed& seed);
  virtual ~Obfs4DistributionState() = default;

  virtual void reseed(const Data& seedBytes);
  virtual std::int64_t sampleLength();
  // Absent in mode none.
  virtual std::optional<std::int64_t> sampleDelay();
  // When 0 is the only length with weight, a paranoid writer could never send anything.
  virtual bool onlyZeroLength() const;

  Obfs4IATMode iatMode() const { return iatMode_; }
  const Data& baseSeed() const { return baseSeed_; }
  int reseedCount() const;

 private:
  static DRBGSeed delaySeed(const DRBGSeed& seed);
  void noteLengthTables();

  const Obfs4IATMode iatMode_;
  const bool biased_;
  const Data baseSeed_;
  mutable std::mutex mutex_;
  WeightedDistribution lengthDistribution_;
  std::optional<WeightedDistribution> iatDistribution_;
  bool onlyZeroLength_ = false;
  int reseedCount_ = 0;
};

class Obfs4Reader {
 public:
  using ReadFunction = std::function<Data(std::int64_t maximumLength, std::optional<double> timeout)>;
  static constexpr std::int64_t connectionReadLength = 23168;

  Obfs4Reader(ReadFunction read, std::shared_ptr<Obfs4DistributionState> state, Obfs4TimeoutPolicy policy,
              Obfs4FrameDecoder decoder, const Data& leftOver);
  virtual ~Obfs4Reader() = default;

  // 1 to maximumLength decoded bytes; waits for at least one.
  virtual Data read(std::int64_t maximumLength);
  virtual void fillDecodedBuffer();

  std::int64_t bufferedCount() const { return receiveBuffer_.count(); }

 private:
  void receiveMore();
  // Applies one decoded frame's packet.
  void take(ByteView plaintext);
  // Decodes frames already received, without reading, until maximumLength bytes wait; a
  // failure is kept for the next fill so that the bytes before it are delivered first.
  void decodeBuffered(std::int64_t maximumLength);

  std::exception_ptr pendingFailure_;
  std::mutex serial_;
  ReadFunction connectionRead_;
  std::shared_ptr<Obfs4DistributionState> distributionState_;
  Obfs4TimeoutPolicy timeoutPolicy_;
  ByteBufferQueue receiveBuffer_{4096};
  ByteBufferQueue receiveDecodedBuffer_{4096};
  Obfs4FrameDecoder decoder_;
};

class Obfs4Writer {
 public:
  using WriteFunction = std::function<void(const Data& bytes, std::optional<double> timeout)>;
  using SleepFunction = std::function<void(std::uint64_t nanoseconds)>;

  // No sleep function: a real, uncancellable sleep.
  Obfs4Writer(WriteFunction write, std::shared_ptr<Obfs4DistributionState> state, Obfs4IATMode iatMode,
              Obfs4FrameEncoder encoder, Obfs4TimeoutPolicy policy, SleepFunction sleep = {});
  virtual ~Obfs4Writer() = default;

  virtual void write(const Data& data);
  virtual Data writePacket(std::uint8_t type, const Data& payload, std::uint16_t padLength);
  // Pads the burst so that its length modulo 1448 is the target.
  virtual void appendBurstPadding(Data& burst, std::int64_t targetLength);

 private:
  void send(const Data& burst, std::size_t from, std::size_t count);
  void delay();

  std::mutex serial_;
  // Each write's frames, kept so that its capacity carries over to the next write.
  Data burst_;
  WriteFunction connectionWrite_;
  std::shared_ptr<Obfs4DistributionState> distributionState_;
  Obfs4IATMode iatMode_;
  Obfs4FrameEncoder encoder_;
  Obfs4TimeoutPolicy timeoutPolicy_;
  SleepFunction sleep_;
};

class Obfs4RelayChannel final : public StreamRelayChannel<Obfs4Reader, Obfs4Writer> {
 public:
  Obfs4RelayChannel(std::shared_ptr<TCPClientConnection> connection, std::shared_ptr<Obfs4Reader> reader,
                    std::shared_ptr<Obfs4Writer> writer, std::shared_ptr<Obfs4DistributionState> state)
      : StreamRelayChannel(std::move(connection), std::move(reader), std::move(writer)),
        distributionState_(std::move(state)) {}

  const Obfs4DistributionState& distributionState() const { return *distributionState_; }

 private:
  std::shared_ptr<Obfs4DistributionState> distributionState_;
};

struct Obfs4HandshakeResult {
  Obfs4FrameEncoder encoder;
  Obfs4FrameDecoder decoder;
  Data leftOver;  // frame bytes that came with the reply
};

class Obfs4TransportClient final : public TransportClient {
 public:
  explicit Obfs4TransportClient(Obfs4Profile profile) : profile_(std::move(profile)) {}

  TransportKind kind() const override { return TransportKind::obfs4; }
  const Obfs4Profile& profile() const { return profile_; }
  using TransportClient::connect;
  std::shared_ptr<RelayChannel> connect(const NetworkEndpoint& endpoint, const std::optional<TransportLog>& log) override;

  using HelloWrite = std::function<void(const Data&)>;
  using ReplyRead = std::function<Data(std::int64_t maximumLength)>;
  // read gives at most maximumLength bytes, empty at end of stream.
  static Obfs4HandshakeResult performHandshake(const HelloWrite& write, const ReplyRead& read,
                                               const Ntor::NodeID& nodeID, const Ntor::PublicKey& serverIdentity,
                                               const Ntor::Keypair& keypair);

 private:
  Obfs4Profile profile_;
};

}  // namespace obfuscation
