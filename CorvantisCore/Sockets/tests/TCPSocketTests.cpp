/*
 * Exercises TCPSocket against real loopback connections: data transfer, timeouts, argument checks,
 * closing, cancellation, listening and a conversation with socat. Tests that need an established
 * pair build a Connection, which owns a listener, a client and the accepted server end. Operations
 * are judged both by what they return or throw, through thrown(), and by the events left in a
 * socket's stream, through drain(). Draining removes what it returns, so tests empty the stream
 * first when only later events matter. Waits that must be interrupted run on a second thread, with
 * short sleeps to let them begin.
 */
#include <atomic>
#include <cerrno>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "CorvantisCore/Sockets/TCPSocket.hpp"
#include "SocketTestSupport.hpp"

namespace corvantis {
namespace {

using Kind = TCPSocket::Event::Kind;
using Family = IPAddress::Family;
using testing::bytes;
using testing::drain;
using testing::kinds;
using testing::loopback4;
using testing::loopback6;
using testing::receiveExactly;
using testing::secondsSince;
using testing::thrown;

// Builds repeatable test data in which position matters: with seed 7 the bytes start 7, 38, 69.
// Since 31 is odd, the sequence runs through all 256 values before repeating, so a shift of the
// data by less than 256 bytes shows up in a comparison.
Data pattern(std::size_t size, std::uint8_t seed) {
  Data data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>((i * 31 + seed) & 0xff);
  return data;
}

// A listener on a loopback port with one connected client and its accepted end.
struct Connection {
  // Binding to port 0 lets the kernel choose a free port; the number is known only after bind and
  // must be read before connecting. Connect comes before accept on the same thread, which works
  // because the kernel completes the handshake for a listening socket and queues the connection
  // until accept takes it.
  explicit Connection(Family family = Family::IPv4) {
    listener = std::make_shared<TCPSocket>(family);
    listener->bind(0, family == Family::IPv4 ? loopback4() : loopback6());
    listener->listen(8);
    port = listener->localEndpoint()->port;
    client = std::make_shared<TCPSocket>(family);
    client->connect(family == Family::IPv4 ? loopback4() : loopback6(), port, 5.0);
    server = listener->accept(5.0);
  }
  std::shared_ptr<TCPSocket> listener, client, server;
  std::uint16_t port = 0;
};

TEST(TCPSocketTest, LoopbackEchoOfOneMebibyte) {
  for (auto family : {Family::IPv4, Family::IPv6}) {
    if (family == Family::IPv6 && !testing::haveIPv6Loopback()) continue;
    SCOPED_TRACE(family == Family::IPv4 ? "IPv4" : "IPv6");
    Connection c(family);
    const auto payload = pattern(1 << 20, 7);

    // The peer echoes until the client shuts its side.
    std::thread echo([&] {
      // Each pass sends back whatever one receive returned, up to 65536 bytes. The loop has no
      // exit of its own: it ends when the client's close or a timeout makes receive or send throw.
      try {
        for (;;) c.server->send(c.server->receive(65536, 10.0), 10.0);
      } catch (const SocketError&) {
      }
    });
    // The stream keeps only the newest 256 events: count the writes as they come.
    std::atomic<std::int64_t> written{0};
    std::atomic<bool> sawClose{false};
    std::thread counter([&] {
      // Without a deadline, next() waits for an event and yields nothing once the stream has
      // finished, so this loop ends only after the client is closed.
      while (auto event = c.client->events().next()) {
        if (event->kind == Kind::didWrite) written += event->count;
        if (event->kind == Kind::close) sawClose = true;
      }
    });

    // Receiving has to run alongside send: the echo fills the buffers in both directions, and with
    // nobody reading them the peer would stop reading too and the send would stall until its
    // timeout.
    std::future<Data> received = std::async(std::launch::async, [&] { return receiveExactly(*c.client, payload.size(), 10.0); });
    EXPECT_EQ(c.client->send(payload, 10.0), static_cast<std::int64_t>(payload.size()));
    EXPECT_EQ(received.get(), payload);

    // Closing comes before the joins because it finishes the event stream that counter reads and
    // ends the connection that echo waits on. The totals are compared only after counter has taken
    // the last event.
    c.client->close();
    counter.join();
    EXPECT_EQ(written.load(), static_cast<std::int64_t>(payload.size()));
    EXPECT_TRUE(sawClose);
    echo.join();
  }
}

// The ten bytes sent before the close must still be delivered. Only the receive after them sees
// the end of the stream, throws connectionClosed and closes the client's own socket; later calls
// then throw closed, a different kind.
TEST(TCPSocketTest, PeerCloseGivesConnectionClosedAndACloseEvent) {
  Connection c;
  c.server->send(bytes("0123456789"));
  c.server->close();
  const auto data = c.client->receive(4096, 5.0);
  EXPECT_EQ(data, bytes("0123456789"));
  EXPECT_EQ(thrown([&] { c.client->receive(4096, 5.0); }).kind(), SocketError::Kind::connectionClosed);
  EXPECT_TRUE(c.client->closed());
  auto events = drain(c.client->events());
  // A connect that had to wait starts with its write event.
  if (!events.empty() && events.front().kind == Kind::write) events.erase(events.begin());
  EXPECT_EQ(kinds(events), (std::vector<Kind>{Kind::connection, Kind::didRead, Kind::close}));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1], TCPSocket::Event::didRead(10));
  EXPECT_TRUE(c.client->events().isFinished());
  // Closed now: every operation reports it.
  EXPECT_EQ(thrown([&] { c.client->receive(1); }).kind(), SocketError::Kind::closed);
  EXPECT_EQ(thrown([&] { c.client->send(bytes("x")); }).kind(), SocketError::Kind::closed);
  EXPECT_EQ(thrown([&] { c.client->localEndpoint(); }).kind(), SocketError::Kind::closed);
}

