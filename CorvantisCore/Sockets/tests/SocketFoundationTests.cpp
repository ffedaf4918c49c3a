#include <atomic>
#include <cerrno>
#include <cmath>
#include <climits>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "CorvantisCore/Sockets/AsyncOperationLock.hpp"
#include "CorvantisCore/Sockets/SocketEndpoint.hpp"
#include "CorvantisCore/Sockets/SocketError.hpp"
#include "CorvantisCore/Sockets/SocketEventEmitter.hpp"
#include "CorvantisCore/Sockets/SocketSupport.hpp"
#include "SocketTestSupport.hpp"

namespace corvantis {
namespace {

using testing::loopback4;
using testing::secondsSince;

template <typename F>
SocketError thrown(F&& body) {
  return testing::thrown(std::forward<F>(body), SocketError::closed());
}

TEST(SocketErrorTest, DescriptionsAreTheFixedTexts) {
  struct Case {
    SocketError error;
    std::string description;
  };
  const std::vector<Case> cases = {
      {SocketError::invalidArgument("x"), "Invalid argument: x"},
      {SocketError::invalidAddress("y"), "Invalid address: y"},
      {SocketError::unsupportedPlatform("z"), "Unsupported platform: z"},
      {SocketError::hostResolutionFailed("h"), "Host resolution failed: h"},
      {SocketError::systemCall("connect", ECONNREFUSED, "Connection refused"),
       "connect failed (" + std::to_string(ECONNREFUSED) + "): Connection refused"},
      {SocketError::timedOut(), "Operation timed out"},
      {SocketError::closed(), "Socket is closed"},
      {SocketError::connectionClosed(), "Connection was closed by the peer"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.description(), c.description);
    EXPECT_STREQ(c.error.what(), c.description.c_str());
  }
}

TEST(SocketErrorTest, SystemCallMessageComesFromTheErrno) {
  const auto error = SocketError::systemCall("recv", ECONNRESET);
  EXPECT_EQ(error.function(), "recv");
  EXPECT_EQ(error.code(), ECONNRESET);
  EXPECT_EQ(error.message(), errnoMessage(ECONNRESET));
  EXPECT_FALSE(error.message().empty());
  EXPECT_NE(error.message().find("reset"), std::string::npos);
  EXPECT_EQ(SocketError::closed(), SocketError::closed());
  EXPECT_FALSE(SocketError::closed() == SocketError::connectionClosed());
}

TEST(SocketEndpointTest, DescriptionBracketsIPv6AndKeepsTheScope) {
  EXPECT_EQ((SocketEndpoint{*IPAddress::fromString("10.0.0.1"), 80}.description()), "10.0.0.1:80");
  EXPECT_EQ((SocketEndpoint{*IPAddress::fromString("::1"), 80}.description()), "[::1]:80");
  auto scoped = *IPAddress::fromString("fe80::1");
  scoped.setLinkLocalScope(1);
  const auto text = SocketEndpoint{scoped, 443}.description();
  EXPECT_EQ(text.front(), '[');
  EXPECT_NE(text.find('%'), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 5), "]:443");
  EXPECT_EQ((SocketEndpoint{loopback4(), 1}), (SocketEndpoint{loopback4(), 1}));
  EXPECT_NE((SocketEndpoint{loopback4(), 1}), (SocketEndpoint{loopback4(), 2}));
}

TEST(SocketDeadlineTest, TimeoutsBecomeMonotonicDeadlines) {
  EXPECT_FALSE(makeDeadline(std::nullopt));
  for (double bad : {-1.0, -0.001, std::nan("")}) {
    const auto error = thrown([&] { makeDeadline(bad); });
    EXPECT_EQ(error.kind(), SocketError::Kind::invalidArgument);
    EXPECT_EQ(error.text(), "timeout must be >= 0");
  }
  EXPECT_EQ(*makeDeadline(1e12), std::numeric_limits<std::uint64_t>::max());
  const auto before = monotonicNanoseconds();
  const auto deadline = *makeDeadline(2.0);
  EXPECT_GE(deadline, before + 2'000'000'000ULL);
  EXPECT_LE(deadline, monotonicNanoseconds() + 2'000'000'000ULL);

  // A deadline of now: the next wait is refused at once.
  const auto now = makeDeadline(0.0);
  EXPECT_EQ(thrown([&] { remainingTime(now); }).kind(), SocketError::Kind::timedOut);
  EXPECT_FALSE(remainingTime(std::nullopt));
  const auto left = remainingTime(makeDeadline(10.0));
  ASSERT_TRUE(left);
  EXPECT_GT(*left, 9.0);
  EXPECT_LE(*left, 10.0);
}

TEST(SocketDeadlineTest, PollTimeoutMilliseconds) {
  EXPECT_EQ(pollTimeoutMilliseconds(std::nullopt), -1);
  EXPECT_EQ(pollTimeoutMilliseconds(0.0), 0);
  EXPECT_EQ(pollTimeoutMilliseconds(1.2345), 1234);
  EXPECT_EQ(pollTimeoutMilliseconds(1e12), INT_MAX);
  EXPECT_EQ(thrown([] { pollTimeoutMilliseconds(-1.0); }).text(), "timeout must be >= 0");
}

TEST(SocketAddressTest, IPAddressesAndWildcards) {
  const auto v4 = makeSocketAddress(*IPAddress::fromString("10.1.2.3"), 8080);
  ASSERT_EQ(v4.length, sizeof(sockaddr_in));
  const auto* in = reinterpret_cast<const sockaddr_in*>(&v4.storage);
  EXPECT_EQ(in->sin_family, AF_INET);
  EXPECT_EQ(ntohs(in->sin_port), 8080);
  EXPECT_EQ(ntohl(in->sin_addr.s_addr), 0x0a010203u);

  auto scoped = *IPAddress::fromString("fe80::1");
  scoped.setLinkLocalScope(3);
  const auto v6 = makeSocketAddress(scoped, 53);
  ASSERT_EQ(v6.length, sizeof(sockaddr_in6));
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&v6.storage);
  EXPECT_EQ(in6->sin6_family, AF_INET6);
  EXPECT_EQ(ntohs(in6->sin6_port), 53);
  EXPECT_EQ(in6->sin6_scope_id, 3u);
  EXPECT_EQ(socketEndpoint(v6), (SocketEndpoint{scoped, 53}));

  const auto any4 = makeWildcardSocketAddress(IPAddress::Family::IPv4, 7);
  EXPECT_EQ(any4.length, sizeof(sockaddr_in));
  EXPECT_EQ(socketEndpoint(any4), (SocketEndpoint{*IPAddress::fromString("0.0.0.0"), 7}));
  const auto any6 = makeWildcardSocketAddress(IPAddress::Family::IPv6, 7);
  EXPECT_EQ(any6.length, sizeof(sockaddr_in6));
  EXPECT_EQ(socketEndpoint(any6), (SocketEndpoint{*IPAddress::fromString("::"), 7}));

  SocketAddress unix;
  unix.storage.ss_family = AF_UNIX;
  EXPECT_FALSE(socketEndpoint(unix));
}

TEST(SocketAddressTest, UnixPathLimitsComeFromTheAddressStructure) {
  const std::size_t limit = sizeof(sockaddr_un::sun_path) - 1;
  EXPECT_EQ(unixSocketPathLimit(), limit);
  struct Case {
    std::string path;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"/" + std::string(limit - 1, 'a'), std::nullopt},
      {"/" + std::string(limit, 'a'), "Unix socket path exceeds the platform limit"},
      {"", "Unix socket path must not be empty"},
      {std::string("/tmp/a\0b", 8), "Unix socket path contains an embedded NUL byte"},
      // The NUL test comes before the length test.
      {std::string("/x\0", 3) + std::string(200, 'b'), "Unix socket path contains an embedded NUL byte"},
  };
  for (const auto& c : cases) {
    if (c.error) {
      const auto error = thrown([&] { makeUnixSocketAddress(c.path); });
      EXPECT_EQ(error.kind(), SocketError::Kind::invalidAddress);
      EXPECT_EQ(error.text(), *c.error);
    } else {
      const auto address = makeUnixSocketAddress(c.path);
      EXPECT_EQ(address.storage.ss_family, AF_UNIX);
      EXPECT_EQ(unixSocketPath(address), c.path);
    }
  }
  SocketAddress unbound;
  unbound.storage.ss_family = AF_UNIX;
  EXPECT_FALSE(unixSocketPath(unbound));
}

TEST(MakeSocketTest, NonBlockingAndCloseOnExec) {
  const int descriptor = makeSocket(AF_INET, SOCK_STREAM, 0);
  EXPECT_TRUE(::fcntl(descriptor, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(::fcntl(descriptor, F_GETFD) & FD_CLOEXEC);
  ::close(descriptor);
  const auto error = thrown([] { makeSocket(12345, SOCK_STREAM, 0); });
  EXPECT_EQ(error.function(), "socket");
  EXPECT_EQ(error.code(), EAFNOSUPPORT);
}

class PollTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair_), 0); }
  void TearDown() override {
    for (int& d : pair_) {
      if (d >= 0) ::close(d);
    }
  }
  void closePeer() {
    ::close(pair_[1]);
    pair_[1] = -1;
  }
  int pair_[2] = {-1, -1};
};

