/*
 * Connects to an obfs4 bridge and relays data through it. The handshake yields an encoder, a
 * decoder and any bytes that came after the reply; the writer and the reader take these over and
 * share one distribution state. The reader turns received frames into payload and reseeds that
 * state when the server sends a seed, which changes the lengths and delays the writer draws from
 * then on. The writer packs data into frames, pads them to drawn lengths and, depending on the
 * mode, splits the burst and waits between pieces. Reader and writer each have their own lock, so
 * a blocked read does not hold up a write.
 */
#include "obfuscation/transports/obfs4/Obfs4Transport.hpp"

#include <algorithm>

#include "obfuscation/core/Tasks.hpp"
#include "obfuscation/core/VpnObfsError.hpp"
#include "obfuscation/crypto/CryptoPrimitives.hpp"

namespace obfuscation {
namespace {

using namespace Obfs4Sizes;

constexpr std::int64_t pieceLength = maximumFrameLength;
constexpr std::uint64_t delayUnitNanoseconds = 100000;
constexpr std::size_t maximumKeptBurst = 1 << 20;

}  // namespace

// The delay table exists only when a mode uses it; without it sampleDelay gives nothing and the
// writer does not wait.
Obfs4DistributionState::Obfs4DistributionState(Obfs4IATMode iatMode, bool biased, const DRBGSeed& seed)
    : iatMode_(iatMode), biased_(biased), baseSeed_(seed.bytes), lengthDistribution_(seed, 0, 1448, biased) {
  if (iatMode_ != Obfs4IATMode::none) iatDistribution_.emplace(delaySeed(seed), 0, 100, biased);
  noteLengthTables();
}

// Hashing gives the delays a seed of their own that still follows from the length seed, so one
// seed packet renews both tables.
DRBGSeed Obfs4DistributionState::delaySeed(const DRBGSeed& seed) {
  return DRBGSeed::fromBytes(CryptoPrimitives::sha256(seed.bytes));
}

// Must run after every change of the length table, and under mutex_ once the object is shared.
// Values of weight 0 do not count, as they cannot be drawn.
void Obfs4DistributionState::noteLengthTables() {
  const auto tables = lengthDistribution_.tables();
  bool onlyZero = true;
  for (std::size_t i = 0; i < tables.values.size(); ++i) {
    if (tables.weights[i] > 0 && tables.values[i] != 0) onlyZero = false;
  }
  onlyZeroLength_ = onlyZero;
}

void Obfs4DistributionState::reseed(const Data& seedBytes) {
  // Parsed before the lock and before any change, so a seed that is refused leaves the old tables
  // in use.
  const auto seed = DRBGSeed::fromBytes(seedBytes);
  std::lock_guard lock(mutex_);
  lengthDistribution_.reset(seed);
  if (iatDistribution_) iatDistribution_->reset(delaySeed(seed));
  noteLengthTables();
  ++reseedCount_;
}

std::int64_t Obfs4DistributionState::sampleLength() { return lengthDistribution_.sample(); }

std::optional<std::int64_t> Obfs4DistributionState::sampleDelay() {
  if (!iatDistribution_) return std::nullopt;
  return iatDistribution_->sample();
}

bool Obfs4DistributionState::onlyZeroLength() const {
  std::lock_guard lock(mutex_);
  return onlyZeroLength_;
}

int Obfs4DistributionState::reseedCount() const {
  std::lock_guard lock(mutex_);
  return reseedCount_;
}

Obfs4Reader::Obfs4Reader(ReadFunction read, std::shared_ptr<Obfs4DistributionState> state, Obfs4TimeoutPolicy policy,
                         Obfs4FrameDecoder decoder, const Data& leftOver)
    : connectionRead_(std::move(read)),
      distributionState_(std::move(state)),
      timeoutPolicy_(policy),
      decoder_(std::move(decoder)) {
  // The server may send its first frames right behind the handshake reply; these bytes have to be
  // decoded before anything newly received.
  receiveBuffer_.append(leftOver);
}

// Blocks until there is at least one payload byte, then adds what can be decoded from bytes
// already received, up to maximumLength, without touching the network again.
Data Obfs4Reader::read(std::int64_t maximumLength) {
  std::lock_guard serial(serial_);
  while (receiveDecodedBuffer_.isEmpty()) fillDecodedBuffer();
  // One frame's payload per read would make the relay write 1427 bytes at a time.
  decodeBuffered(maximumLength);
  return receiveDecodedBuffer_.read(std::min(receiveDecodedBuffer_.count(), maximumLength)).value_or(Data{});
}

void Obfs4Reader::receiveMore() {
  const Data bytes = connectionRead_(connectionReadLength, timeoutPolicy_.readTimeout);
  // The end of the stream is an exception here, so an empty result does not stand for it.
  if (bytes.empty()) throw VpnObfsError::io("EOF");
  receiveBuffer_.append(bytes);
}

// Padding frames are payload packets of length 0 and add nothing. Other types, and seeds that are
// not 24 bytes long, are passed over. The view points into the decoder, so it has to be used up
// before the next decode.
void Obfs4Reader::take(ByteView plaintext) {
  const auto packet = Obfs4Packets::parseView(plaintext);
  if (packet.type == Obfs4Packets::payloadType) {
    receiveDecodedBuffer_.append(packet.payload);
  } else if (packet.type == Obfs4Packets::seedType &&
             static_cast<std::int64_t>(packet.payload.size()) == seedPacketPayloadLength) {
    distributionState_->reseed(Data(packet.payload.begin(), packet.payload.end()));
  }
}

void Obfs4Reader::decodeBuffered(std::int64_t maximumLength) {
  while (!pendingFailure_ && receiveDecodedBuffer_.count() < maximumLength && !receiveBuffer_.isEmpty()) {
    try {
      const auto plaintext = decoder_.decodeIfComplete(receiveBuffer_);
      if (!plaintext) return;
      take(*plaintext);
    } catch (...) {
      // Kept for later, because payload decoded before the failure still has to reach the caller.
      // The read that finds no payload left throws it.
      pendingFailure_ = std::current_exception();
    }
  }
}

// Gets at least one frame decoded, receiving as often as that takes. Padding and seed frames leave
// the payload buffer empty, so it goes on to the next frame, and read calls it again if the
// received bytes run out first.
void Obfs4Reader::fillDecodedBuffer() {
  // Not cleared, so every read after a failure fails the same way instead of decoding from a
  // broken position.
  if (pendingFailure_) std::rethrow_exception(pendingFailure_);
  if (receiveBuffer_.isEmpty()) receiveMore();
  while (!receiveBuffer_.isEmpty()) {
    std::optional<ByteView> plaintext;
    while (!(plaintext = decoder_.decodeIfComplete(receiveBuffer_))) receiveMore();
    take(*plaintext);
    if (!receiveDecodedBuffer_.isEmpty()) return;
  }
}

Obfs4Writer::Obfs4Writer(WriteFunction write, std::shared_ptr<Obfs4DistributionState> state, Obfs4IATMode iatMode,
                         Obfs4FrameEncoder encoder, Obfs4TimeoutPolicy policy, SleepFunction sleep)
    : connectionWrite_(std::move(write)),
      distributionState_(std::move(state)),
      iatMode_(iatMode),
      encoder_(std::move(encoder)),
      timeoutPolicy_(policy),
      sleep_(std::move(sleep)) {
  if (!sleep_) {
    sleep_ = [](std::uint64_t nanoseconds) {
      try {
        // A wait that is cut short only changes the timing, so the error is dropped and the write
        // goes on.
        sleepNanoseconds(nanoseconds, platform::CancellationToken::none());
      } catch (const VpnObfsError&) {
      }
    };
  }
}

Data Obfs4Writer::writePacket(std::uint8_t type, const Data& payload, std::uint16_t padLength) {
  return encoder_.encode(Obfs4Packets::make(type, payload, padLength));
}

// Pads so that the bytes after the last multiple of 1448 come to targetLength. A burst of 3063
// bytes has a tail of 167: target 500 needs 333 more, giving 3396, and target 50 is already
// passed, so 1331 bytes run over into the next segment, giving 4394.
void Obfs4Writer::appendBurstPadding(Data& burst, std::int64_t targetLength) {
  const auto tail = static_cast<std::int64_t>(burst.size()) % maximumFrameLength;
  const std::int64_t pad = targetLength >= tail ? targetLength - tail : maximumFrameLength - tail + targetLength;
  const std::int64_t overhead = frameOverhead + packetHeaderLength;
  // An empty packet's frame already takes 18 + 3 = 21 bytes, so a gap of 333 is filled by 312
  // bytes of padding.
  if (pad > overhead) {
    encoder_.appendPacketFrame(burst, Obfs4Packets::payloadType, {}, static_cast<std::uint16_t>(pad - overhead));
  } else if (pad > 0) {
    // A gap of 21 or less has no room for a frame with padding in it, so a full 1448-byte frame
    // goes first and a second, short one follows.
    encoder_.appendPacketFrame(burst, Obfs4Packets::payloadType, {},
                               static_cast<std::uint16_t>(maximumPacketPayloadLength));
    encoder_.appendPacketFrame(burst, Obfs4Packets::payloadType, {}, static_cast<std::uint16_t>(pad));
  }
}

void Obfs4Writer::send(const Data& burst, std::size_t from, std::size_t count) {
  if (count == 0) return;
  // The usual whole burst goes out without being copied.
  if (from == 0 && count == burst.size()) {
    connectionWrite_(burst, timeoutPolicy_.writeTimeout);
    return;
  }
  connectionWrite_(Data(burst.begin() + static_cast<std::ptrdiff_t>(from),
                        burst.begin() + static_cast<std::ptrdiff_t>(from + count)),
                   timeoutPolicy_.writeTimeout);
}

void Obfs4Writer::delay() {
  const auto units = distributionState_->sampleDelay();
  // One unit is 100 microseconds, so a sample of 25 waits 2.5 ms.
  if (units && *units > 0) sleep_(static_cast<std::uint64_t>(*units) * delayUnitNanoseconds);
}

void Obfs4Writer::write(const Data& data) {
  if (data.empty()) return;
  // Held through sending and delays: frames must reach the wire in the order they were sealed, and
  // burst_ is shared between calls.
  std::lock_guard serial(serial_);
  Data& burst = burst_;
  burst.clear();
  // One unusually large write should not pin its buffer for the channel's life.
  struct Trim {
    Data& burst;
    // Runs on every way out, exceptions included, and before serial is released, since trim was
    // declared after it.
    ~Trim() {
      if (burst.capacity() > maximumKeptBurst) Data().swap(burst);
    }
  } trim{burst};
  // Every data frame, then at most two padding frames, so that sealing never reallocates.
  const std::size_t frames = (data.size() + maximumPacketPayloadLength - 1) / maximumPacketPayloadLength;
  burst.reserve((frames + 2) * static_cast<std::size_t>(maximumFrameLength));
  for (std::size_t at = 0; at < data.size(); at += maximumPacketPayloadLength) {
    const std::size_t count = std::min(data.size() - at, static_cast<std::size_t>(maximumPacketPayloadLength));
    encoder_.appendPacketFrame(burst, Obfs4Packets::payloadType, ByteView(data).subspan(at, count), 0);
  }

  if (iatMode_ == Obfs4IATMode::paranoid) {
    // Each piece gets a newly drawn length, so its size says nothing about where frames begin. A
    // draw of 0 sends nothing and only waits.
    std::size_t at = 0;
    while (at < burst.size()) {
      // A distribution that can only give 0 would never let a byte out.
      const std::int64_t target =
          distributionState_->onlyZeroLength() ? maximumFrameLength : distributionState_->sampleLength();
      if (static_cast<std::int64_t>(burst.size() - at) < target) {
        // The bytes already sent have to go first, because appendBurstPadding works from the size
        // of the whole burst.
        burst.erase(burst.begin(), burst.begin() + static_cast<std::ptrdiff_t>(at));
        at = 0;
        appendBurstPadding(burst, target);
        // With 300 bytes left, a target of 700 is met by one frame and sent. A target of 310
        // leaves a gap of 10, the burst grows to 300 + 1448 + 31 = 1779, and a new length is drawn
        // for it.
        if (static_cast<std::int64_t>(burst.size()) != target) continue;
      }
      const std::size_t count = std::min(burst.size() - at, static_cast<std::size_t>(target));
      send(burst, at, count);
      at += count;
      delay();
    }
    return;
  }

  appendBurstPadding(burst, distributionState_->sampleLength());
  if (iatMode_ == Obfs4IATMode::none) {
    send(burst, 0, burst.size());
    return;
  }
  // A burst of 3396 bytes leaves as 1448, 1448 and 500, with a delay after each piece.
  for (std::size_t at = 0; at < burst.size();) {
    const std::size_t count = std::min(burst.size() - at, static_cast<std::size_t>(pieceLength));
    send(burst, at, count);
    at += count;
    delay();
  }
}

Obfs4HandshakeResult Obfs4TransportClient::performHandshake(const HelloWrite& write, const ReplyRead& read,
                                                            const Ntor::NodeID& nodeID,
                                                            const Ntor::PublicKey& serverIdentity,
                                                            const Ntor::Keypair& keypair) {
  Obfs4ClientHandshake handshake(nodeID, serverIdentity, keypair);
  // The hello must be made before any reply is parsed, as it sets the hour that the reply's MAC is
  // checked against.
  write(handshake.generateHandshake());
  ByteBufferQueue reply(Obfs4ClientHandshake::maximumHandshakeLength);
  for (;;) {
    const Data bytes = read(Obfs4ClientHandshake::maximumHandshakeLength);
    if (bytes.empty()) throw VpnObfsError::io("EOF during obfs4 server handshake");
    reply.append(bytes);
    try {
      const auto [length, seed] = handshake.parseServerHandshake(reply.peekAll());
      // What stays in the queue behind the reply belongs to the first frames and is handed on as
      // leftOver.
      reply.discard(length);
      // 72 bytes for each direction: the first half seals what we send, the second opens what we
      // receive.
      const Data material = Ntor::expandKey(seed.raw, 144);
      return {Obfs4FrameEncoder(Data(material.begin(), material.begin() + 72)),
              Obfs4FrameDecoder(Data(material.begin() + 72, material.end())), reply.readAll()};
    } catch (const Obfs4HandshakeError& error) {
      // Just this kind means that more bytes are needed; the parser stops giving it at 8192 bytes,
      // so the loop has an end.
      if (error.kind() != Obfs4HandshakeError::Kind::markNotFoundYet) throw;
    }
  }
}

std::shared_ptr<RelayChannel> Obfs4TransportClient::connect(const NetworkEndpoint& endpoint,
                                                            const std::optional<TransportLog>& log) {
  // Decoded before connecting, so bad credentials fail without any network traffic.
  const auto [nodeID, serverIdentity] = Obfs4Credentials::resolve(profile_.credentials);
  const auto keypair = Ntor::Keypair::generate(true);
  auto connection = TCPClientConnection::connect(endpoint);
  if (log) log->debug("obfs4 TCP connected to " + connection->remoteDescription());
  const auto policy = profile_.timeoutPolicy;
  try {
    auto result = performHandshake(
        [&](const Data& hello) { connection->write(hello, policy.handshakeTimeout); },
        [&](std::int64_t maximum) { return connection->read(maximum, policy.handshakeTimeout); }, nodeID,
        serverIdentity, keypair);
    if (log) {
      log->debug("obfs4 handshake complete with " + connection->remoteDescription() +
                 " iatMode=" + std::to_string(static_cast<int>(profile_.iatMode)) +
                 " biasedDistribution=" + (profile_.biasedDistribution ? "true" : "false"));
    }
    // A random seed shapes the traffic until the server's seed packet replaces it.
    const auto seed = DRBGSeed::fromBytes(CryptoPrimitives::randomBytes(DRBGSeed::length));
    auto state = std::make_shared<Obfs4DistributionState>(profile_.iatMode, profile_.biasedDistribution, seed);
    // The lambdas hold the connection, which keeps it alive as long as the reader or the writer
    // exists.
    auto reader = std::make_shared<Obfs4Reader>(
        [connection](std::int64_t maximum, std::optional<double> timeout) { return connection->read(maximum, timeout); },
        state, policy, std::move(result.decoder), result.leftOver);
    auto writer = std::make_shared<Obfs4Writer>(
        [connection](const Data& bytes, std::optional<double> timeout) { connection->write(bytes, timeout); }, state,
        profile_.iatMode, std::move(result.encoder), policy);
    return std::make_shared<Obfs4RelayChannel>(connection, std::move(reader), std::move(writer), std::move(state));
  } catch (...) {
    // Until the channel is returned nobody else can close the connection, so each failure after
    // connecting does it here.
    connection->close();
    throw;
  }
}

}  // namespace obfuscation