TEST(TCPSocketTest, RefusedConnectReportsTheSystemCallFailure) {
  // Bound but not listening: connects to it are refused.
  TCPSocket holder(Family::IPv4);
  holder.bind(0, loopback4());
  const auto port = holder.localEndpoint()->port;

  TCPSocket client(Family::IPv4);
  const auto error = thrown([&] { client.connect(loopback4(), port, 5.0); });
  ASSERT_EQ(error.kind(), SocketError::Kind::systemCall) << error.description();
  EXPECT_EQ(error.code(), ECONNREFUSED);
  // A refusal can arrive at once from connect or later, after waiting in poll, so both names are
  // accepted. The failed attempt does not close the socket.
  EXPECT_TRUE(error.function() == "poll" || error.function() == "connect") << error.function();
  const auto events = drain(client.events());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), TCPSocket::Event::failure(error));
  EXPECT_FALSE(client.closed());
}

TEST(TCPSocketTest, ConnectThatWaitsYieldsWriteThenConnection) {
  TCPSocket listener(Family::IPv4);
  listener.bind(0, loopback4());
  listener.listen(4);
  TCPSocket client(Family::IPv4);
  client.connect(loopback4(), listener.localEndpoint()->port, 5.0);
  const auto got = kinds(drain(client.events()));
  // Loopback may complete at once; when it waited, the write comes first.
  if (got.size() == 2) {
    EXPECT_EQ(got, (std::vector<Kind>{Kind::write, Kind::connection}));
  } else {
    EXPECT_EQ(got, (std::vector<Kind>{Kind::connection}));
  }
  EXPECT_EQ(client.remoteEndpoint(), (SocketEndpoint{loopback4(), listener.localEndpoint()->port}));
}

TEST(TCPSocketTest, ReceiveTimeouts) {
  Connection c;
  drain(c.client->events());

  // Zero: one attempt, no wait, no event.
  EXPECT_EQ(thrown([&] { c.client->receive(16, 0.0); }).kind(), SocketError::Kind::timedOut);
  EXPECT_TRUE(drain(c.client->events()).empty());

  // A poll that times out yields the error and leaves the socket open.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(thrown([&] { c.client->receive(16, 0.3); }).kind(), SocketError::Kind::timedOut);
  // The lower bound sits under 0.3 s to allow for timer slack; the upper one only catches a wait
  // that ran far too long.
  EXPECT_GE(secondsSince(start), 0.25);
  EXPECT_LT(secondsSince(start), 3.0);
  EXPECT_EQ(drain(c.client->events()), (std::vector<TCPSocket::Event>{TCPSocket::Event::failure(SocketError::timedOut())}));
  EXPECT_FALSE(c.client->closed());

  EXPECT_EQ(thrown([&] { c.client->receive(16, -1.0); }).text(), "timeout must be >= 0");
}

