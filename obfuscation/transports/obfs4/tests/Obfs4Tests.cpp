/*
 * Drives the obfs4 client's frames, packets, handshake, certificate parsing, writer, reader and
 * distribution state from memory, with scripted peers in place of a network. An encoder and a
 * decoder built from the same 72 bytes stay in step only while frames are made and decoded in the
 * same order, because each keeps a counter and a mask generator that move on from frame to frame.
 * Most tests therefore start with fresh ones, and helpers that decode must be given a stream from
 * its first frame. The handshake tests play the server with the same primitives the client uses.
 * The writer and reader tests replace the connection, the sleeps and sometimes the random draws
 * with scripts, so that the exact sizes and their order can be compared.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>

#include "obfuscation/core/BinaryEncoding.hpp"
#include "obfuscation/core/VpnObfsError.hpp"
#include "obfuscation/crypto/SecretBox.hpp"
#include "obfuscation/transports/obfs4/Obfs4Transport.hpp"

namespace obfuscation {
namespace {

// The left side is taken by value, so a chain such as a + b + c leaves its operands unchanged and
// keeps appending to a temporary.
Data operator+(Data a, const Data& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// There is no bounds check: from + count must not pass the end of d, or the iterators run outside
// it.
Data slice(const Data& d, std::size_t from, std::size_t count) {
  return Data(d.begin() + from, d.begin() + from + count);
}

// Bytes 0 to 31 are the box key, 32 to 47 the nonce prefix and 48 to 71 the seed of the length
// mask. The 72 values all differ, since 7 is odd and the products are taken modulo 256, so code
// that used the wrong range would get different bytes.
const Data material = [] {
  Data m(72);
  for (int i = 0; i < 72; ++i) m[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return m;
}();

// Turns an exception into its text so that a failure can be compared in one line. An empty result
// means nothing was thrown, so comparing with a message also fails when the call succeeds. The
// text is copied before the exception object goes away.
template <typename F>
std::string failureOf(F&& f) {
  try {
    f();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

// ---- frames

TEST(Obfs4Frames, PayloadLengthsAtTheLimits) {
  // A frame adds 18 bytes, 2 of length and 16 of tag, so the longest payload of 1430 gives a frame
  // of 1448. Each round builds a new pair so that both sides start from the same counter.
  for (std::size_t length : {0u, 1u, 1430u}) {
    Obfs4FrameEncoder encoder(material);
    Obfs4FrameDecoder decoder(material);
    const Data payload = CryptoPrimitives::randomBytes(length);
    const Data frame = encoder.encode(payload);
    EXPECT_EQ(frame.size(), length + 18);
    ByteBufferQueue queue(4096);
    queue.append(frame);
    EXPECT_EQ(decoder.decode(queue), payload);
    EXPECT_TRUE(queue.isEmpty());
  }
  // One byte over the limit must be refused before anything is sealed: the counter is still at its
  // starting value of 1 afterwards, so the encoder remains in step with its peer.
  Obfs4FrameEncoder encoder(material);
  try {
    encoder.encode(Data(1431));
    ADD_FAILURE();
  } catch (const Obfs4FramingError& error) {
    EXPECT_EQ(error, Obfs4FramingError::invalidPayloadLength(1431));
    EXPECT_STREQ(error.what(), "invalidPayloadLength(1431)");
  }
  EXPECT_EQ(encoder.nonce().counter, 1u);
}

TEST(Obfs4Frames, TheFirstFrameIsSealedWithCounterOneAndItsLengthMasked) {
  Obfs4FrameEncoder encoder(material);
  const Data frame = encoder.encode(Data{1, 2, 3});
  // The 24-byte nonce is the 16-byte prefix followed by the counter as eight big-endian bytes, and
  // the first frame uses 1, not 0.
  const Data nonce = slice(material, 32, 16) + Data{0, 0, 0, 0, 0, 0, 0, 1};
  const auto [plaintext, opened] = SecretBox::open(slice(frame, 2, frame.size() - 2), nonce, slice(material, 0, 32));
  EXPECT_TRUE(opened);
  EXPECT_EQ(plaintext, (Data{1, 2, 3}));
  // A second generator from the same seed reproduces the mask: the first two bytes of its first
  // block are XORed onto the length. The length counts the box without its own two bytes, here 3 +
  // 16 = 19.
  HashDRBG mask(DRBGSeed::fromBytes(slice(material, 48, 24)));
  const auto m = BinaryEncoding::readUInt16BigEndian(mask.nextBlock());
  EXPECT_EQ(BinaryEncoding::readUInt16BigEndian(frame) ^ m, 19);
}

TEST(Obfs4Frames, ASplitFrameWaitsAndThenDecodes) {
  Obfs4FrameEncoder encoder(material);
  Obfs4FrameDecoder decoder(material);
  const Data frame = encoder.encode(Data(100, 9));
  // The frame is 2 + 100 + 16 = 118 bytes and arrives as 1, 60 and 57. With a single byte the
  // length cannot be read, so nothing is taken. With 61 the length is consumed and 59 bytes of the
  // box stay queued. The decoder has to remember that length between calls, because a retry that
  // read it again would take box bytes for a length and draw another mask block.
  ByteBufferQueue queue(4096);
  queue.append(slice(frame, 0, 1));
  EXPECT_EQ(failureOf([&] { decoder.decode(queue); }), "again");
  EXPECT_EQ(queue.count(), 1);
  queue.append(slice(frame, 1, 60));
  EXPECT_EQ(failureOf([&] { decoder.decode(queue); }), "again");
  EXPECT_EQ(queue.count(), 59);  // the length field is taken, the half box waits
  queue.append(slice(frame, 61, frame.size() - 61));
  EXPECT_EQ(decoder.decode(queue), Data(100, 9));
}

TEST(Obfs4Frames, AnOutOfRangeLengthReadsARandomLengthAndThenFailsAsATag) {
  // A length field may be 16 (a bare tag) to 1446 (1448 less the field itself), so 15 and 1447 lie
  // just outside and 0 and 65535 are the extremes.
  for (std::uint16_t length : {15, 1447, 0, 65535}) {
    SCOPED_TRACE(length);
    Obfs4FrameDecoder decoder(material);
    HashDRBG mask(DRBGSeed::fromBytes(slice(material, 48, 24)));
    const auto m = BinaryEncoding::readUInt16BigEndian(mask.nextBlock());
    ByteBufferQueue queue(4096);
    // XORing the wanted length with the mask makes the decoder unmask exactly that length.
    queue.append(BinaryEncoding::uint16BigEndianBytes(static_cast<std::uint16_t>(length ^ m)));
    EXPECT_EQ(failureOf([&] { decoder.decode(queue); }), "again");
    // 1446 bytes cover the largest length the decoder can pick in place of the bad one, so this
    // second call cannot ask for more. The bad length then shows up only as a failed tag, the same
    // error that a damaged box gives.
    queue.append(CryptoPrimitives::randomBytes(1446));
    EXPECT_EQ(failureOf([&] { decoder.decode(queue); }), "tagMismatch");
    const auto consumed = 1446 - queue.count();
    EXPECT_GE(consumed, 16);
    EXPECT_LE(consumed, 1446);
    EXPECT_EQ(decoder.nonce().counter, 1u);
  }
}

TEST(Obfs4Frames, AFailedFrameKeepsTheCounterButUsesItsMaskBlock) {
  Obfs4FrameEncoder encoder(material);
  Obfs4FrameDecoder decoder(material);
  Data first = encoder.encode(Data(50, 1));
  const Data second = encoder.encode(Data(80, 2));
  // Byte 10 lies inside the box, past the two length bytes, so the length still unmasks properly
  // and exactly one frame is consumed before the tag fails.
  first[10] ^= 1;
  ByteBufferQueue queue(4096);
  queue.append(first + second);
  EXPECT_EQ(failureOf([&] { decoder.decode(queue); }), "tagMismatch");
  EXPECT_EQ(queue.count(), static_cast<std::int64_t>(second.size()));
  // Sealed with counter 2 while the decoder still expects 1; its length was unmasked right.
  EXPECT_EQ(failureOf([&] { decoder.decode(queue); }), "tagMismatch");
  EXPECT_TRUE(queue.isEmpty());
  // The counter advances only after a box opens. One damaged frame therefore makes the frames
  // sealed after it fail too, and the stream cannot be resumed.
  EXPECT_EQ(decoder.nonce().counter, 1u);
}

TEST(Obfs4Frames, AWrappedCounterRefusesFrames) {
  Obfs4FrameEncoder encoder(material);
  // The highest counter value can still seal one frame; adding one then wraps it to 0. Zero is
  // never a starting value, so it serves as the mark that the counter is used up, and both sides
  // refuse it rather than repeat a nonce.
  encoder.nonce().counter = std::numeric_limits<std::uint64_t>::max();
  const Data last = encoder.encode(Data{1});
  EXPECT_EQ(encoder.nonce().counter, 0u);
  EXPECT_EQ(failureOf([&] { encoder.encode(Data{2}); }), "nonceCounterWrapped");
  Obfs4FrameDecoder decoder(material);
  decoder.nonce().counter = 0;
  ByteBufferQueue queue(4096);
  queue.append(last);
  EXPECT_EQ(failureOf([&] { decoder.decode(queue); }), "nonceCounterWrapped");
}

TEST(Obfs4Frames, DecoderAgreesWithEncoderOverStreamsCutAnywhere) {
  Obfs4FrameEncoder encoder(material);
  std::vector<Data> payloads;
  Data stream;
  for (int i = 0; i < 6; ++i) {
    // The random length must stay at 1430 or below, since encode throws for 1431.
    payloads.push_back(CryptoPrimitives::randomBytes(CryptoPrimitives::randomInteger(1431)));
    stream = stream + encoder.encode(payloads.back());
  }
  // The step depends on the position, giving cuts at 0, 1, 3, 7, 8, 10, 14 and so on. They fall in
  // different parts of the frames without trying each byte of the stream.
  for (std::size_t cut = 0; cut <= stream.size(); cut += 1 + cut % 7) {
    Obfs4FrameDecoder decoder(material);
    ByteBufferQueue queue(4096);
    std::vector<Data> got;
    // Decodes until the decoder asks for more bytes, which is the only expected way out of the
    // loop. ASSERT_EQ leaves just this lambda, so after another error the test goes on to the
    // comparison of the payloads.
    const auto drain = [&] {
      for (;;) {
        try {
          got.push_back(decoder.decode(queue));
        } catch (const Obfs4FramingError& error) {
          ASSERT_EQ(error.kind(), Obfs4FramingError::Kind::again);
          return;
        }
      }
    };
    queue.append(slice(stream, 0, cut));
    drain();
    queue.append(slice(stream, cut, stream.size() - cut));
    drain();
    ASSERT_EQ(got, payloads) << "cut at " << cut;
  }
}

TEST(Obfs4Packets, MakeAndParse) {
  // The packet header takes 3 bytes, so 1427 bytes of payload and padding fill the 1430 that a
  // frame can carry. Payload and padding share that limit, which is why 1000 + 428 = 1428 is
  // refused on the next line.
  EXPECT_EQ(Obfs4FrameEncoder(material).encode(Obfs4Packets::make(0, {}, 1427)).size(), 1448u);
  EXPECT_EQ(failureOf([] { Obfs4Packets::make(0, Data(1000), 428); }), "obfs4 packet payload is too large");
  const auto packet = Obfs4Packets::parse(Obfs4Packets::make(0, Data{7, 8}, 5));
  EXPECT_EQ(packet.payload, (Data{7, 8}));
  // The first two rows are shorter than the 3-byte header. The third has a whole header that
  // claims 5 payload bytes, but only 4 follow.
  const std::pair<Data, std::string> bad[] = {
      {{}, "obfs4 packet length is invalid: 0"},
      {{0, 0}, "obfs4 packet length is invalid: 2"},
      {{0, 0, 5, 1, 2, 3, 4}, "obfs4 payload length is invalid: 5"},
  };
  for (const auto& [plaintext, message] : bad) EXPECT_EQ(failureOf([&] { Obfs4Packets::parse(plaintext); }), message);
}

// ---- handshake

// The server's half of the handshake, from our own primitives.
struct FakeBridge {
  // Generated without a representative, which only the ephemeral and client keys need, as they are
  // the ones sent in disguised form.
  Ntor::Keypair identity = Ntor::Keypair::generate(false);
  Ntor::NodeID nodeID = Ntor::NodeID::fromBytes(CryptoPrimitives::randomBytes(20));

  // The order matters: the 32-byte identity key comes first, then the 20-byte node ID. Marks and
  // MACs in both directions use this key.
  Data macKey() const { return identity.publicKey.raw + nodeID.raw; }
  Data mac(const Data& data) const { return slice(CryptoPrimitives::hmacSHA256(macKey(), data), 0, 16); }

  // The hour whose MAC the hello carries, among those a server accepts around now; empty if none.
  std::string helloHour(const Data& hello) const {
    // The hello ends with its 16-byte MAC, which covers everything before it followed by the hour
    // as decimal text. The hour itself is not sent, so the only way to find it is to try
    // candidates.
    const std::size_t macAt = hello.size() - 16;
    const auto now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const auto hour = static_cast<std::int64_t>(now) / 3600;
    // The neighbouring hours are tried too, because the clock can pass a full hour between the
    // making of the hello and this check.
    for (const auto candidate : {hour, hour - 1, hour + 1}) {
      const auto text = std::to_string(candidate);
      if (slice(hello, macAt, 16) == mac(slice(hello, 0, macAt) + Data(text.begin(), text.end()))) return text;
    }
    return {};
  }

  // Checks the hello for the given hour and answers it.
  Data reply(const Data& hello, const std::string& hour, std::size_t padding, bool goodAuth = true,
             std::optional<std::string> replyHour = std::nullopt) const {
    const Data representative = slice(hello, 0, 32);
    const Data mark = mac(representative);
    // The last 32 bytes are the mark and then the MAC, so the mark is found from the end whatever
    // the length of the padding.
    const std::size_t markAt = hello.size() - 32;
    EXPECT_EQ(slice(hello, markAt, 16), mark);
    EXPECT_EQ(slice(hello, markAt + 16, 16), mac(slice(hello, 0, markAt + 16) + Data(hour.begin(), hour.end())));
    const auto clientKey = Ntor::PublicKey::fromRepresentative(Ntor::Representative::fromBytes(representative));
    const auto ephemeral = Ntor::Keypair::generate(true);
    // The exchange with the ephemeral key comes before the one with the identity key. The client
    // must join its two results in the same order, or its auth value differs.
    const Data shared = Ntor::x25519(ephemeral.privateKey.raw, clientKey.raw) +
                        Ntor::x25519(identity.privateKey.raw, clientKey.raw);
    auto [seed, auth] = Ntor::keySeedAndAuth(shared, nodeID, identity.publicKey, clientKey, ephemeral.publicKey);
    // The auth value is spoiled before the MAC is computed, so the reply still has a valid mark
    // and MAC and only the later auth check can fail.
    if (!goodAuth) auth.raw[0] ^= 1;
    // Representative and auth value take 64 bytes, so the mark starts at 64 + padding and the
    // whole reply is 96 + padding bytes long.
    Data out = ephemeral.representative->raw + auth.raw + CryptoPrimitives::randomBytes(padding) +
               mac(ephemeral.representative->raw);
    const std::string macHour = replyHour.value_or(hour);
    return out + mac(out + Data(macHour.begin(), macHour.end()));
  }
};

constexpr double aMoment = 1.7e9;  // hour 472222
const std::string itsHour = "472222";

TEST(Obfs4Handshake, TheHelloIsRepresentativePaddingMarkAndMACForTheHour) {
  FakeBridge bridge;
  // Keys and padding are random, so several hellos are checked. With 64 fixed bytes, the size
  // limits of 141 and 8192 mean padding of 77 to 8128 bytes.
  for (int i = 0; i < 8; ++i) {
    Obfs4ClientHandshake handshake(bridge.nodeID, bridge.identity.publicKey, Ntor::Keypair::generate(true));
    const Data hello = handshake.generateHandshake(aMoment);
    EXPECT_EQ(hello.size(), 64u + handshake.padLength());
    EXPECT_GE(hello.size(), 141u);
    EXPECT_LE(hello.size(), 8192u);
    EXPECT_EQ(handshake.epochHour(), Data(itsHour.begin(), itsHour.end()));
    // Called for the checks it makes on the hello's mark and MAC; the reply itself is dropped.
    bridge.reply(hello, itsHour, 0);
  }
  Obfs4ClientHandshake plain(bridge.nodeID, bridge.identity.publicKey, Ntor::Keypair::generate(false));
  EXPECT_EQ(failureOf([&] { plain.generateHandshake(); }), "missing obfs4 client representative");
}

TEST(Obfs4Handshake, ServerReplies) {
  FakeBridge bridge;
  // The two size rows sit on either side of the limit: padding of 8096 makes a reply of exactly
  // 8192 bytes, and 8097 makes one of 8193. The hour rows change only the text under the reply's
  // MAC, while the hello keeps its own hour.
  struct Row {
    std::string name;
    std::size_t padding;
    bool goodAuth;
    std::string replyHour;
    std::string failure;
  } rows[] = {
      {"mark at 64", 0, true, itsHour, ""},
      {"MAC ends at 8192", 8192 - 96, true, itsHour, ""},
      {"MAC ends one byte later", 8192 - 95, true, itsHour, "invalidHandshake"},
      {"previous hour", 100, true, "472221", "invalidMac"},
      {"next hour", 100, true, "472223", "invalidMac"},
      {"wrong auth", 100, false, itsHour, "invalidAuth"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Obfs4ClientHandshake handshake(bridge.nodeID, bridge.identity.publicKey, Ntor::Keypair::generate(true));
    // The moment is fixed in the past, yet replies for its hour are accepted. The client must
    // therefore compare with the hour it put in its hello, not with the clock at parsing time.
    const Data reply = bridge.reply(handshake.generateHandshake(aMoment), itsHour, row.padding, row.goodAuth, row.replyHour);
    std::string failure;
    try {
      // Three extra bytes stand for frames sent right behind the reply. The returned length must
      // leave them out, since the caller uses it to find where the frames begin.
      const auto [length, seed] = handshake.parseServerHandshake(reply + Data{1, 2, 3});
      EXPECT_EQ(length, static_cast<std::int64_t>(reply.size()));
    } catch (const std::exception& error) {
      failure = error.what();
    }
    EXPECT_EQ(failure, row.failure);
  }
}

// A mark counts only if it starts at or after the start position and its 16 bytes plus the 16 of
// the MAC end within both the buffer and the limit. At 100 that takes 132 bytes of buffer; under a
// limit of 8192 the last usable position is 8160.
TEST(Obfs4Handshake, MarkSearch) {
  const Data mark = CryptoPrimitives::randomBytes(16);
  const auto at = [&](std::size_t position, std::size_t size) {
    Data buffer(size, 0);
    std::copy(mark.begin(), mark.end(), buffer.begin() + position);
    return buffer;
  };
  EXPECT_EQ(Obfs4ClientHandshake::locateMark(mark, at(64, 200), 64, 8192), 64);
  EXPECT_EQ(Obfs4ClientHandshake::locateMark(mark, at(10, 200), 64, 8192), std::nullopt);
  EXPECT_EQ(Obfs4ClientHandshake::locateMark(mark, at(100, 131), 64, 8192), std::nullopt);  // no room for the MAC
  EXPECT_EQ(Obfs4ClientHandshake::locateMark(mark, at(100, 132), 64, 8192), 100);
  EXPECT_EQ(Obfs4ClientHandshake::locateMark(mark, at(8160, 9000), 64, 8192), 8160);
  EXPECT_EQ(Obfs4ClientHandshake::locateMark(mark, at(8161, 9000), 64, 8192), std::nullopt);
  // A mark of the wrong length and a start beyond the buffer both give no result rather than a
  // read out of range.
  EXPECT_EQ(Obfs4ClientHandshake::locateMark(Data(15), at(64, 200), 64, 8192), std::nullopt);
  EXPECT_EQ(Obfs4ClientHandshake::locateMark(mark, at(64, 200), 300, 8192), std::nullopt);
}

TEST(Obfs4Handshake, AReplyArrivingByteByByteCompletesAndKeepsTheFramesAfterIt) {
  FakeBridge bridge;
  const auto keypair = Ntor::Keypair::generate(true);
  Data reply;
  std::size_t position = 0;
  std::vector<std::int64_t> reads;
  const Data frames = {9, 9, 9};
  // The reply is 96 + 300 = 396 bytes. The first 395 reads give one byte each, and the last gives
  // byte 396 together with the three frame bytes, so those must come back as leftovers and not be
  // lost. The count of reads also shows that nothing is read once the reply is complete.
  auto result = Obfs4TransportClient::performHandshake(
      [&](const Data& hello) {
        // The hour comes from the hello: one read from the clock here may be the next hour already.
        const auto hour = bridge.helloHour(hello);
        EXPECT_FALSE(hour.empty()) << "the hello's MAC is for no hour near now";
        reply = bridge.reply(hello, hour, 300) + frames;
      },
      [&](std::int64_t maximum) {
        reads.push_back(maximum);
        // The whole rest of the reply comes with its last byte.
        if (position + 1 == reply.size() - frames.size()) {
          position = reply.size();
          return slice(reply, reply.size() - frames.size() - 1, frames.size() + 1);
        }
        return slice(reply, position++, 1);
      },
      bridge.nodeID, bridge.identity.publicKey, keypair);
  EXPECT_EQ(result.leftOver, frames);
  EXPECT_EQ(reads.size(), reply.size() - frames.size());
  EXPECT_EQ(reads.front(), 8192);
}

TEST(Obfs4Handshake, EndOfStreamDuringTheReply) {
  FakeBridge bridge;
  EXPECT_EQ(failureOf([&] {
              // An empty read means end of stream. It has to end the handshake with an error,
              // because asking again would loop for ever.
              Obfs4TransportClient::performHandshake([](const Data&) {}, [](std::int64_t) { return Data{}; },
                                                     bridge.nodeID, bridge.identity.publicKey,
                                                     Ntor::Keypair::generate(true));
            }),
            "EOF during obfs4 server handshake");
}

TEST(Obfs4Credentials, CertificateForms) {
  // A certificate is a 20-byte node ID followed by a 32-byte key. Those 52 bytes make 70 base64
  // characters, and standard padding brings them to 72.
  const Data raw = CryptoPrimitives::randomBytes(52);
  std::string padded = BinaryEncoding::base64URLSafeString(raw);  // URL-safe, unpadded: 70 characters
  ASSERT_EQ(padded.size(), 70u);
  std::string standard = padded;
  for (auto& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
  // The same bytes must be accepted in the URL-safe alphabet without padding, in the standard one
  // with padding, and in the standard one without padding but with white space around it.
  for (const std::string& text : {padded, standard + "==", " " + standard + "\n"}) {
    const auto [nodeID, key] = Obfs4Credentials::parseCert(text);
    EXPECT_EQ(nodeID.raw, slice(raw, 0, 20)) << text;
    EXPECT_EQ(key.raw, slice(raw, 20, 32)) << text;
  }
  EXPECT_EQ(failureOf([&] { Obfs4Credentials::parseCert(BinaryEncoding::base64URLSafeString(Data(51))); }),
            "obfs4 cert length 51 is invalid");
  EXPECT_EQ(failureOf([&] { Obfs4Credentials::parseCert(BinaryEncoding::base64URLSafeString(Data(53))); }),
            "obfs4 cert length 53 is invalid");
  EXPECT_EQ(failureOf([&] { Obfs4Credentials::parseCert("not*base64"); }), "unable to decode base64");
}

// ---- writer and reader

// Lengths and delays as the test scripts them.
class ScriptedState final : public Obfs4DistributionState {
 public:
  // The base class still gets a real seed, but the overrides below replace its draws, so the seed
  // does not affect what the writer sees.
  ScriptedState(Obfs4IATMode mode, std::deque<std::int64_t> lengths, std::deque<std::int64_t> delays = {},
                bool onlyZero = false)
      : Obfs4DistributionState(mode, false, DRBGSeed::fromBytes(Data(24, 3))),
        lengths_(std::move(lengths)),
        delays_(std::move(delays)),
        onlyZero_(onlyZero) {}
  std::int64_t sampleLength() override {
    EXPECT_FALSE(lengths_.empty());
    // Running out of lengths fails the test, and the early return avoids calling front() on an
    // empty deque. A test can thus prove how many lengths were drawn by scripting exactly that
    // many.
    if (lengths_.empty()) return 0;
    const auto value = lengths_.front();
    lengths_.pop_front();
    return value;
  }
  std::optional<std::int64_t> sampleDelay() override {
    // Unlike lengths, missing delays are allowed and count as no wait.
    if (delays_.empty()) return 0;
    const auto value = delays_.front();
    delays_.pop_front();
    return value;
  }
  bool onlyZeroLength() const override { return onlyZero_; }

 private:
  std::deque<std::int64_t> lengths_;
  std::deque<std::int64_t> delays_;
  bool onlyZero_;
};

// Captures what a writer sends and how long it would sleep, without waiting. The callbacks hold a
// pointer to this object, so it must stay where it was built and not be moved.
struct RecordingWriter {
  std::vector<Data> writes;
  std::vector<std::uint64_t> sleeps;
  std::vector<std::string> order;  // "w<size>" and "s<ns>" as they happened
  std::unique_ptr<Obfs4Writer> writer;

  // The writer takes its mode as an argument of its own, so pass the same mode that the state was
  // built with.
  RecordingWriter(Obfs4IATMode mode, std::shared_ptr<Obfs4DistributionState> state) {
    writer = std::make_unique<Obfs4Writer>(
        [this](const Data& bytes, std::optional<double>) {
          writes.push_back(bytes);
          order.push_back("w" + std::to_string(bytes.size()));
        },
        std::move(state), mode, Obfs4FrameEncoder(material), Obfs4TimeoutPolicy{}, [this](std::uint64_t ns) {
          sleeps.push_back(ns);
          order.push_back("s" + std::to_string(ns));
        });
  }
  Data sent() const {
    Data all;
    for (const auto& w : writes) all = all + w;
    return all;
  }
};

// Payload lengths of every frame in the bytes, in order.
std::vector<std::size_t> framePayloads(const Data& bytes) {
  // This decoder starts at the first counter value, so the bytes must begin with the writer's
  // first frame and end on a frame boundary; a partial frame would throw. Padding is dropped in
  // parsing, so a frame of padding alone counts as 0.
  Obfs4FrameDecoder decoder(material);
  ByteBufferQueue queue(4096);
  queue.append(bytes);
  std::vector<std::size_t> lengths;
  while (!queue.isEmpty()) lengths.push_back(Obfs4Packets::parse(decoder.decode(queue)).payload.size());
  return lengths;
}

TEST(Obfs4Writer, BurstPaddingAtTheFrameBoundary) {
  // The 1427 bytes written fill one frame of 1448, so the burst starts at 0 modulo 1448 and the
  // target alone decides the padding. Target 22 fits one empty packet: 21 bytes of overhead and 1
  // of padding. Target 1 takes the two-frame way, a full 1448 and then 1 + 21 = 22 bytes.
  struct Row {
    std::int64_t target;
    std::size_t written;
    std::vector<std::size_t> payloads;
  } rows[] = {
      {0, 1448, {1427}},
      {22, 1448 + 22, {1427, 0}},
      {21, 1448 + 1448 + 42, {1427, 0, 0}},
      {1, 1448 + 1448 + 22, {1427, 0, 0}},
      {1447, 1448 + 1447, {1427, 0}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    RecordingWriter recording(Obfs4IATMode::none,
                              std::make_shared<ScriptedState>(Obfs4IATMode::none, std::deque<std::int64_t>{row.target}));
    recording.writer->write(Data(1427, 5));
    ASSERT_EQ(recording.writes.size(), 1u);
    EXPECT_EQ(recording.writes[0].size(), row.written);
    // Pads of 1 to 21 bytes cannot be one frame: a full frame and one of pad + 21 go instead.
    const std::int64_t pad = row.target > 21 || row.target == 0 ? row.target : row.target + 21;
    EXPECT_EQ(static_cast<std::int64_t>(row.written % 1448), pad);
    EXPECT_EQ(framePayloads(recording.sent()), row.payloads);
  }
}

TEST(Obfs4Writer, DataIsCutIntoFullPacketsAndEmptyWritesSendNothing) {
  RecordingWriter recording(Obfs4IATMode::none,
                            std::make_shared<ScriptedState>(Obfs4IATMode::none, std::deque<std::int64_t>{0}));
  // An empty write must return before drawing a length: only one is scripted, and the write of
  // 3000 bytes needs it.
  recording.writer->write({});
  EXPECT_TRUE(recording.writes.empty());
  recording.writer->write(Data(3000, 1));
  const auto payloads = framePayloads(recording.sent());
  ASSERT_GE(payloads.size(), 3u);
  // 1427 + 1427 + 146 = 3000. Only the first three frames are compared, because padding frames
  // with empty payloads may follow.
  EXPECT_EQ(std::vector<std::size_t>(payloads.begin(), payloads.begin() + 3), (std::vector<std::size_t>{1427, 1427, 146}));
}

TEST(Obfs4Writer, EnabledModeWritesPiecesOfAFrameEachFollowedByItsDelay) {
  // 3000 bytes make frames of 1445, 1445 and 164 bytes; target 0 pads the 3054 to 4344.
  RecordingWriter recording(Obfs4IATMode::enabled,
                            std::make_shared<ScriptedState>(Obfs4IATMode::enabled, std::deque<std::int64_t>{0},
                                                            std::deque<std::int64_t>{3, 0, 100}));
  recording.writer->write(Data(3000, 1));
  // The 4344 bytes go out as three pieces of 1448. Delays count units of 100 us, so 3 becomes
  // 300000 ns and 100 becomes 10000000 ns, while 0 skips the sleep altogether. The last piece is
  // followed by its delay as well.
  EXPECT_EQ(recording.order, (std::vector<std::string>{"w1448", "s300000", "w1448", "w1448", "s10000000"}));
}

TEST(Obfs4Writer, ParanoidModeDrawsEachPieceAndAZeroTargetWritesNothing) {
  // 100 bytes make a 121-byte frame; 0 writes nothing, then 500 pads it to one 500-byte piece.
  RecordingWriter recording(Obfs4IATMode::paranoid,
                            std::make_shared<ScriptedState>(Obfs4IATMode::paranoid, std::deque<std::int64_t>{0, 500},
                                                            std::deque<std::int64_t>{5, 7}));
  recording.writer->write(Data(100, 1));
  // A zero draw sends nothing but still takes its delay, 5 units or 500000 ns. The next draw of
  // 500 is longer than the 121 bytes waiting, so one padding frame of 379 bytes fills the gap.
  // Only two lengths are scripted, so the loop must stop once the burst is sent.
  EXPECT_EQ(recording.order, (std::vector<std::string>{"s500000", "w500", "s700000"}));
  EXPECT_EQ(framePayloads(recording.sent()), (std::vector<std::size_t>{100, 0}));
}

TEST(Obfs4Writer, ParanoidModeWithOnlyZeroLengthsStillEnds) {
  // No lengths are scripted, so a single draw would fail the test. With the only-zero flag set,
  // the writer has to leave sampling aside and send full pieces of 1448, or it would draw zeros
  // without end.
  RecordingWriter recording(Obfs4IATMode::paranoid, std::make_shared<ScriptedState>(Obfs4IATMode::paranoid,
                                                                                    std::deque<std::int64_t>{}, std::deque<std::int64_t>{}, true));
  recording.writer->write(Data(3000, 1));
  for (const auto& piece : recording.writes) EXPECT_EQ(piece.size(), 1448u);
  EXPECT_EQ(framePayloads(recording.sent()).size() >= 3, true);
}

// Feeds a reader one chunk for each connection read, then empty data, which means end of stream.
// The distribution state is a real one, so that reseeding can be counted. As the callback holds a
// pointer to this object, it must not be moved.
struct ScriptedReader {
  std::deque<Data> chunks;
  int reads = 0;
  std::shared_ptr<Obfs4DistributionState> state =
      std::make_shared<Obfs4DistributionState>(Obfs4IATMode::enabled, false, DRBGSeed::fromBytes(Data(24, 4)));
  std::unique_ptr<Obfs4Reader> reader;

  explicit ScriptedReader(Data leftOver = {}) {
    reader = std::make_unique<Obfs4Reader>(
        [this](std::int64_t maximum, std::optional<double>) {
          EXPECT_EQ(maximum, 23168);
          ++reads;
          if (chunks.empty()) return Data{};
          Data chunk = chunks.front();
          chunks.pop_front();
          return chunk;
        },
        state, Obfs4TimeoutPolicy{}, Obfs4FrameDecoder(material), leftOver);
  }
};

TEST(Obfs4Reader, SeedPacketsPaddingAndBufferedFrames) {
  Obfs4FrameEncoder encoder(material);
  const auto frame = [&](std::uint8_t type, const Data& payload, std::uint16_t pad = 0) {
    return encoder.encode(Obfs4Packets::make(type, payload, pad));
  };
  // Handshake leftovers first; then seeds of 23, 24 and 25 bytes and padding before data.
  ScriptedReader scripted(frame(1, Data(23, 1)));
  // Frames are sealed in order, so each is made in a statement of its own.
  Data first = frame(1, Data(24, 2));
  first = first + frame(1, Data(25, 3));
  first = first + frame(0, {}, 100);
  Data second = frame(0, Data(100, 7));
  second = second + frame(0, Data{1, 2, 3});
  scripted.chunks.push_back(first);
  scripted.chunks.push_back(second);
  // Neither the leftovers nor the first chunk holds data, so this call has to read twice. Ten
  // bytes are enough for it, and the rest of the first data frame stays decoded for the next call.
  EXPECT_EQ(scripted.reader->read(10), Data(10, 7));
  // Only the 24-byte seed is applied. Those of 23 and 25 bytes are passed over without ending the
  // connection.
  EXPECT_EQ(scripted.state->reseedCount(), 1);
  // The frame that came with the first is decoded without another connection read.
  EXPECT_EQ(scripted.reader->read(32768), (Data(90, 7) + Data{1, 2, 3}));
  EXPECT_EQ(scripted.reads, 2);
  EXPECT_EQ(failureOf([&] { scripted.reader->read(32768); }), "EOF");
}

TEST(Obfs4Reader, MalformedFramesEndTheRead) {
  Obfs4FrameEncoder encoder(material);
  const std::pair<Data, std::string> rows[] = {
      {encoder.encode({}), "obfs4 packet length is invalid: 0"},
  };
  for (const auto& [bytes, message] : rows) {
    ScriptedReader scripted;
    scripted.chunks.push_back(bytes);
    EXPECT_EQ(failureOf([&] { scripted.reader->read(100); }), message);
  }
  // Bytes decoded before a bad frame in the same read are delivered before its failure.
  ScriptedReader late;
  Obfs4FrameEncoder lateEncoder(material);
  Data chunk = lateEncoder.encode(Obfs4Packets::make(0, Data{4, 5}, 0));
  Data broken = lateEncoder.encode(Obfs4Packets::make(0, Data{6}, 0));
  broken.back() ^= 1;
  late.chunks.push_back(chunk + broken);
  EXPECT_EQ(late.reader->read(100), (Data{4, 5}));
  EXPECT_EQ(failureOf([&] { late.reader->read(100); }), "tagMismatch");
  // Both frames came in one connection read. The second call reports the stored failure without
  // reading again.
  EXPECT_EQ(late.reads, 1);

  ScriptedReader corrupted;
  Data bad = Obfs4FrameEncoder(material).encode(Obfs4Packets::make(0, Data{1}, 0));
  bad.back() ^= 1;
  corrupted.chunks.push_back(bad);
  // With no good bytes ahead of the damaged frame, the failure is thrown by the first call.
  EXPECT_EQ(failureOf([&] { corrupted.reader->read(100); }), "tagMismatch");
}

TEST(Obfs4DistributionState, ReseedRebuildsBothDistributionsButOnlyLengthsInModeNone) {
  const auto seed = DRBGSeed::fromBytes(Data(24, 9));
  const Data other(24, 10);
  Obfs4DistributionState none(Obfs4IATMode::none, false, seed);
  EXPECT_EQ(none.sampleDelay(), std::nullopt);
  none.reseed(other);
  // baseSeed keeps the seed from construction; a reseed replaces only what is sampled from.
  EXPECT_EQ(none.baseSeed(), seed.bytes);
  Obfs4DistributionState enabled(Obfs4IATMode::enabled, true, seed);
  for (int i = 0; i < 50; ++i) {
    const auto delay = enabled.sampleDelay();
    ASSERT_TRUE(delay);
    EXPECT_GE(*delay, 0);
    EXPECT_LE(*delay, 100);
    const auto length = enabled.sampleLength();
    EXPECT_GE(length, 0);
    EXPECT_LE(length, 1448);
  }
  // A direct reseed throws on a wrong length, so the reader has to check a seed packet's size
  // before passing it on.
  EXPECT_EQ(failureOf([&] { enabled.reseed(Data(23)); }), "invalid seed length: 23");
}

TEST(Obfs4DistributionState, OnlyZeroLengthFollowsTheSeedItWasBuiltOrReseededFrom) {
  // Its length table holds the single value 0; a seed like that is about one in 145,000.
  const auto zeroOnly = DRBGSeed::fromHex("000000000000000000000000000000007c70000000000000");
  const auto ordinary = DRBGSeed::fromBytes(Data(24, 9));
  // Bias changes the weights but not which values are in the table, so both settings must agree on
  // whether 0 is the only length.
  for (const bool biased : {false, true}) {
    SCOPED_TRACE(biased ? "biased" : "uniform");
    Obfs4DistributionState state(Obfs4IATMode::paranoid, biased, zeroOnly);
    EXPECT_TRUE(state.onlyZeroLength());
    for (int i = 0; i < 20; ++i) EXPECT_EQ(state.sampleLength(), 0);
    state.reseed(ordinary.bytes);
    EXPECT_FALSE(state.onlyZeroLength());
    std::int64_t longest = 0;
    for (int i = 0; i < 200; ++i) longest = std::max(longest, state.sampleLength());
    EXPECT_GT(longest, 0);
    // Going back to the first seed shows that the flag is worked out anew at each reseed, in both
    // directions. If it stayed stale, a paranoid writer could loop on zeros or give up sampling
    // for no reason.
    state.reseed(zeroOnly.bytes);
    EXPECT_TRUE(state.onlyZeroLength());
    EXPECT_FALSE(Obfs4DistributionState(Obfs4IATMode::paranoid, biased, ordinary).onlyZeroLength());
  }
}

}  // namespace
}  // namespace obfuscation
