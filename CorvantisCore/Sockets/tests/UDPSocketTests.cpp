#include <cerrno>
#include <future>

#include <sys/socket.h>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CorvantisCore/Sockets/SocketSupport.hpp"
#include "CorvantisCore/Sockets/UDPSocket.hpp"
#include "SocketTestSupport.hpp"

namespace corvantis {

void PrintTo(const UDPSocket::Event& event, std::ostream* out) {
  *out << "event " << static_cast<int>(event.kind) << " count " << event.count;
  if (event.source) *out << " from " << event.source->description();
  if (event.error) *out << " error " << event.error->description();
}

namespace {

using Kind = UDPSocket::Event::Kind;
using Family = IPAddress::Family;
using testing::bytes;
using testing::drain;
using testing::kinds;
using testing::loopback4;
using testing::loopback6;
using testing::secondsSince;
using testing::thrown;

struct Pair {
  explicit Pair(Family family = Family::IPv4) {
    const auto loopback = family == Family::IPv4 ? loopback4() : loopback6();
    receiver = std::make_shared<UDPSocket>(family);
    receiver->bind(0, loopback);
    sender = std::make_shared<UDPSocket>(family);
    sender->bind(0, loopback);
    to = receiver->localEndpoint();
    from = sender->localEndpoint();
  }
  std::shared_ptr<UDPSocket> receiver, sender;
  std::optional<SocketEndpoint> to, from;
};

TEST(UDPSocketTest, DatagramsCarryTheirSourceEndpoint) {
  for (auto family : {Family::IPv4, Family::IPv6}) {
    if (family == Family::IPv6 && !testing::haveIPv6Loopback()) continue;
    Pair p(family);
    EXPECT_EQ(p.sender->send(bytes("hello"), *p.to, 5.0), 5);
    const auto datagram = p.receiver->receive(100, 5.0);
    EXPECT_EQ(datagram.data, bytes("hello"));
    EXPECT_EQ(datagram.from, *p.from);
    EXPECT_EQ(drain(p.receiver->events()), (std::vector<UDPSocket::Event>{UDPSocket::Event::didRead(5, *p.from)}));
    EXPECT_EQ(drain(p.sender->events()), (std::vector<UDPSocket::Event>{UDPSocket::Event::didWrite(5)}));

    // Reply to where it came from.
    p.receiver->send(bytes("back"), datagram.from, 5.0);
    EXPECT_EQ(p.sender->receive(100, 5.0).from, *p.to);
  }
}

TEST(UDPSocketTest, EmptyDatagramsAndTruncation) {
  Pair p;
  // An empty send through the plain operation is a no-op, not a datagram.
  EXPECT_EQ(p.sender->send(Data{}, *p.to), 0);
  EXPECT_TRUE(drain(p.sender->events()).empty());

  // An empty datagram from elsewhere arrives as empty data.
  UDPSocket raw(Family::IPv4);
  const auto address = makeSocketAddress(p.to->address, p.to->port);
  ASSERT_EQ(::sendto(static_cast<int>(raw.nativeHandle()), "", 0, 0, address.pointer(), address.length), 0);
  const auto empty = p.receiver->receive(100, 5.0);
  EXPECT_TRUE(empty.data.empty());
  EXPECT_EQ(drain(p.receiver->events()).back().count, 0);

  ASSERT_EQ(::sendto(static_cast<int>(raw.nativeHandle()), "", 0, 0, address.pointer(), address.length), 0);
  const auto emptyBuffer = p.receiver->receiveBuffer(100, 5.0);
  EXPECT_EQ(emptyBuffer.buffer->size(), 1);
  EXPECT_EQ(emptyBuffer.buffer->count(), 0);

  // A long datagram is cut; the rest is gone and the next receive gets the next datagram.
  Data hundred(100);
  for (int i = 0; i < 100; ++i) hundred[i] = static_cast<std::uint8_t>(i);
  p.sender->send(hundred, *p.to);
  p.sender->send(bytes("next"), *p.to);
  EXPECT_EQ(p.receiver->receive(10, 5.0).data, Data(hundred.begin(), hundred.begin() + 10));
  EXPECT_EQ(p.receiver->receive(10, 5.0).data, bytes("next"));
}

TEST(UDPSocketTest, ConnectedSocketsSendToTheirPeer) {
  Pair p;
  p.sender->connect(p.to->address, p.to->port, 5.0);
  EXPECT_TRUE(drain(p.sender->events()).empty());  // connecting yields nothing
  EXPECT_EQ(p.sender->send(bytes("direct")), 6);
  EXPECT_EQ(p.receiver->receive(100, 5.0).data, bytes("direct"));

  // Without a peer the system refuses the plain send.
  UDPSocket lonely(Family::IPv4);
  const auto error = thrown([&] { lonely.send(bytes("x")); });
  EXPECT_EQ(error.kind(), SocketError::Kind::systemCall);
  EXPECT_EQ(error.function(), "send");
  EXPECT_EQ(drain(lonely.events()).back(), UDPSocket::Event::failure(error));

  // Connect by name goes through the same path.
  UDPSocket named(Family::IPv4);
  named.connect(std::string_view("127.0.0.1"), p.to->port, 5.0);
  named.send(bytes("named"));
  EXPECT_EQ(p.receiver->receive(100, 5.0).data, bytes("named"));
}

TEST(UDPSocketTest, FailingConnectYieldsTheError) {
  // A link-local address without an interface cannot be a peer; nothing is sent.
  UDPSocket socket(Family::IPv6);
  const auto error = thrown([&] { socket.connect(*IPAddress::fromString("fe80::1"), 53, 1.0); });
  EXPECT_EQ(error.kind(), SocketError::Kind::systemCall);
  EXPECT_EQ(error.function(), "connect");
  EXPECT_EQ(drain(socket.events()), (std::vector<UDPSocket::Event>{UDPSocket::Event::failure(error)}));
}

TEST(UDPSocketTest, OrderOfChecks) {
  UDPSocket socket(Family::IPv4);
  const SocketEndpoint v6{loopback6(), 53};
  // Family before the empty-data shortcut and before the closed test.
  EXPECT_EQ(thrown([&] { socket.send(Data{}, v6); }).text(), "Address family does not match this socket");
  EXPECT_EQ(thrown([&] { socket.bind(0, loopback6()); }).text(), "Address family does not match this socket");
  EXPECT_EQ(thrown([&] { socket.receive(0); }).text(), "maximumLength must be > 0");
  ByteBuffer buffer(8, ByteBuffer::Endianness::big);
  buffer.write(bytes("abc"));
  EXPECT_EQ(thrown([&] { socket.send(buffer, 4); }).text(), "length exceeds buffer content");
  // A bad timeout is noticed only once there is something to send.
  EXPECT_EQ(socket.send(Data{}, std::optional<double>(-1.0)), 0);

  socket.close();
  socket.close();
  EXPECT_TRUE(socket.closed());
  EXPECT_EQ(kinds(drain(socket.events())), (std::vector<Kind>{Kind::close}));
  EXPECT_EQ(thrown([&] { socket.send(Data{}, v6); }).text(), "Address family does not match this socket");
  EXPECT_EQ(thrown([&] { socket.receive(0); }).text(), "maximumLength must be > 0");
  EXPECT_EQ(socket.send(Data{}), 0);
  EXPECT_EQ(thrown([&] { socket.send(bytes("x"), std::optional<double>(-1.0)); }).kind(), SocketError::Kind::closed);
  EXPECT_EQ(thrown([&] { socket.receive(10); }).kind(), SocketError::Kind::closed);
  EXPECT_EQ(thrown([&] { socket.localEndpoint(); }).kind(), SocketError::Kind::closed);
  EXPECT_EQ(thrown([&] { socket.connect(loopback4(), 1); }).kind(), SocketError::Kind::closed);
}

TEST(UDPSocketTest, BufferSendsLeaveTheBufferAlone) {
  Pair p;
  ByteBuffer buffer(8, ByteBuffer::Endianness::big);
  buffer.write(bytes("abcdef"));
  EXPECT_EQ(p.sender->send(buffer, std::nullopt, *p.to), 6);
  EXPECT_EQ(p.sender->send(buffer, 2, *p.to), 2);
  EXPECT_EQ(buffer.count(), 6);
  EXPECT_EQ(p.receiver->receive(100, 5.0).data, bytes("abcdef"));
  const auto second = p.receiver->receiveBuffer(100, 5.0);
  EXPECT_EQ(second.buffer->peekData(2), bytes("ab"));
  EXPECT_EQ(second.from, *p.from);
}

TEST(UDPSocketTest, ReceiveTimeouts) {
  Pair p;
  EXPECT_EQ(thrown([&] { p.receiver->receive(10, 0.0); }).kind(), SocketError::Kind::timedOut);
  EXPECT_TRUE(drain(p.receiver->events()).empty());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(thrown([&] { p.receiver->receive(10, 0.2); }).kind(), SocketError::Kind::timedOut);
  EXPECT_GE(secondsSince(start), 0.15);
  EXPECT_EQ(drain(p.receiver->events()), (std::vector<UDPSocket::Event>{UDPSocket::Event::failure(SocketError::timedOut())}));
  EXPECT_FALSE(p.receiver->closed());
  EXPECT_EQ(thrown([&] { p.receiver->receive(10, -1.0); }).text(), "timeout must be >= 0");
}

TEST(UDPSocketTest, CloseAndCancellationEndPendingReceives) {
  Pair p;
  platform::CancellationToken token;
  auto cancelled = testing::cancelledWhileWaiting(token, [&] { p.receiver->receive(10, std::nullopt, token); });
  ASSERT_EQ(cancelled.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(cancelled.get());

  auto waiting = std::async(std::launch::async, [&] { return thrown([&] { p.receiver->receive(10); }); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  p.receiver->close();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(waiting.get().kind(), SocketError::Kind::closed);
}

TEST(UDPSocketTest, ReuseAddressLetsTwoSocketsShareAPort) {
  UDPSocket first(Family::IPv4);
  first.bind(0, loopback4(), true);
  const auto port = first.localEndpoint()->port;
  UDPSocket second(Family::IPv4);
  second.bind(port, loopback4(), true);
  EXPECT_EQ(second.localEndpoint()->port, port);
  UDPSocket third(Family::IPv4);
  const auto error = thrown([&] { third.bind(port, loopback4(), false); });
  EXPECT_EQ(error.function(), "bind");
  EXPECT_EQ(error.code(), EADDRINUSE);
}

TEST(UDPSocketInteropTest, SocatSendsAndReceives) {
  if (!testing::haveSocat()) GTEST_SKIP() << "socat missing";
  UDPSocket socket(Family::IPv4);
  socket.bind(0, loopback4());
  const auto port = socket.localEndpoint()->port;
  testsupport::Child socat({"socat", "-T", "5", "-", "UDP:127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(socat.started());
  socat.writeBytes("ping");
  const auto datagram = socket.receive(100, 10.0);
  EXPECT_EQ(datagram.data, bytes("ping"));
  EXPECT_EQ(datagram.from.address, loopback4());
  socket.send(bytes("pong"), datagram.from, 5.0);
  // socat prints the reply and ends after its idle time; close its input to end sooner.
  std::string output;
  std::thread reader([&] { output = socat.readAll(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  socat.closeInput();
  reader.join();
  EXPECT_EQ(output, "pong");
  EXPECT_EQ(socat.waitFor(std::chrono::seconds(10)), 0);
}

}  // namespace
}  // namespace corvantis