TEST(TCPSocketTest, ArgumentChecks) {
  Connection c;
  EXPECT_EQ(thrown([&] { c.client->receive(0); }).text(), "maximumLength must be > 0");

  // Family first, even on a closed socket.
  TCPSocket v4(Family::IPv4);
  v4.close();
  const auto mismatch = thrown([&] { v4.connect(loopback6(), 1); });
  EXPECT_EQ(mismatch.kind(), SocketError::Kind::invalidAddress);
  EXPECT_EQ(mismatch.text(), "Address family does not match this socket");

  TCPSocket fresh(Family::IPv4);
  const auto parse = thrown([&] { fresh.connect(std::string_view("bad host"), 80); });
  EXPECT_EQ(parse.kind(), SocketError::Kind::hostResolutionFailed);
  EXPECT_EQ(parse.text(), "Unable to parse host bad host");

  const auto family = thrown([&] {
    fresh.connect(std::string_view("localhost"), 80, 1.0, IPHost::ResolutionOptions{Family::IPv6, false});
  });
  EXPECT_EQ(family.text(), "Resolution family does not match this socket");

  // A literal of the other family resolves to nothing usable for this socket.
  const auto none = thrown([&] { fresh.connect(std::string_view("::1"), 80, 1.0); });
  EXPECT_EQ(none.kind(), SocketError::Kind::hostResolutionFailed);
  EXPECT_EQ(none.text(), "No usable IPv4 addresses found for ::1");
}

TEST(TCPSocketTest, ConnectByHostName) {
  TCPSocket listener(Family::IPv4);
  listener.bind(0, loopback4());
  listener.listen(1);
  TCPSocket client(Family::IPv4);
  client.connect(std::string_view("127.0.0.1"), listener.localEndpoint()->port, 5.0);
  auto server = listener.accept(5.0);
  EXPECT_EQ(server->remoteEndpoint(), client.localEndpoint());
}

TEST(TCPSocketTest, EmptySendsAndBufferSends) {
  Connection c;
  drain(c.client->events());
  EXPECT_EQ(c.client->send(Data{}), 0);

  ByteBuffer buffer(16, ByteBuffer::Endianness::big);
  buffer.write(bytes("abc"));
  EXPECT_EQ(thrown([&] { c.client->send(buffer, 5); }).text(), "length exceeds buffer content");
  EXPECT_EQ(thrown([&] { c.client->send(buffer, -1); }).text(), "length must be >= 0");
  EXPECT_EQ(c.client->send(buffer, 0), 0);
  // Sends "ab" and then the full "abc", because a send reads from the buffer without moving its
  // position; the peer therefore gets five bytes, "ababc".
  EXPECT_EQ(c.client->send(buffer, 2), 2);
  EXPECT_EQ(buffer.count(), 3);  // not consumed
  EXPECT_EQ(c.client->send(buffer), 3);
  EXPECT_EQ(receiveExactly(*c.server, 5, 10.0), bytes("ababc"));

  auto received = [&] {
    c.client->send(bytes("xyz"));
    return c.server->receiveBuffer(100, 5.0);
  }();
  EXPECT_EQ(received->count(), 3);
  EXPECT_EQ(received->peekData(3), bytes("xyz"));

  // A send of zero bytes returns 0 even on a closed socket, while a single byte throws closed.
  c.client->close();
  EXPECT_EQ(c.client->send(Data{}), 0);
  EXPECT_EQ(c.client->send(buffer, 0), 0);
  EXPECT_EQ(thrown([&] { c.client->send(buffer, 1); }).kind(), SocketError::Kind::closed);
}

TEST(TCPSocketTest, ConcurrentSendsNeverInterleave) {
  Connection c;
  const auto first = Data(1 << 20, 'a');
  const auto second = Data(1 << 20, 'b');
  std::future<Data> received = std::async(std::launch::async, [&] { return receiveExactly(*c.server, 2 << 20, 20.0); });
  std::thread a([&] { c.client->send(first, 20.0); });
  std::thread b([&] { c.client->send(second, 20.0); });
  a.join();
  b.join();
  const auto all = received.get();
  // One whole block, then the other.
  const auto switches = testing::byteSwitches(all);
  // Either sender may go first, so the order is not checked. Blocks aaa and bbb give 1 change,
  // while a split such as aabbba gives 2 and fails.
  EXPECT_EQ(switches, 1);
}

TEST(TCPSocketTest, EndpointsAndCloseOnce) {
  TCPSocket lonely(Family::IPv4);
  EXPECT_EQ(lonely.remoteEndpoint(), std::nullopt);
  const auto handle = lonely.nativeHandle();
  lonely.close();
  lonely.close();
  EXPECT_TRUE(lonely.closed());
  EXPECT_EQ(lonely.nativeHandle(), handle);
  EXPECT_EQ(drain(lonely.events()), (std::vector<TCPSocket::Event>{TCPSocket::Event::close()}));
  EXPECT_EQ(thrown([&] { lonely.remoteEndpoint(); }).kind(), SocketError::Kind::closed);
}

