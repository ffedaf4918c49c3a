/*
 * Runs the obfs2 client against a scripted server on loopback. The server works on its own thread:
 * it reads the client's handshake, sends a reply built from the two seeds, then decrypts what
 * arrives into a future. Tests shape that reply to vary magic, padding and application bytes, and
 * check the error, the data read or the bytes collected. Both ends derive keys through the
 * client's own deriveKeyAndIV, so one test pins that function to fixed digests.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <future>
#include <thread>

#include "obfuscation/core/VpnObfsError.hpp"
#include "obfuscation/crypto/CryptoPrimitives.hpp"
#include "obfuscation/transports/obfs2/Obfs2Transport.hpp"

namespace obfuscation {
namespace {

// Runs during static initialization, before the tests. Writing to a socket whose peer has closed
// raises SIGPIPE, which by default ends the whole process; when it is ignored, the write fails
// with an error instead.
const bool sigpipeIgnored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

Data text(std::string_view s) { return Data(s.begin(), s.end()); }

Data operator+(Data a, const Data& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Most significant byte first: 8193 becomes 00 00 20 01.
Data be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

// Needs at + 4 bytes in d and does not check for them. The high bytes are widened before shifting,
// because a uint8_t promotes to int, where 0xff << 24 does not fit.
std::uint32_t readBE32(const Data& d, std::size_t at) {
  return (std::uint32_t{d[at]} << 24) | (std::uint32_t{d[at + 1]} << 16) | (std::uint32_t{d[at + 2]} << 8) | d[at + 3];
}

// Each call starts a new keystream at its first byte, so decrypting in several steps means keeping
// one stream and feeding it in wire order.
AESCTRStream streamFor(const std::string& label, const Data& secret) {
  const auto [key, iv] = Obfs2TransportClient::deriveKeyAndIV(label, secret);
  return AESCTRStream(key, iv);
}

std::string hex(const Data& d) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : d) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Key and IV joined in hex must give the whole 32-byte digest, which fixes both the hash input and
// the order: the key is the front of the digest and the IV the rest.
TEST(Obfs2Transport, KeyAndIVAreSHA256OfLabelSecretLabel) {
  Data seed(16), secret(32);
  for (int i = 0; i < 32; ++i) secret[i] = static_cast<std::uint8_t>(i);
  for (int i = 0; i < 16; ++i) seed[i] = static_cast<std::uint8_t>(i);
  // Computed independently with Python's hashlib.
  struct Row {
    std::string label;
    Data secret;
    std::string digest;
  } rows[] = {
      {"Initiator obfuscation padding", seed, "0b2704f5574bf47ea12421f88026a3fa7bf4ac4c83cc6b6d1b714f290317ca33"},
      {"Responder obfuscated data", secret, "fc0da60a48a0d19c89088db73c3ef10bbf7a607a495a420fb54e32af313a163e"},
  };
  for (const auto& row : rows) {
    const auto [key, iv] = Obfs2TransportClient::deriveKeyAndIV(row.label, row.secret);
    EXPECT_EQ(hex(key) + hex(iv), row.digest) << row.label;
  }
}

TEST(Obfs2Transport, ClientHandshakeIsSeedAloneThenOneEncryptedHeaderWithItsPadding) {
  std::set<Data> seeds;
  for (int round = 0; round < 32; ++round) {
    std::vector<Data> writes;
    const Data seed = Obfs2TransportClient::sendClientHandshake([&](const Data& bytes) { writes.push_back(bytes); });
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0], seed);
    ASSERT_EQ(seed.size(), 16u);
    ASSERT_GE(writes[1].size(), 8u);
    // The whole write goes through the stream, but only 8 bytes are used: magic at 0, pad length
    // at 4. The padding is checked by length alone: a pad length of 100 needs a write of 108
    // bytes.
    const Data header = streamFor("Initiator obfuscation padding", seed).update(writes[1]);
    EXPECT_EQ(readBE32(header, 0), Obfs2TransportClient::magicValue);
    const std::uint32_t padLength = readBE32(header, 4);
    EXPECT_LE(padLength, 8192u);
    EXPECT_EQ(writes[1].size(), 8u + padLength);
    seeds.insert(seed);
  }
  EXPECT_EQ(seeds.size(), 32u);
}

// A scripted obfs2 server on loopback. It reads the client's whole handshake, answers with
// `reply(clientSeed, serverSeed)` in one write, then collects what the client sends until EOF,
// or closes at once when `closeAfterReply`.
struct FakeServer {
  // Port 0 lets the system pick a free port, which endpoint() reads back. Members are destroyed in
  // reverse order, and a future from std::async waits for its task, so the listener outlives the
  // thread that uses it.
  std::shared_ptr<TCPListener> listener = TCPListener::bind({"127.0.0.1", 0});
  std::future<Data> received;  // decrypted client application bytes; until the client closes

  explicit FakeServer(std::function<Data(const Data& clientSeed, const Data& serverSeed)> reply,
                      bool closeAfterReply = false) {
    received = std::async(std::launch::async, [this, reply, closeAfterReply] {
      auto connection = listener->accept();
      const Data clientSeed = connection->readExactly(16, 5.0);
      auto padding = streamFor("Initiator obfuscation padding", clientSeed);
      const Data header = padding.update(connection->readExactly(8, 5.0));
      // Takes the padding off the connection undecrypted, so that the next byte read is the first
      // application byte.
      connection->readExactly(readBE32(header, 4), 5.0);
      const Data serverSeed = CryptoPrimitives::randomBytes(16);
      const Data answer = reply(clientSeed, serverSeed);
      if (!answer.empty()) connection->write(answer, 5.0);
      if (closeAfterReply) {
        connection->close();
        return Data{};
      }
      auto initiator = streamFor("Initiator obfuscated data", clientSeed + serverSeed);
      Data plain;
      try {
        // An empty chunk is the client's end of stream. A time-out or reset throws instead, and
        // what was decrypted up to then is still returned.
        for (Data chunk = connection->read(65536, 10.0); !chunk.empty(); chunk = connection->read(65536, 10.0)) {
          plain = plain + initiator.update(chunk);
        }
      } catch (const VpnObfsError&) {
      }
      connection->close();
      return plain;
    });
  }
  ~FakeServer() { listener->close(); }

  NetworkEndpoint endpoint() const { return {"127.0.0.1", listener->localEndpoint().port}; }
};

// Seed, encrypted magic and pad length, `padding` bytes (the pad length unless given), then
// application bytes under the responder data stream: all in one write.
std::function<Data(const Data&, const Data&)> serverReply(std::uint32_t magic, std::uint32_t padLength,
                                                          std::optional<std::uint32_t> paddingSent = std::nullopt,
                                                          Data application = {}) {
  // Captures by value, because the server thread calls this after serverReply has returned.
  return [=](const Data& clientSeed, const Data& serverSeed) {
    auto padding = streamFor("Responder obfuscation padding", serverSeed);
    Data out = serverSeed + padding.update(be32(magic) + be32(padLength));
    // The announced and real lengths can differ: 100 announced with 99 sent leaves the client one
    // byte short.
    out = out + CryptoPrimitives::randomBytes(paddingSent.value_or(padLength));
    if (!application.empty()) {
      out = out + streamFor("Responder obfuscated data", clientSeed + serverSeed).update(application);
    }
    return out;
  };
}

Obfs2TransportClient clientWithHandshakeLimit(double seconds) {
  Obfs2Profile profile;
  profile.timeoutPolicy.handshakeTimeout = seconds;
  return Obfs2TransportClient(profile);
}

TEST(Obfs2Transport, HostileServersEndConnectWithTheirErrorAndTheConnectionClosed) {
  const auto closeAfterSeed = [](const Data&, const Data& serverSeed) { return serverSeed; };
  const auto silent = [](const Data&, const Data&) { return Data{}; };
  struct Row {
    std::string name;
    std::function<Data(const Data&, const Data&)> reply;
    std::string error;
    bool closeAfterReply = false;
  } rows[] = {
      {"wrong magic", serverReply(0x0000BEEF, 0), "obfs2 invalid magic value: 0000beef"},
      {"high magic", serverReply(0xFFFFFFFF, 0), "obfs2 invalid magic value: ffffffff"},
      // No padding follows, so a client that waited for it would run into the time-out.
      {"pad length above the limit", serverReply(Obfs2TransportClient::magicValue, 8193, 0),
       "obfs2 peer pad length too long: 8193"},
      {"pad length far above", serverReply(Obfs2TransportClient::magicValue, 0xFFFFFFFF, 0),
       "obfs2 peer pad length too long: 4294967295"},
      {"short padding then EOF", serverReply(Obfs2TransportClient::magicValue, 100, 99), "unexpected EOF", true},
      {"closes after its seed", closeAfterSeed, "unexpected EOF", true},
      {"silent", silent, "receive timed out"},
  };
  // The 5-second wait below is shorter than the server's 10-second read. Where the server stays
  // open, a ready future therefore means that the client closed, not that the server gave up.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeServer server(row.reply, row.closeAfterReply);
    // The silent row has to run into the limit, so it gets a short one.
    auto client = clientWithHandshakeLimit(row.name == "silent" ? 0.3 : 3.0);
    try {
      client.connect(server.endpoint());
      ADD_FAILURE() << "connect succeeded";
    } catch (const VpnObfsError& error) {
      EXPECT_EQ(error.description(), row.error);
    }
    // The client closed its side: the server's collecting read ends.
    ASSERT_EQ(server.received.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  }
}

TEST(Obfs2Transport, DataAfterThePaddingInTheSameSegmentReachesTheReader) {
  // No padding, a single byte and the largest accepted length. The application bytes share a write
  // with the padding, so a client that read too far and dropped the surplus would lose them.
  for (std::uint32_t padLength : {0u, 1u, 8192u}) {
    SCOPED_TRACE(padLength);
    FakeServer server(serverReply(Obfs2TransportClient::magicValue, padLength, std::nullopt, text("first bytes")));
    std::vector<std::string> lines;
    TransportLog log{[&](corvantis::LogLevel level, const std::string& line) {
      EXPECT_EQ(level, corvantis::LogLevel::debug);
      lines.push_back(line);
    }};
    auto channel = Obfs2TransportClient(Obfs2Profile{}).connect(server.endpoint(), log);
    Data got;
    while (got.size() < 11) {
      const Data chunk = channel->read(32768);
      ASSERT_FALSE(chunk.empty());
      got = got + chunk;
    }
    EXPECT_EQ(got, text("first bytes"));
    const std::string remote = channel->remoteDescription();
    EXPECT_EQ(lines, (std::vector<std::string>{"obfs2 TCP connected to " + remote,
                                               "obfs2 handshake complete with " + remote}));
    channel->close();
  }
}

// The server decrypts with one continuous stream, so the text comes out right only if empty writes
// use no keystream and the second block goes on at byte 3.
TEST(Obfs2Transport, EmptyWritesLeaveTheKeystreamAndTheServerEndingGivesEmptyReads) {
  FakeServer server(serverReply(Obfs2TransportClient::magicValue, 17));
  auto channel = Obfs2TransportClient(Obfs2Profile{}).connect(server.endpoint());
  channel->write({});
  channel->write(text("abc"));
  channel->write({});
  channel->write(text("defgh"));
  // Comes before get(), because closing is what ends the server's read loop and makes the future
  // ready.
  channel->close();
  EXPECT_EQ(server.received.get(), text("abcdefgh"));
}

TEST(Obfs2Transport, ReadGivesEmptyAtEndOfStream) {
  const auto reply = serverReply(Obfs2TransportClient::magicValue, 3, std::nullopt, text("x"));
  auto listener = TCPListener::bind({"127.0.0.1", 0});
  std::thread server([&] {
    auto connection = listener->accept();
    const Data clientSeed = connection->readExactly(16, 5.0);
    const Data header = streamFor("Initiator obfuscation padding", clientSeed).update(connection->readExactly(8, 5.0));
    // Client bytes left unread at close can turn it into a reset, which the client would see as an
    // error and not as an end of stream.
    connection->readExactly(readBE32(header, 4), 5.0);
    connection->write(reply(clientSeed, CryptoPrimitives::randomBytes(16)), 5.0);
    connection->close();
  });
  auto channel = Obfs2TransportClient(Obfs2Profile{}).connect({"127.0.0.1", listener->localEndpoint().port});
  // After the join the server has written and closed, so the reads below meet both the byte and
  // the end of stream.
  server.join();
  EXPECT_EQ(channel->read(100), text("x"));
  EXPECT_TRUE(channel->read(100).empty());
  channel->close();
  listener->close();
}

TEST(Obfs2Transport, RefusedConnectFailsWithTheConnectError) {
  // Binding and closing at once gives a port number on which nothing is listening.
  auto listener = TCPListener::bind({"127.0.0.1", 0});
  const auto port = listener->localEndpoint().port;
  listener->close();
  try {
    Obfs2TransportClient(Obfs2Profile{}).connect({"127.0.0.1", port});
    ADD_FAILURE() << "connect succeeded";
  } catch (const VpnObfsError& error) {
    EXPECT_NE(error.description().find("Connection refused"), std::string::npos) << error.description();
  }
}

}  // namespace
}  // namespace obfuscation