TEST_F(PollTest, ReadableWithHangUpStillReturnsTheData) {
  ASSERT_EQ(::write(pair_[1], "x", 1), 1);
  closePeer();
  const auto ready = pollSocket(pair_[0], SocketWaitEvents::read(), 1.0);
  EXPECT_TRUE(ready.contains(SocketReadyEvents::readable()));
  EXPECT_TRUE(ready.contains(SocketReadyEvents::hangUp()));
}

TEST_F(PollTest, HangUpAloneIsConnectionClosed) {
  ::shutdown(pair_[0], SHUT_RDWR);
  EXPECT_EQ(thrown([&] { pollSocket(pair_[0], SocketWaitEvents::write(), 1.0); }).kind(),
            SocketError::Kind::connectionClosed);
}

TEST_F(PollTest, TimeoutAndInvalidDescriptor) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(thrown([&] { pollSocket(pair_[0], SocketWaitEvents::read(), 0.2); }).kind(), SocketError::Kind::timedOut);
  EXPECT_GE(secondsSince(start), 0.19);
  EXPECT_EQ(thrown([&] { pollSocket(pair_[0], SocketWaitEvents::read(), 0.0); }).kind(), SocketError::Kind::timedOut);
  // A number that is no open descriptor.
  const int unused = ::dup(pair_[0]);
  ::close(unused);
  EXPECT_EQ(thrown([&] { pollSocket(unused, SocketWaitEvents::read(), 1.0); }).kind(), SocketError::Kind::closed);
}