// A close from another thread must end waits that have no time limit.
TEST(TCPSocketTest, CloseWakesEveryPendingWait) {
  Connection c;
  auto receiving = std::async(std::launch::async, [&] { return thrown([&] { c.client->receive(16); }); });
  auto receiving2 = std::async(std::launch::async, [&] { return thrown([&] { c.client->receive(16); }); });
  auto accepting = std::async(std::launch::async, [&] { return thrown([&] { c.listener->accept(); }); });
  // Gives the three threads time to enter their waits; a close that came earlier could produce the
  // same error without waking anything.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto start = std::chrono::steady_clock::now();
  c.client->close();
  c.listener->close();
  for (auto* future : {&receiving, &receiving2, &accepting}) {
    ASSERT_EQ(future->wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(future->get().kind(), SocketError::Kind::closed);
  }
  EXPECT_LT(secondsSince(start), 5.0);
}

// A send stuck on a full peer, and one queued behind it, both end when the socket closes.
TEST(TCPSocketTest, CloseEndsABlockedSendAndItsQueue) {
  Connection c;
  const Data big(64 << 20, 'z');  // more than the socket buffers hold; the peer never reads
  auto first = std::async(std::launch::async, [&] { return thrown([&] { c.client->send(big); }); });
  // The first send needs this time to fill the buffers and block, so that the second, with only
  // five bytes, waits behind it rather than being sent ahead.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto second = std::async(std::launch::async, [&] { return thrown([&] { c.client->send(bytes("later")); }); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  c.client->close();
  ASSERT_EQ(first.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  ASSERT_EQ(second.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(first.get().kind(), SocketError::Kind::closed);
  EXPECT_EQ(second.get().kind(), SocketError::Kind::closed);
}

TEST(TCPSocketTest, CancellationEndsWaitsPromptly) {
  Connection c;
  platform::CancellationToken token;
  // The receive has no timeout, so only the token can end it here. The future is true only for
  // CancellationError; a socket error would be rethrown by get().
  auto receiving = testing::cancelledWhileWaiting(token, [&] { c.client->receive(16, std::nullopt, token); });
  ASSERT_EQ(receiving.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(receiving.get());
  EXPECT_FALSE(c.client->closed());
  // The socket still works afterwards.
  c.server->send(bytes("ok"));
  EXPECT_EQ(c.client->receive(16, 5.0), bytes("ok"));
}

TEST(TCPListeningTest, BindListenAndAccept) {
  TCPSocket listener(Family::IPv4);
  listener.bind(0);
  const auto local = listener.localEndpoint();
  ASSERT_TRUE(local);
  EXPECT_EQ(local->address, *IPAddress::fromString("0.0.0.0"));
  EXPECT_NE(local->port, 0);
  listener.listen(0);

  TCPSocket v6(Family::IPv6);
  // While open, bind complains about the address family; once closed, the same call reports closed
  // instead. This order differs from connect, which checks the family even on a closed socket.
  EXPECT_EQ(thrown([&] { v6.bind(0, loopback4()); }).text(), "Address family does not match this socket");
  v6.close();
  EXPECT_EQ(thrown([&] { v6.bind(0, loopback4()); }).kind(), SocketError::Kind::closed);
  EXPECT_EQ(thrown([&] { v6.listen(1); }).kind(), SocketError::Kind::closed);
}

TEST(TCPListeningTest, AcceptTimeouts) {
  TCPSocket listener(Family::IPv4);
  listener.bind(0, loopback4());
  listener.listen(1);
  EXPECT_EQ(thrown([&] { listener.accept(0.0); }).kind(), SocketError::Kind::timedOut);
  EXPECT_TRUE(drain(listener.events()).empty());
  EXPECT_EQ(thrown([&] { listener.accept(0.2); }).kind(), SocketError::Kind::timedOut);
  EXPECT_EQ(drain(listener.events()), (std::vector<TCPSocket::Event>{TCPSocket::Event::failure(SocketError::timedOut())}));
  EXPECT_FALSE(listener.closed());
}

TEST(TCPListeningTest, AcceptThatWaitedYieldsReadThenConnection) {
  TCPSocket listener(Family::IPv4);
  listener.bind(0, loopback4());
  listener.listen(1);
  const auto port = listener.localEndpoint()->port;
  std::thread connector([&] {
    // The delay lets accept find the queue empty and wait, which is what produces the read event
    // before the connection one. Without it the client could already be queued.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    TCPSocket client(Family::IPv4);
    client.connect(loopback4(), port, 5.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  });
  auto accepted = listener.accept(5.0);
  connector.join();
  EXPECT_EQ(kinds(drain(listener.events())), (std::vector<Kind>{Kind::read, Kind::connection}));
  EXPECT_EQ(accepted->family(), Family::IPv4);
  EXPECT_TRUE(drain(accepted->events()).empty());
  // Independent of the listener.
  listener.close();
  EXPECT_FALSE(accepted->closed());
}

TEST(TCPListeningTest, AcceptedSocketsAreNonBlockingCloseOnExecAndNoDelay) {
  Connection c;
  // The descriptor is examined directly with system calls. Linux does not pass O_NONBLOCK on from
  // the listener through accept, so the accepted socket needs it set for itself.
  const int descriptor = static_cast<int>(c.server->nativeHandle());
  EXPECT_TRUE(::fcntl(descriptor, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(::fcntl(descriptor, F_GETFD) & FD_CLOEXEC);
  int value = 0;
  socklen_t length = sizeof value;
  ASSERT_EQ(::getsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &value, &length), 0);
  EXPECT_NE(value, 0);
  // Writing to a closed peer fails as an error, never with SIGPIPE.
  c.client->close();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto error = thrown([&] {
    // The first sends may still succeed, since the kernel only learns that the peer is gone when a
    // reset comes back. Up to 100 sends of 64 KiB give that time to happen.
    for (int i = 0; i < 100; ++i) c.server->send(Data(65536, 1), 5.0);
  });
  EXPECT_TRUE(error.kind() == SocketError::Kind::systemCall || error.kind() == SocketError::Kind::connectionClosed)
      << error.description();
}

// The kernel reports a TCP listener's backlog as its Send-Q.
int listenBacklog(std::uint16_t port) {
  testsupport::Child ss({"ss", "-ltnH", "sport = :" + std::to_string(port)});
  if (!ss.started()) return -1;
  ss.closeInput();
  const auto text = ss.readAll();
  ss.waitFor(std::chrono::seconds(10));
  // State Recv-Q Send-Q Local Peer
  std::istringstream fields(text);
  std::string state;
  int recvQ = 0;
  int sendQ = -1;
  // A line starting LISTEN 0 50 gives 50. If ss printed nothing, the first extraction fails, the
  // others leave their variables alone and sendQ stays -1, which no case expects.
  fields >> state >> recvQ >> sendQ;
  return sendQ;
}

TEST(TCPListeningTest, BacklogIsClampedToOneThroughMax) {
  if (::access("/usr/bin/ss", X_OK) != 0 && ::access("/bin/ss", X_OK) != 0) GTEST_SKIP() << "no ss";
  struct Case {
    int requested;
    int expected;
  };
  // Requests of 0 and -5 are raised to 1, while 1 and 50 pass unchanged and 1000 becomes
  // maxBacklog. The kernel applies its own limit, net.core.somaxconn, as well, so the last case
  // needs that to be no lower than maxBacklog.
  for (const auto& c : std::vector<Case>{{0, 1}, {-5, 1}, {1, 1}, {50, 50}, {1000, SocketDefaults::maxBacklog}}) {
    TCPSocket listener(Family::IPv4);
    listener.bind(0, loopback4());
    listener.listen(c.requested);
    EXPECT_EQ(listenBacklog(listener.localEndpoint()->port), c.expected) << "requested " << c.requested;
  }
}

TEST(TCPSocketInteropTest, SocatClientTalksToOurListener) {
  if (!testing::haveSocat()) GTEST_SKIP() << "socat missing";
  TCPSocket listener(Family::IPv4);
  listener.bind(0, loopback4());
  listener.listen(1);
  const auto port = listener.localEndpoint()->port;
  // The option -t 5 makes socat wait up to five seconds for the reply after its input has ended;
  // its default is shorter and the answer could be missed.
  testsupport::Child socat({"socat", "-t", "5", "-", "TCP:127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(socat.started());
  socat.write("hello from socat");
  socat.closeInput();
  auto connection = listener.accept(10.0);
  Data received;
  try {
    for (;;) {
      auto chunk = connection->receive(4096, 10.0);
      received.insert(received.end(), chunk.begin(), chunk.end());
      // Stops at 17 bytes, the 16 characters written plus the newline. One more receive would meet
      // the end of socat's input as a close by the peer, which also closes this socket, and the
      // reply could not be sent.
      if (received.size() >= 17) break;
    }
  } catch (const SocketError& error) {
    ADD_FAILURE() << error.description();
  }
  EXPECT_EQ(received, bytes("hello from socat\n"));
  connection->send(bytes("hello from us\n"), 5.0);
  connection->close();
  EXPECT_EQ(socat.readAll(), "hello from us\n");
  EXPECT_EQ(socat.waitFor(std::chrono::seconds(10)), 0);
}

}  // namespace
}  // namespace corvantis
