#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "obfuscation/core/VpnObfsError.hpp"
#include "obfuscation/crypto/CryptoPrimitives.hpp"
#include "obfuscation/transports/obfs3/Obfs3Transport.hpp"
#include "tests/fixtures/LoopbackPeer.hpp"

namespace obfuscation {
namespace {

using tamberlyn::test::LoopbackPeer;

Data text(std::string_view s) { return Data(s.begin(), s.end()); }

Data operator+(Data a, const Data& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The server side of the exchange, written from the protocol: its key, both magics and both
// data streams once the client's key is known.
struct ServerSide {
  UniformDH::PrivateKey key = UniformDH::PrivateKey::generate();
  std::optional<AESCTRStream> toClient, fromClient;
  Data responderMagic, initiatorMagic;

  void agree(const Data& clientKey) {
    const Data shared = UniformDH::sharedSecret(key, UniformDH::PublicKey::fromBytes(clientKey));
    const auto mac = [&](std::string_view label) { return CryptoPrimitives::hmacSHA256(shared, text(label)); };
    const Data responder = mac("Responder obfuscated data");
    const Data initiator = mac("Initiator obfuscated data");
    toClient.emplace(ByteView(responder).first(16), ByteView(responder).subspan(16));
    fromClient.emplace(ByteView(initiator).first(16), ByteView(initiator).subspan(16));
    responderMagic = mac("Responder magic");
    initiatorMagic = mac("Initiator magic");
  }

  // Reads the client's key and agrees; the client's padding is left on the connection.
  void handshake(TCPClientConnection& connection) { agree(connection.readExactly(192, 5.0)); }

  // Reads until the client's magic, then decrypts count data bytes.
  Data readClientData(TCPClientConnection& connection, std::size_t count, Data pending = {}) {
    while (std::search(pending.begin(), pending.end(), initiatorMagic.begin(), initiatorMagic.end()) == pending.end()) {
      const Data bytes = connection.read(65536, 5.0);
      if (bytes.empty()) throw VpnObfsError::io("client closed");
      pending = pending + bytes;
    }
    auto at = std::search(pending.begin(), pending.end(), initiatorMagic.begin(), initiatorMagic.end()) + 32;
    Data data(at, pending.end());
    while (data.size() < count) data = data + connection.read(65536, 5.0);
    return fromClient->update(data);
  }
};

// Takes what the client has sent so far, so that closing afterwards is a clean end of stream and
// not a reset.
void drain(TCPClientConnection& connection) {
  try {
    while (!connection.read(65536, 0.2).empty()) {
    }
  } catch (const VpnObfsError&) {
  }
}

Obfs3Profile quickProfile() {
  Obfs3Profile profile;
  profile.timeoutPolicy.handshakeTimeout = 5;
  profile.timeoutPolicy.readTimeout = 5;
  return profile;
}

std::string errorOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const VpnObfsError& error) {
    return error.description();
  }
  return "no error";
}

// Server replies shaped by a table: padding before the magic, how the reply is cut into
// segments, and what follows the magic. Padding of 8195 bytes is in the buffered search's test
// below: over the network, which of the two errors it gives depends on how the reads fall.
TEST(Obfs3Transport, ResponderMagicSearchBounds) {
  struct Row {
    const char* name;
    std::size_t padding;
    bool sendMagic;
    std::size_t splitAt;  // 0: one segment; otherwise the first segment's length after the key
    bool closeAfter;
    std::string expected;  // the first read's plain text, or the error
  } rows[] = {
      {"no padding", 0, true, 0, false, "hello"},
      {"largest padding", 8194, true, 0, false, "hello"},
      {"largest padding, magic split across reads", 8194, true, 8194 + 13, false, "hello"},
      {"no magic in the limit", 8226, false, 0, false, "obfs3 failed to find peer magic value"},
      {"server ends before its magic", 100, false, 0, true, "unexpected EOF while scanning obfs3 peer magic"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LoopbackPeer peer([&](TCPClientConnection& connection) {
      ServerSide server;
      server.handshake(connection);
      Data padding(row.padding, 0x00);
      Data after = row.sendMagic ? server.responderMagic + server.toClient->update(text("hello")) : Data{};
      Data reply = padding + after;
      if (row.splitAt == 0) {
        connection.write(server.key.publicKey.raw + reply, 5.0);
      } else {
        connection.write(server.key.publicKey.raw + Data(reply.begin(), reply.begin() + row.splitAt), 5.0);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        connection.write(Data(reply.begin() + row.splitAt, reply.end()), 5.0);
      }
      if (row.closeAfter) drain(connection);
      else connection.read(1, 5.0);
    });
    auto channel = Obfs3TransportClient(quickProfile()).connect(peer.endpoint());
    std::string got;
    try {
      const Data bytes = channel->read(100);
      got.assign(bytes.begin(), bytes.end());
    } catch (const VpnObfsError& error) {
      got = error.description();
    }
    EXPECT_EQ(got, row.expected);
    channel->close();
  }
}

TEST(Obfs3Transport, ServerKeyOutsideTheGroupFailsTheHandshake) {
  LoopbackPeer peer([](TCPClientConnection& connection) {
    connection.readExactly(192, 5.0);
    connection.write(Data(192, 0x00), 5.0);
    connection.read(1, 5.0);
  });
  EXPECT_EQ(errorOf([&] { Obfs3TransportClient(quickProfile()).connect(peer.endpoint()); }),
            "uniformdh: invalid public key value");
}

TEST(Obfs3Transport, HandshakeTimeOutClosesTheConnection) {
  std::promise<std::string> seen;
  LoopbackPeer peer([&](TCPClientConnection& connection) {
    connection.readExactly(192, 5.0);
    Data rest;
    for (Data bytes; !(bytes = connection.read(8192, 5.0)).empty();) rest = rest + bytes;
    seen.set_value("closed");
  });
  Obfs3Profile profile = quickProfile();
  profile.timeoutPolicy.handshakeTimeout = 0.2;
  EXPECT_EQ(errorOf([&] { Obfs3TransportClient(profile).connect(peer.endpoint()); }), "receive timed out");
  auto closed = seen.get_future();
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(closed.get(), "closed");
}

// The client's magic goes out with its first non-empty block, not with the hello or an empty
// write; reads never exceed their maximum and leftovers come without another connection read.
TEST(Obfs3Transport, WritesAndReadsAfterTheHandshake) {
  std::promise<bool> magicBeforeFirstWrite;
  std::promise<Data> firstBlock;
  LoopbackPeer peer([&](TCPClientConnection& connection) {
    ServerSide server;
    server.handshake(connection);
    connection.write(server.key.publicKey.raw + Data(7, 0xee) + server.responderMagic +
                         server.toClient->update(text("0123456789")), 5.0);
    Data early;
    for (;;) {
      Data bytes;
      try {
        bytes = connection.read(65536, 0.3);
      } catch (const VpnObfsError&) {
        break;
      }
      if (bytes.empty()) break;
      early = early + bytes;
    }
    magicBeforeFirstWrite.set_value(std::search(early.begin(), early.end(), server.initiatorMagic.begin(),
                                                server.initiatorMagic.end()) != early.end());
    firstBlock.set_value(server.readClientData(connection, 5, early));
    connection.read(1, 5.0);
  });
  auto channel = Obfs3TransportClient(quickProfile()).connect(peer.endpoint());
  channel->write({});
  EXPECT_FALSE(magicBeforeFirstWrite.get_future().get());
  channel->write(text("ping!"));
  EXPECT_EQ(firstBlock.get_future().get(), text("ping!"));
  EXPECT_EQ(channel->read(4), text("0123"));
  EXPECT_EQ(channel->read(100), text("456789"));
  channel->close();
}

TEST(Obfs3Transport, EndOfStreamAfterTheMagicIsAnEmptyRead) {
  LoopbackPeer peer([](TCPClientConnection& connection) {
    ServerSide server;
    server.handshake(connection);
    connection.write(server.key.publicKey.raw + server.responderMagic + server.toClient->update(text("bye")), 5.0);
    drain(connection);
  });
  auto channel = Obfs3TransportClient(quickProfile()).connect(peer.endpoint());
  EXPECT_EQ(channel->read(100), text("bye"));
  EXPECT_TRUE(channel->read(100).empty());
  channel->close();
}

TEST(Obfs3Transport, MagicSearchOverBufferedBytes) {
  const Data magic(32, 0x4d);
  EXPECT_EQ(Obfs3Reader::findPeerMagic(magic, magic), 32);
  EXPECT_EQ(Obfs3Reader::findPeerMagic(Data(8194, 0) + magic + Data(5000, 1), magic), 8194 + 32);
  EXPECT_EQ(Obfs3Reader::findPeerMagic(Data(8225, 0), magic), std::nullopt);
  // One arrival past the limit still accepts a magic that starts within it.
  EXPECT_EQ(Obfs3Reader::findPeerMagic(Data(100, 0) + magic + Data(9000, 0), magic), 132);
  EXPECT_EQ(errorOf([&] { Obfs3Reader::findPeerMagic(Data(8226, 0), magic); }), "obfs3 failed to find peer magic value");
  EXPECT_EQ(errorOf([&] { Obfs3Reader::findPeerMagic(Data(8195, 0) + magic, magic); }),
            "obfs3 peer sent too much pre-magic padding");
}

}  // namespace
}  // namespace obfuscation