TEST_F(PollTest, WakeDescriptorEndsAWaitWithoutLimitAsClosed) {
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::eventfd_write(wake, 1);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(thrown([&] { pollSocket(pair_[0], SocketWaitEvents::read(), std::nullopt, wake); }).kind(),
            SocketError::Kind::closed);
  EXPECT_LT(secondsSince(start), 5.0);
  waker.join();
  ::close(wake);
}

TEST_F(PollTest, CancellingTheTokenEndsTheWait) {
  platform::CancellationToken token;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    token.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(waitForEvent(pair_[0], SocketWaitEvents::read(), std::nullopt, -1, token), CancellationError);
  EXPECT_LT(secondsSince(start), 5.0);
  canceller.join();
  // Already cancelled: no wait at all.
  EXPECT_THROW(waitForEvent(pair_[0], SocketWaitEvents::read(), std::nullopt, -1, token), CancellationError);
}

// Linux reports a refused connect as POLLOUT|POLLERR|POLLHUP; the pending error must win.
TEST(PollRefusedConnectTest, WriteWaitReportsThePendingError) {
  // A port that nobody listens on: bound but not listening.
  const int holder = makeSocket(AF_INET, SOCK_STREAM, 0);
  auto address = makeSocketAddress(loopback4(), 0);
  ASSERT_EQ(::bind(holder, address.pointer(), address.length), 0);
  const auto bound = *socketEndpoint(socketLocalEndpoint(holder));

  const int client = makeSocket(AF_INET, SOCK_STREAM, 0);
  const auto target = makeSocketAddress(bound.address, bound.port);
  const int result = ::connect(client, target.pointer(), target.length);
  if (result != 0 && errno == ECONNREFUSED) {
    GTEST_SKIP() << "refused synchronously";
  }
  ASSERT_EQ(errno, EINPROGRESS);
  const auto error = thrown([&] { pollSocket(client, SocketWaitEvents::write(), 5.0); });
  EXPECT_EQ(error.kind(), SocketError::Kind::systemCall);
  EXPECT_EQ(error.function(), "poll");
  EXPECT_EQ(error.code(), ECONNREFUSED);
  ::close(client);
  ::close(holder);
}

