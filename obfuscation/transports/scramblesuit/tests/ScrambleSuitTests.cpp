/*
 * Checks the ScrambleSuit client against ServerSide, a second implementation of the protocol's
 * other end. The handshake tests feed replies straight to ScrambleSuitClientHandshake at a fixed
 * hour, while the relay tests run a full connect to a loopback peer whose script receives the
 * server state and a ready reply. The writer and reader tests work on byte buffers with no
 * connection. ServerSide::reply derives the session key and both cipher states, so it has to run
 * before packets are built or decoded. The cipher states are running streams: packets must be made
 * and taken apart in wire order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "obfuscation/core/BinaryEncoding.hpp"
#include "obfuscation/core/VpnObfsError.hpp"
#include "obfuscation/crypto/Base32Codec.hpp"
#include "obfuscation/crypto/CryptoPrimitives.hpp"
#include "obfuscation/transports/scramblesuit/ScrambleSuitTransport.hpp"
#include "tests/fixtures/LoopbackPeer.hpp"

namespace obfuscation {
namespace {

using tamberlyn::test::LoopbackPeer;

// 20 bytes "scramblesuit-secret!" in Base32.
constexpr const char* password = "ONRIKJEDKMYSQ96TKN4G389MLFRWH0PB";
// Shared by the client under test and ServerSide, so marks and MACs computed on either side agree.
const Data sharedSecret = Base32Codec::decode(password);

Data text(std::string_view s) { return Data(s.begin(), s.end()); }

// The left operand is taken by value, so a chain of + appends to a copy and leaves the named
// operands unchanged.
Data operator+(Data a, const Data& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Keeps the first 16 of the 32 HMAC bytes. The handshake mark, the handshake MAC and the packet
// tags all use this form.
Data mac16(const Data& key, const Data& data) {
  Data mac = CryptoPrimitives::hmacSHA256(key, data);
  mac.resize(16);
  return mac;
}

double now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// Whole hours since 1970 as decimal text, rounded down: 3599 gives "0" and 7200 gives "2".
std::string hourText(double seconds) { return std::to_string(static_cast<std::int64_t>(seconds) / 3600); }

// The server's side written from the protocol: its reply, its keys and its packets.
struct ServerSide {
  UniformDH::PrivateKey key = UniformDH::PrivateKey::generate();
  Data sessionKey;
  // Both stay empty until reply() fills them; packet() and decode() dereference them without a
  // check.
  std::optional<ScrambleSuitCryptoState> toClient, fromClient;

  // The 144 bytes are split without overlap: client key 0-31 and nonce 32-39, server key 40-71 and
  // nonce 72-79, client MAC key 80-111, server MAC key 112-143. A second call starts both streams
  // afresh.
  Data reply(const Data& clientKey, std::size_t padding, const std::string& hour) {
    const Data shared = UniformDH::sharedSecret(key, UniformDH::PublicKey::fromBytes(clientKey));
    sessionKey = CryptoPrimitives::sha256(shared);
    const Data material = CryptoPrimitives::hkdfExpandSHA256(sessionKey, {}, 144);
    toClient.emplace(material, ScrambleSuitCryptoState::Range{40, 32}, ScrambleSuitCryptoState::Range{72, 8},
                     ScrambleSuitCryptoState::Range{112, 32});
    fromClient.emplace(material, ScrambleSuitCryptoState::Range{0, 32}, ScrambleSuitCryptoState::Range{32, 8},
                       ScrambleSuitCryptoState::Range{80, 32});
    const Data& y = key.publicKey.raw;
    const Data head = y + Data(padding, 0xab) + mac16(sharedSecret, y);
    // The hour goes into the MAC but is not sent, so the client has to supply the same hour to
    // verify it.
    return head + mac16(sharedSecret, head + text(hour));
  }

  // totalOverride changes only the length written in the header, not the bytes sent; 0 means the
  // true total. With "data" and an override of 1428, the header claims 1428 while 4 body bytes
  // follow, under a MAC that still verifies.
  Data packet(std::uint8_t type, const Data& payload, std::size_t padding = 0, std::size_t totalOverride = 0) {
    const std::size_t total = totalOverride ? totalOverride : payload.size() + padding;
    const Data plain = BinaryEncoding::uint16BigEndianBytes(static_cast<std::uint16_t>(total)) +
                       BinaryEncoding::uint16BigEndianBytes(static_cast<std::uint16_t>(payload.size())) + Data{type} +
                       payload + Data(padding, 0);
    // Encryption comes first because the tag covers the ciphertext, including the encrypted
    // header.
    const Data cipher = toClient->stream.update(plain);
    return mac16(toClient->macKey, cipher) + cipher;
  }

  // Reads the client's hello up to its MAC; gives X.
  static Data readHello(TCPClientConnection& connection) {
    // The mark is keyed over X alone, so all 192 bytes are needed before there is anything to
    // search for.
    Data hello = connection.readExactly(192, 5.0);
    const Data mark = mac16(sharedSecret, hello);
    // The search skips X and starts where the padding may begin. The second test wants 32 bytes
    // from the start of the mark, 16 for it and 16 for the MAC; the first guards it, so it runs
    // only when the mark was found. The MAC is awaited but not verified.
    while (std::search(hello.begin() + 192, hello.end(), mark.begin(), mark.end()) == hello.end() ||
           std::search(hello.begin() + 192, hello.end(), mark.begin(), mark.end()) + 32 > hello.end()) {
      hello = hello + connection.read(1532, 5.0);
    }
    return Data(hello.begin(), hello.begin() + 192);
  }

  // Splits the client's packets and gives their payloads and whole lengths.
  std::vector<std::pair<Data, std::size_t>> decode(const Data& wire) {
    std::vector<std::pair<Data, std::size_t>> packets;
    for (std::size_t at = 0; at < wire.size();) {
      // The header is decrypted on its own because the body's length is inside it. Header and body
      // then use up 5 + total keystream bytes, which leaves the stream at the next packet. wire
      // has to end on a packet boundary.
      const Data header = fromClient->stream.update(ByteView(wire).subspan(at + 16, 5));
      const std::size_t total = BinaryEncoding::readUInt16BigEndian(Data(header.begin(), header.begin() + 2));
      const std::size_t payload = BinaryEncoding::readUInt16BigEndian(Data(header.begin() + 2, header.begin() + 4));
      const Data body = fromClient->stream.update(ByteView(wire).subspan(at + 21, total));
      // The tag covers everything after itself: the 5 header bytes and the whole body, padding
      // included.
      EXPECT_EQ(mac16(fromClient->macKey, Data(wire.begin() + at + 16, wire.begin() + at + 21 + total)),
                Data(wire.begin() + at, wire.begin() + at + 16));
      EXPECT_EQ(header[4], 1);
      EXPECT_TRUE(std::all_of(body.begin() + payload, body.end(), [](auto b) { return b == 0; }));
      packets.emplace_back(Data(body.begin(), body.begin() + payload), 21 + total);
      at += 21 + total;
    }
    return packets;
  }
};

// Five-second limits replace the default 60 s handshake and the unset read timeout, so a stalled
// exchange fails soon; the write timeout stays unset.
ScrambleSuitProfile quickProfile() {
  ScrambleSuitProfile profile(password);
  profile.timeoutPolicy.handshakeTimeout = 5;
  profile.timeoutPolicy.readTimeout = 5;
  return profile;
}

// Turns either error type into its text, so that success and failure fit in one table column.
// Other exceptions pass through and fail the test.
std::string errorOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const VpnObfsError& error) {
    return error.description();
  } catch (const ScrambleSuitHandshakeError& error) {
    return error.what();
  }
  return "no error";
}

// Base32 carries 5 bits a character: 32 characters give 160 bits, exactly 20 bytes, while 31 give
// 19 whole bytes and 34 give 21. Surrounding whitespace and surplus "=" are accepted, and "1" is
// not in the alphabet.
TEST(ScrambleSuitProfile, PasswordChecks) {
  struct Row {
    std::string password;
    std::string expected;
  } rows[] = {
      {password, "no error"},
      {std::string("  ") + password + "\n", "no error"},
      {std::string(password) + "====", "no error"},
      {std::string(31, 'A') + "=", "scramblesuit password must decode to 20 bytes"},
      {std::string(34, 'A'), "scramblesuit password must decode to 20 bytes"},
      {"", "VPNOBFS_SCRAMBLESUIT_PASSWORD is required"},
      {std::string(31, 'A') + "1", "invalid base32 character"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.password);
    EXPECT_EQ(errorOf([&] { ScrambleSuitProfile profile(row.password); }), row.expected);
  }
  EXPECT_EQ(ScrambleSuitProfile(password).sharedSecret, text("scramblesuit-secret!"));
  EXPECT_EQ(ScrambleSuitProfile(password).timeoutPolicy.handshakeTimeout, 60);
}

// Members initialise in declaration order, which matters here: the handshake needs clientKey, and
// hello comes from the handshake. Building hello also fixes the hour that replies are checked
// against.
class ScrambleSuitHandshakeTest : public ::testing::Test {
 protected:
  UniformDH::PrivateKey clientKey = UniformDH::PrivateKey::generate();
  ScrambleSuitClientHandshake handshake{sharedSecret, clientKey, 300};
  ServerSide server;
  // The hour is fixed when the hello is built: 3599 s is hour 0 whatever the clock says now.
  Data hello = handshake.generateHandshake(3599);

  // The key is compared with the one from the latest server.reply(), so a completion with a
  // different key shows as "wrong key". UniformDH errors are not caught here.
  std::string outcome(const Data& reply) {
    try {
      const auto completion = handshake.completeHandshake(reply);
      return completion.sessionKey == server.sessionKey ? "done " + std::to_string(completion.consumed) : "wrong key";
    } catch (const ScrambleSuitHandshakeError& error) {
      return error.what();
    }
  }
};

TEST_F(ScrambleSuitHandshakeTest, HelloLayout) {
  // With 300 bytes of padding the mark starts at 192 + 300 = 492, the MAC at 508, and the hello
  // ends at 524.
  ASSERT_EQ(hello.size(), 192u + 300 + 32);
  const Data x(hello.begin(), hello.begin() + 192);
  EXPECT_EQ(x, clientKey.publicKey.raw);
  EXPECT_EQ(Data(hello.begin() + 492, hello.begin() + 508), mac16(sharedSecret, x));
  EXPECT_EQ(Data(hello.begin() + 508, hello.end()), mac16(sharedSecret, Data(hello.begin(), hello.begin() + 508) + text("0")));
}

TEST_F(ScrambleSuitHandshakeTest, ReplyByteByByteCompletesWithItsLastMACByte) {
  // The ten extra bytes play the part of packets that arrive glued to the reply; they must not
  // count as consumed.
  const Data reply = server.reply(clientKey.publicKey.raw, 40, "0") + Data(10, 0x55);
  // Each call gets the whole prefix again, since completeHandshake takes every reply byte so far.
  // The reply is 264 bytes long, so even 263 must still ask for more.
  for (std::size_t n = 0; n < 192 + 40 + 32; ++n) {
    ASSERT_EQ(outcome(Data(reply.begin(), reply.begin() + n)), "markNotFoundYet") << n;
  }
  EXPECT_EQ(outcome(reply), "done " + std::to_string(192 + 40 + 32));
}

// With 1308 bytes of padding the mark ends at 192 + 1308 + 16 = 1516 and the MAC at 1532, the
// longest reply allowed. One more padding byte puts the mark's end at 1517; that reply is refused
// once 1532 bytes are in, but not at 1531. The two hour rows show that the reply is checked
// against the hour of the hello, not the clock.
TEST_F(ScrambleSuitHandshakeTest, ReplyLimits) {
  struct Row {
    const char* name;
    std::size_t padding;
    std::string hour;
    std::size_t deliver;  // bytes handed over; 0 for the whole reply
    std::string expected;
  } rows[] = {
      {"largest padding", 1308, "0", 0, "done 1532"},
      {"mark ends past 1516", 1309, "0", 1532, "invalidHandshake"},
      {"mark ends past 1516, one byte short of the limit", 1309, "0", 1531, "markNotFoundYet"},
      {"MAC over the next hour", 10, "1", 0, "invalidHandshake"},
      {"MAC over the current clock's hour", 10, hourText(now()), 0, "invalidHandshake"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScrambleSuitClientHandshake fresh(sharedSecret, clientKey, 0);
    fresh.generateHandshake(3599);
    // A new handshake for each row, so nothing remembered from an earlier reply, such as the
    // server's key or mark, carries over.
    handshake = std::move(fresh);
    Data reply = server.reply(clientKey.publicKey.raw, row.padding, row.hour) + Data(100, 0);
    // Cuts to the requested size: 1532 of a 1533-byte reply leaves out its last MAC byte, while 0
    // keeps the reply and drops the zeros added after it.
    reply.resize(row.deliver ? row.deliver : 192 + row.padding + 32);
    EXPECT_EQ(outcome(reply), row.expected);
  }
  EXPECT_EQ(outcome(Data(1532, 0x11)), "invalidHandshake");
}

TEST_F(ScrambleSuitHandshakeTest, ServerKeyOutsideTheGroup) {
  // 224 bytes is the shortest possible reply, 192 + 16 + 16. The refusal is a UniformDH error,
  // which outcome() would let through, so errorOf is used.
  EXPECT_EQ(errorOf([&] { handshake.completeHandshake(Data(224, 0)); }), "uniformdh: invalid public key value");
}

// Runs the connect and the script's packets: the script gets the reply to send itself, so that
// it can glue packets to it.
LoopbackPeer serve(std::function<void(TCPClientConnection&, ServerSide&, const Data& reply)> script) {
  // script is copied into the peer, but what it captures by reference still has to outlive the
  // connection.
  return LoopbackPeer([script](TCPClientConnection& connection) {
    ServerSide server;
    const Data x = ServerSide::readHello(connection);
    // The client took its hour from the clock in connect, so the reply uses the clock as well,
    // unlike the fixture's fixed hour 0.
    const Data reply = server.reply(x, 20, hourText(now()));
    script(connection, server, reply);
  });
}

// The seeds of 31 and 33 bytes surround the one valid length of 32. The skipped packets must
// neither end the session nor show up as empty reads, so the read after "first" goes on to
// "second".
TEST(ScrambleSuitRelay, PacketsTheReaderSkipsAndKeeps) {
  std::promise<void> done;
  auto peer = serve([&](TCPClientConnection& connection, ServerSide& server, const Data& reply) {
    // The first packet rides with the reply; tickets, odd seeds and empty payloads give nothing.
    connection.write(reply + server.packet(1, text("first")), 5.0);
    // Operands of + are evaluated in no fixed order, and each packet advances the keystream.
    Data burst = server.packet(2, Data(100, 7));
    for (const Data& seed : {Data(31, 1), Data(33, 2)}) burst = burst + server.packet(4, seed);
    burst = burst + server.packet(1, {}, 30);
    burst = burst + server.packet(4, Data(32, 3));
    burst = burst + server.packet(1, {}, 0);
    burst = burst + server.packet(1, text("second"), 9);
    connection.write(burst, 5.0);
    burst = server.packet(1, text("third"));
    burst = burst + server.packet(3, text("x"));
    connection.write(burst, 5.0);
    // Keeps the connection open until the client has read everything, so that the last error comes
    // from the bad packet and not from a close. The time limit lets the script finish even if the
    // test stops early.
    done.get_future().wait_for(std::chrono::seconds(5));
  });
  auto channel = ScrambleSuitTransportClient(quickProfile()).connect(peer.endpoint());
  EXPECT_EQ(channel->read(100), text("first"));
  // A read shorter than the payload leaves the rest buffered: "ond" comes from the next read,
  // ahead of "third".
  EXPECT_EQ(channel->read(3), text("sec"));
  EXPECT_EQ(channel->read(100), text("ond"));
  EXPECT_EQ(channel->read(100), text("third"));
  // The type 3 packet was sent in the same write as "third" and has a valid MAC. Its error
  // surfaces only after the good payload was delivered.
  EXPECT_EQ(errorOf([&] { channel->read(100); }), "scramblesuit packet type is invalid");
  done.set_value();
  channel->close();
}

// The length rows carry valid MACs, so the header check alone can refuse them: 1428 is one over
// the limit, and 3 is less than the 4 payload bytes. The last row sends 24 bytes of a 25-byte
// packet.
TEST(ScrambleSuitRelay, BadPacketsEndTheSession) {
  struct Row {
    const char* name;
    std::function<Data(ServerSide&)> packets;
    std::string expected;
  } rows[] = {
      {"MAC of a plausible packet flipped",
       [](ServerSide& s) {
         Data p = s.packet(1, text("data"));
         // Index 3 lies in the 16-byte tag, so the header and body arrive intact.
         p[3] ^= 1;
         return p;
       },
       "scramblesuit packet MAC is invalid"},
      {"body byte flipped",
       [](ServerSide& s) {
         Data p = s.packet(1, text("data"));
         // The last byte belongs to the encrypted body; the header still decrypts to plausible
         // lengths, which leaves the mismatch to the MAC.
         p.back() ^= 1;
         return p;
       },
       "scramblesuit packet MAC is invalid"},
      {"total length over 1427", [](ServerSide& s) { return s.packet(1, text("data"), 0, 1428); },
       "scramblesuit packet header is invalid"},
      {"payload longer than the total", [](ServerSide& s) { return s.packet(1, text("data"), 0, 3); },
       "scramblesuit packet header is invalid"},
      {"stream ends inside a packet", [](ServerSide& s) { Data p = s.packet(1, text("data")); p.pop_back(); return p; },
       "EOF"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto peer = serve([&](TCPClientConnection& connection, ServerSide& server, const Data& reply) {
      connection.write(reply + row.packets(server), 5.0);
    });
    auto channel = ScrambleSuitTransportClient(quickProfile()).connect(peer.endpoint());
    EXPECT_EQ(errorOf([&] { channel->read(100); }), row.expected);
    channel->close();
  }
}

TEST(ScrambleSuitRelay, HandshakeFailures) {
  struct Row {
    const char* name;
    std::function<void(TCPClientConnection&, ServerSide&, const Data&)> script;
    std::string expected;
  } rows[] = {
      {"server closes before its MAC",
       [](TCPClientConnection& c, ServerSide&, const Data& reply) { c.write(Data(reply.begin(), reply.end() - 1), 5.0); },
       "EOF during scramblesuit handshake"},
      {"no mark in 1532 bytes",
       [](TCPClientConnection& c, ServerSide& s, const Data&) {
         // 192 + 1400 = 1592 bytes, more than the 1532 within which a reply has to complete.
         c.write(s.key.publicKey.raw + Data(1400, 0), 5.0);
         // Waits on the client instead of returning, so the connection is not closed while the
         // client is still judging the bytes.
         c.read(1, 5.0);
       },
       "invalidHandshake"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> lines;
    std::mutex linesLock;
    TransportLog log{[&](corvantis::LogLevel, const std::string& line) {
      std::lock_guard lock(linesLock);
      lines.push_back(line);
    }};
    auto peer = serve(row.script);
    const std::string error = errorOf([&] { ScrambleSuitTransportClient(quickProfile()).connect(peer.endpoint(), log); });
    EXPECT_EQ(error, row.expected);
    // A failed handshake adds no log line of its own: the only one is from the TCP connect, and
    // the failure travels in the exception.
    ASSERT_EQ(lines.size(), 1u);
    // rfind from position 0 is a prefix test; the port after the colon differs from run to run.
    EXPECT_EQ(lines[0].rfind("scramblesuit TCP connected to 127.0.0.1:", 0), 0u);
  }
}

// Every message the client can produce for a known password: none shows it, raw or decoded.
TEST(ScrambleSuitRelay, PasswordStaysOutOfLogsAndErrors) {
  std::vector<std::string> texts;
  std::mutex lock;
  TransportLog log{[&](corvantis::LogLevel, const std::string& line) {
    std::lock_guard guard(lock);
    texts.push_back(line);
  }};
  {
    auto peer = serve([](TCPClientConnection& c, ServerSide& s, const Data& reply) {
      Data burst = reply + s.packet(1, text("ok"));
      // A total of 2000 is over 1427, so the second read fails in the header check after "ok" was
      // delivered.
      burst = burst + s.packet(1, text("bad"), 0, 2000);
      c.write(burst, 5.0);
    });
    auto channel = ScrambleSuitTransportClient(quickProfile()).connect(peer.endpoint(), log);
    channel->read(100);
    texts.push_back(errorOf([&] { channel->read(100); }));
    channel->close();
  }
  {
    auto peer = serve([](TCPClientConnection& c, ServerSide& s, const Data&) { c.write(s.key.publicKey.raw + Data(1400, 0), 5.0); });
    texts.push_back(errorOf([&] { ScrambleSuitTransportClient(quickProfile()).connect(peer.endpoint(), log); }));
  }
  // One input for each profile error: empty, too short (four characters give 2 bytes) and a
  // character outside the alphabet.
  for (const char* bad : {"", "AAAA", "AAAA!"}) texts.push_back(errorOf([&] { ScrambleSuitProfile profile(bad); }));
  // Keeps the loop below from passing on too little text: the read error, the handshake error and
  // three profile errors make five, so at least one log line has to be present.
  ASSERT_GE(texts.size(), 6u);
  for (const auto& line : texts) {
    // The three searches cover the Base32 form, the decoded text and its hex form.
    EXPECT_EQ(line.find(password), std::string::npos) << line;
    EXPECT_EQ(line.find("scramblesuit-secret!"), std::string::npos) << line;
    EXPECT_EQ(line.find(BinaryEncoding::hexString(sharedSecret)), std::string::npos) << line;
  }
}

// Writes as the server sees them: payload packets of at most 1427 bytes, then padding packets.
TEST(ScrambleSuitRelay, WrittenBurstsAsRecorded) {
  std::promise<std::vector<Data>> received;
  auto peer = serve([&](TCPClientConnection& connection, ServerSide& server, const Data& reply) {
    connection.write(reply, 5.0);
    std::vector<Data> payloads;
    Data wire;
    std::vector<std::pair<Data, std::size_t>> packets;
    while (true) {
      Data bytes;
      try {
        // The client closes only after the result has been received, so a quiet second, not a
        // close, ends this loop.
        bytes = connection.read(65536, 1.0);
      } catch (const VpnObfsError&) {
        break;
      }
      if (bytes.empty()) break;
      wire = wire + bytes;
    }
    // Decoded in one pass after collecting, because reads may split packets anywhere. Payloads
    // land on even indexes and packet lengths, as decimal text, on the odd ones.
    for (auto& [payload, length] : server.decode(wire)) {
      payloads.push_back(payload);
      payloads.push_back(text(std::to_string(length)));
    }
    received.set_value(payloads);
  });
  auto channel = ScrambleSuitTransportClient(quickProfile()).connect(peer.endpoint());
  // Must send nothing: even a lone padding packet would take the place of the first full packet at
  // seen[0].
  channel->write({});
  channel->write(Data(1427, 'a'));
  channel->write(Data(1428, 'b'));
  const auto seen = received.get_future().get();
  channel->close();
  // Pairs of payload and packet length: 1427 bytes are one full packet, 1428 two, each burst then
  // padding packets only, the last at least 21 bytes.
  ASSERT_GE(seen.size(), 10u);
  // The first burst gives at least two packets and the second at least three, two entries each,
  // hence the minimum of 10.
  EXPECT_EQ(seen[0], Data(1427, 'a'));
  EXPECT_EQ(seen[1], text("1448"));
  // The number of padding packets depends on a random sample, so the start of the second burst is
  // found by skipping empty payloads.
  std::size_t at = 2;
  while (at < seen.size() && seen[at].empty()) at += 2;
  ASSERT_LT(at + 3, seen.size());
  EXPECT_GT(at, 2u);
  EXPECT_EQ(seen[at], Data(1427, 'b'));
  EXPECT_EQ(seen[at + 1], text("1448"));
  // 1428 is 1427 + 1: the leftover byte travels alone in a packet of 21 + 1 = 22 bytes.
  EXPECT_EQ(seen[at + 2], Data(1, 'b'));
  EXPECT_EQ(seen[at + 3], text("22"));
  EXPECT_GT(seen.size(), at + 4);
  for (std::size_t i = at + 4; i < seen.size(); i += 2) EXPECT_TRUE(seen[i].empty());
}

// The padding arithmetic, with the burst's length and the sample chosen.
TEST(ScrambleSuitWriter, PaddingTable) {
  // In the row notes, r is the burst modulo 1448 and p is the sample minus r, with 1448 added when
  // that is negative. For {100, 50}, 50 - 100 + 1448 = 1398, which is one packet.
  struct Row {
    std::size_t burst;
    std::int64_t sample;
    std::vector<std::size_t> packets;
  } rows[] = {
      {1448, 1448, {1448}},        // a multiple of 1448 and a full sample: one full packet
      {0, 21, {21}},               // the smallest packet: empty payload, no padding bytes
      {1448 * 2, 21, {21}},
      {100, 121, {21}},            // p = 21 exactly
      {100, 110, {700, 10 + 1448 - 721}},  // p = 10: too short, 1458 bytes become two packets
      {100, 101, {700, 1 + 1448 - 721}},   // p = 1
      {100, 100, {1448}},          // p = 0
      {100, 50, {1398}},           // the sample below the remainder wraps
      {1469, 40, {700, 746}},      // r = 21, p = 19: 1467 bytes as two packets
  };
  const Data material = CryptoPrimitives::hkdfExpandSHA256(Data(32, 9), {}, 144);
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.burst) + " " + std::to_string(row.sample));
    ScrambleSuitWriter writer(nullptr, nullptr, ScrambleSuitCryptoState(material, {0, 32}, {32, 8}, {80, 32}), {});
    // Same keys and same starting position as the writer. The zeros that fill the burst were never
    // encrypted, so decoding starts at row.burst with an unused keystream.
    ScrambleSuitCryptoState mirror(material, {0, 32}, {32, 8}, {80, 32});
    Data output(row.burst, 0);
    writer.appendPadding(output, row.sample);
    std::vector<std::size_t> lengths;
    for (std::size_t at = row.burst; at < output.size();) {
      const Data header = mirror.stream.update(ByteView(output).subspan(at + 16, 5));
      const std::size_t total = BinaryEncoding::readUInt16BigEndian(Data(header.begin(), header.begin() + 2));
      EXPECT_EQ(header[3], 0);  // empty payload
      // The result is dropped, but the call moves the keystream past the body; without it the next
      // header would decrypt to noise.
      mirror.stream.update(ByteView(output).subspan(at + 21, total));
      lengths.push_back(21 + total);
      at += 21 + total;
    }
    EXPECT_EQ(lengths, row.packets);
  }
  ScrambleSuitWriter writer(nullptr, nullptr, ScrambleSuitCryptoState(material, {0, 32}, {32, 8}, {80, 32}), {});
  // The limit applies to payload and padding together: 1000 + 428 is one over 1427, while 1000 +
  // 427 fills a packet of exactly 1448 bytes.
  EXPECT_EQ(errorOf([&] { writer.writePacket(1, Data(1000, 0), 428); }), "scramblesuit packet payload is too large");
  EXPECT_EQ(writer.writePacket(1, Data(1000, 0), 427).size(), 1448u);
}

TEST(ScrambleSuitReader, SeedPacketsReseedOnlyAt32Bytes) {
  const Data material = CryptoPrimitives::hkdfExpandSHA256(Data(32, 9), {}, 144);
  // One length below, one on and one above the required 32. A wrong length must leave the tables
  // as they were and still let the stream go on.
  for (std::size_t length : {31u, 32u, 33u}) {
    SCOPED_TRACE(length);
    auto distribution = std::make_shared<ScrambleSuitDistributionState>(DRBGSeed::fromBytes(Data(24, 1)));
    const auto before = distribution->tables();
    ScrambleSuitReader reader(nullptr, distribution, ScrambleSuitCryptoState(material, {40, 32}, {72, 8}, {112, 32}), {});
    // The server's direction, by hand: the writer only makes payload packets.
    ScrambleSuitCryptoState state(material, {40, 32}, {72, 8}, {112, 32});
    const Data seed(length, 0x5a);
    const Data plain = BinaryEncoding::uint16BigEndianBytes(static_cast<std::uint16_t>(length)) +
                       BinaryEncoding::uint16BigEndianBytes(static_cast<std::uint16_t>(length)) + Data{4} + seed;
    Data cipher = state.stream.update(plain);
    Data wire = mac16(state.macKey, cipher) + cipher;
    const Data data = BinaryEncoding::uint16BigEndianBytes(2) + BinaryEncoding::uint16BigEndianBytes(2) + Data{1} + text("ok");
    // Encrypted after the seed packet on the same stream, matching the order in which the reader
    // decrypts.
    cipher = state.stream.update(data);
    wire = wire + mac16(state.macKey, cipher) + cipher;
    reader.appendReceived(wire);
    // Getting "ok" proves that the reader has already passed the seed packet, so the tables can be
    // compared now.
    EXPECT_EQ(reader.read(10), text("ok"));
    EXPECT_EQ(distribution->tables() == before, length != 32);
    if (length == 32) {
      // A reseeded distribution must equal one built from that seed, with nothing left over from
      // the first seed.
      ScrambleSuitDistributionState expected(DRBGSeed::fromBytes(seed));
      EXPECT_EQ(distribution->tables(), expected.tables());
    }
    // With no connection behind it, the reader reports the end of the stream once its buffered
    // bytes are used up.
    EXPECT_EQ(errorOf([&] { reader.read(10); }), "EOF");
  }
}

}  // namespace
}  // namespace obfuscation
