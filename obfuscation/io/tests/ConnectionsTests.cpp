/*
 * Exercises the TCP client and the listener over real loopback sockets, and the error mapping
 * through tables of hand-made exceptions. The socket tests let the system choose ports, accept on
 * a second thread while the test thread connects, and compare exact error texts. The expected
 * error numbers are those of Linux, and one test needs a working IPv6 loopback.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <thread>

#include "obfuscation/io/Connections.hpp"

namespace obfuscation {
namespace {

using corvantis::SocketError;

// Runs during static initialisation, before any test. Without it a write to a closed peer could
// raise SIGPIPE and end the whole test program instead of returning an error.
const bool sigpipeIgnored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

Data filled(std::size_t length, std::uint8_t value) { return Data(length, value); }

// Catches VpnObfsError only, so an exception that escaped the mapping also escapes here and fails
// the test.
template <typename F>
std::string failureOf(F&& f) {
  try {
    f();
  } catch (const VpnObfsError& error) {
    return error.description();
  }
  return "no failure";
}

// A connected pair over loopback: the client side through the library, the server side as
// the accepted connection.
struct LoopbackPair {
  // Initialised before the constructor body runs, so the listener already has its port when the
  // client connects.
  std::shared_ptr<TCPListener> listener = TCPListener::bind({"127.0.0.1", 0});
  std::shared_ptr<TCPClientConnection> client;
  std::shared_ptr<TCPClientConnection> server;

  LoopbackPair() {
    // accept() blocks, so it waits on its own thread while this one connects; get() then joins the
    // two and hands over the server side.
    auto accepted = std::async(std::launch::async, [&] { return listener->accept(); });
    client = TCPClientConnection::connect({"127.0.0.1", listener->localEndpoint().port});
    server = accepted.get();
  }
  // Tests may have closed a side already, so this relies on close() being harmless when repeated.
  ~LoopbackPair() {
    client->close();
    server->close();
    listener->close();
  }
};

TEST(TCPClientConnection, ExactReadsTakeNothingPastTheirCount) {
  LoopbackPair pair;
  Data sent = filled(10, 1);
  const Data second = filled(5, 2);
  sent.insert(sent.end(), second.begin(), second.end());
  // All 15 bytes go out in one write, so the client may find both parts waiting. The exact read
  // must still stop at 10 and leave the 5 bytes of value 2 for the read that follows.
  pair.server->write(sent);
  EXPECT_EQ(pair.client->readExactly(10, 5.0), filled(10, 1));
  EXPECT_EQ(pair.client->readExactly(0), Data{});
  EXPECT_EQ(pair.client->read(0), Data{});
  // A plain read returns what is there: 5 bytes, though 100 were allowed.
  EXPECT_EQ(pair.client->read(100, 5.0), filled(5, 2));
  pair.server->write(Data{});  // sends nothing
  EXPECT_EQ(failureOf([&] { pair.client->read(1, 0.05); }), "receive timed out");
  // A negative timeout is rejected as an invalid argument, whose text is passed through without
  // the operation name.
  EXPECT_EQ(failureOf([&] { pair.client->read(1, -1.0); }), "timeout must be >= 0");
  EXPECT_EQ(pair.client->remoteDescription(), "127.0.0.1:" + std::to_string(pair.listener->localEndpoint().port));
}

TEST(TCPClientConnection, EndOfStream) {
  LoopbackPair pair;
  pair.server->write(filled(100, 7));
  pair.server->close();
  // Only 100 of the 192 bytes arrive before the end. They are consumed and dropped, which is why
  // the reads below find nothing.
  EXPECT_EQ(failureOf([&] { pair.client->readExactly(192, 5.0); }), "unexpected EOF");
  EXPECT_EQ(pair.client->read(10), Data{});
  // The end of the stream is lasting: a repeated read gives empty data again instead of blocking
  // or throwing.
  EXPECT_EQ(pair.client->read(10), Data{});
  EXPECT_EQ(failureOf([&] { pair.client->write(filled(1, 0)); }), "connection closed");
  // With the stream over, the endpoint can no longer be queried and the placeholder is returned.
  EXPECT_EQ(pair.client->localDescription(), "0.0.0.0:0");
}

TEST(TCPClientConnection, CloseEndsAConcurrentReadAndWrite) {
  LoopbackPair pair;
  auto reader = std::async(std::launch::async, [&] { return pair.client->read(1024); });
  // Large enough to fill both socket buffers, since the server never reads.
  auto writer = std::async(std::launch::async, [&] { return failureOf([&] { pair.client->write(filled(64 << 20, 3)); }); });
  // Gives both threads time to block inside their calls, so that close() has something to
  // interrupt.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  pair.client->close();
  // The bounded wait turns a call that close() failed to wake into a test failure at this point.
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  ASSERT_EQ(writer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // The same close() shows up differently: the read sees an end of stream, the write an error.
  EXPECT_EQ(reader.get(), Data{});
  EXPECT_EQ(writer.get(), "connection closed");
  // A new connection reusing the descriptor number must not be touched by the old object.
  LoopbackPair other;
  // The old object must stay at its end and take none of the new pair's bytes, which the exact
  // read below then finds complete.
  EXPECT_EQ(pair.client->read(10), Data{});
  other.server->write(filled(3, 9));
  EXPECT_EQ(other.client->readExactly(3, 5.0), filled(3, 9));
}

TEST(TCPClientConnection, RefusedConnectAndFamilies) {
  std::int64_t port;
  {
    // Binding and closing again yields a port on which nothing listens, so connecting to it is
    // refused.
    auto listener = TCPListener::bind({"127.0.0.1", 0});
    port = listener->localEndpoint().port;
    listener->close();
  }
  // The text must name "connect" even when the refusal only surfaced while waiting for the
  // connection.
  EXPECT_EQ(failureOf([&] { TCPClientConnection::connect({"127.0.0.1", port}); }),
            "connect failed (111): Connection refused");
  auto listener6 = TCPListener::bind({"::1", 0});
  auto accepted = std::async(std::launch::async, [&] { return listener6->accept(); });
  auto client = TCPClientConnection::connect({"::1", listener6->localEndpoint().port});
  // An IPv6 address is put in brackets to keep its colons apart from the port.
  EXPECT_EQ(client->remoteDescription(), "[::1]:" + std::to_string(listener6->localEndpoint().port));
  accepted.get()->close();
  client->close();
  listener6->close();
}

TEST(TCPListener, BindTable) {
  struct Row { std::string host; std::string boundHost; };
  for (const Row& row : std::vector<Row>{{"", "0.0.0.0"}, {"0.0.0.0", "0.0.0.0"}, {"::", "::"}, {"localhost", "127.0.0.1"}}) {
    SCOPED_TRACE(row.host);
    auto listener = TCPListener::bind({row.host, 0});
    const auto endpoint = listener->localEndpoint();
    EXPECT_EQ(endpoint.host, row.boundHost);
    EXPECT_GT(endpoint.port, 0);
    listener->close();
    // The second close() checks that repeating it does no harm.
    listener->close();
  }
  // Both families fail here, and since each attempt throws the same text, it does not matter that
  // only the last one is reported. The .invalid domain is reserved and never resolves.
  EXPECT_EQ(failureOf([] { TCPListener::bind({"no-such-host.invalid", 0}); }),
            "unable to resolve listen address 'no-such-host.invalid'");
  EXPECT_EQ(failureOf([] { TCPListener::bind({"bad host", 0}); }), "unable to resolve listen address 'bad host'");
  auto taken = TCPListener::bind({"127.0.0.1", 0});
  // Address reuse does not let a second listener share a port on which another is still listening.
  EXPECT_EQ(failureOf([&] { TCPListener::bind({"127.0.0.1", taken->localEndpoint().port}); }),
            "bind failed (98): Address already in use");
  taken->close();
  EXPECT_EQ(failureOf([&] { taken->accept(); }), "connection closed");
}

TEST(ConnectionErrors, MappingTables) {
  using corvantis::crypto::TLSError;
  struct Row { std::exception_ptr error; std::string description; VpnObfsError::Kind kind; };
  // "send" is the operation for each row, yet it shows only in the timeout and the odd exception;
  // the recv row keeps its own function name. The startup row checks that an error already mapped
  // passes unchanged.
  const std::vector<Row> socketRows = {
      {std::make_exception_ptr(SocketError::invalidArgument("bad")), "bad", VpnObfsError::Kind::invalidArgument},
      {std::make_exception_ptr(SocketError::invalidAddress("addr")), "addr", VpnObfsError::Kind::invalidArgument},
      {std::make_exception_ptr(SocketError::unsupportedPlatform("os")), "os", VpnObfsError::Kind::unsupported},
      {std::make_exception_ptr(SocketError::hostResolutionFailed("nx")), "nx", VpnObfsError::Kind::io},
      {std::make_exception_ptr(SocketError::systemCall("recv", 104, "Connection reset by peer")),
       "recv failed (104): Connection reset by peer", VpnObfsError::Kind::io},
      {std::make_exception_ptr(SocketError::timedOut()), "send timed out", VpnObfsError::Kind::io},
      {std::make_exception_ptr(SocketError::closed()), "connection closed", VpnObfsError::Kind::io},
      {std::make_exception_ptr(SocketError::connectionClosed()), "connection closed", VpnObfsError::Kind::io},
      {std::make_exception_ptr(VpnObfsError::startup("s")), "s", VpnObfsError::Kind::startup},
      {std::make_exception_ptr(std::runtime_error("odd")), "send failed: odd", VpnObfsError::Kind::io},
  };
  for (const auto& row : socketRows) {
    SCOPED_TRACE(row.description);
    const auto error = TCPClientConnection::mapSocketError(row.error, "send");
    EXPECT_EQ(error.description(), row.description);
    EXPECT_EQ(error.kind(), row.kind);
  }
  // The transport rows check that the inner socket error decides the text. The last row is no
  // TLSError at all and must come out as the TCP mapping would give it.
  const std::vector<Row> tlsRows = {
      {std::make_exception_ptr(TLSError::invalidArgument("a")), "a", VpnObfsError::Kind::invalidArgument},
      {std::make_exception_ptr(TLSError::handshakeFailed("h")), "h", VpnObfsError::Kind::protocolViolation},
      {std::make_exception_ptr(TLSError::validationFailed("v")), "v", VpnObfsError::Kind::protocolViolation},
      {std::make_exception_ptr(TLSError::openSSL("o")), "o", VpnObfsError::Kind::protocolViolation},
      {std::make_exception_ptr(TLSError::transport(SocketError::timedOut())), "TLS send timed out",
       VpnObfsError::Kind::io},
      {std::make_exception_ptr(TLSError::transport(SocketError::connectionClosed())), "connection closed",
       VpnObfsError::Kind::io},
      {std::make_exception_ptr(TLSError::internalError("i")), "TLS send failed: i", VpnObfsError::Kind::io},
      {std::make_exception_ptr(TLSError::closed()), "connection closed", VpnObfsError::Kind::io},
      {std::make_exception_ptr(TLSError::timedOut()), "TLS send timed out", VpnObfsError::Kind::io},
      {std::make_exception_ptr(TLSError::identityRequired()), "TLS client identity required",
       VpnObfsError::Kind::protocolViolation},
      {std::make_exception_ptr(SocketError::systemCall("send", 32, "Broken pipe")), "send failed (32): Broken pipe",
       VpnObfsError::Kind::io},
  };
  for (const auto& row : tlsRows) {
    SCOPED_TRACE(row.description);
    const auto error = TLSClientConnection::mapTLSError(row.error, "TLS send");
    EXPECT_EQ(error.description(), row.description);
    EXPECT_EQ(error.kind(), row.kind);
  }
}

}  // namespace
}  // namespace obfuscation