TEST(AsyncOperationLockTest, WaitersAreServedInArrivalOrder) {
  AsyncOperationLock lock;
  ASSERT_TRUE(lock.lock());
  std::mutex orderMutex;
  std::vector<int> order;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      ASSERT_TRUE(lock.lock());
      {
        std::lock_guard guard(orderMutex);
        order.push_back(i);
      }
      lock.unlock();
    });
    // Each waiter queued before the next one starts.
    while (lock.waiterCount() != static_cast<std::size_t>(i + 1)) std::this_thread::yield();
  }
  lock.unlock();
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_FALSE(lock.isLocked());
  lock.unlock();  // a free lock stays free
  EXPECT_FALSE(lock.isLocked());
}

TEST(AsyncOperationLockTest, CancelledWaiterLeavesTheQueue) {
  AsyncOperationLock lock;
  ASSERT_TRUE(lock.lock());
  platform::CancellationToken token;
  std::atomic<bool> cancelledResult{true};
  std::thread cancelled([&] { cancelledResult = lock.lock(token); });
  while (lock.waiterCount() != 1) std::this_thread::yield();
  std::atomic<bool> nextGotIt{false};
  std::thread next([&] {
    nextGotIt = lock.lock();
    lock.unlock();
  });
  while (lock.waiterCount() != 2) std::this_thread::yield();
  token.cancel();
  cancelled.join();
  EXPECT_FALSE(cancelledResult);
  lock.unlock();
  next.join();
  EXPECT_TRUE(nextGotIt);
  EXPECT_FALSE(lock.isLocked());
}

TEST(SocketEventEmitterTest, FinishDeliversBufferedEventsThenEnds) {
  SocketEventEmitter<int> emitter;
  emitter.yield(1);
  emitter.yield(2);
  emitter.finish();
  emitter.yield(3);
  emitter.finish();
  const auto& stream = emitter.stream();
  EXPECT_EQ(stream.next(), 1);
  EXPECT_EQ(stream.next(), 2);
  EXPECT_EQ(stream.next(), std::nullopt);
}

TEST(SocketEventEmitterTest, KeepsTheNewest256) {
  SocketEventEmitter<int> emitter;
  for (int i = 0; i < 300; ++i) emitter.yield(i);
  emitter.finish();
  const auto events = testing::drain(emitter.stream());
  ASSERT_EQ(events.size(), 256u);
  EXPECT_EQ(events.front(), 44);
  EXPECT_EQ(events.back(), 299);
}

}  // namespace
}  // namespace corvantis
