#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <thread>

#include "com_corvantis_TamberlynHelper/DNS/DNSLoadSteering.hpp"

namespace tamberlyn::helper::dns {
namespace {

using namespace std::chrono_literals;

// Two sockets of one reuseport group on a loopback port, as two loops' listeners are.
class SteeringGroup : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int& fd : group) {
      fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ASSERT_GE(fd, 0);
      int on = 1;
      ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on), 0);
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      socklen_t length = sizeof address;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    }
  }
  void TearDown() override {
    for (int fd : group)
      if (fd >= 0) ::close(fd);
  }

  // One datagram from each of `senders` fresh sockets; how many each group socket got.
  std::array<int, 2> deliver(int senders) {
    for (int i = 0; i < senders; ++i) {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ::sendto(fd, "q", 1, 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
      ::close(fd);
    }
    std::array<int, 2> got{0, 0};
    for (int waited = 0; got[0] + got[1] < senders && waited < 200; ++waited) {
      for (int g = 0; g < 2; ++g) {
        char byte;
        while (::recv(group[g], &byte, 1, 0) == 1) ++got[g];
      }
      if (got[0] + got[1] < senders) std::this_thread::sleep_for(5ms);
    }
    return got;
  }

  std::array<int, 2> group{-1, -1};
  sockaddr_in address{AF_INET, 0, {htonl(INADDR_LOOPBACK)}, {}};
};

TEST_F(SteeringGroup, OneLoopTakesALightLoadAndAllLoopsAHeavyOne) {
  DNSLoadSteering steering({.spreadAbove = 1000, .concentrateBelow = 200, .window = 30ms});
  ASSERT_TRUE(steering.start(group[0]));
  EXPECT_EQ(deliver(32), (std::array<int, 2>{32, 0}));

  // Far more than 1000 a second over one window: the kernel's hash spreads them again.
  for (int i = 0; i < 200; ++i) steering.noteRequest(group[1]);
  std::this_thread::sleep_for(35ms);
  steering.noteRequest(group[1]);
  EXPECT_FALSE(steering.concentrated());
  const auto spread = deliver(32);
  EXPECT_EQ(spread[0] + spread[1], 32);
  EXPECT_GT(spread[1], 0);

  // A rate between the two thresholds changes nothing; below the lower one, one loop again.
  for (int i = 0; i < 20; ++i) steering.noteRequest(group[0]);
  std::this_thread::sleep_for(35ms);
  steering.noteRequest(group[0]);
  EXPECT_FALSE(steering.concentrated());
  std::this_thread::sleep_for(35ms);
  steering.noteRequest(group[0]);
  EXPECT_TRUE(steering.concentrated());
  EXPECT_EQ(deliver(32), (std::array<int, 2>{32, 0}));
}

// One loop that cannot keep up serves less than the spreading rate, so its rate alone would
// keep it alone for good: its backlog and its drops spread the load whatever the rate.
TEST_F(SteeringGroup, OneLoopThatFallsBehindSpreadsAtAnyRate) {
  int small = 4096;
  ASSERT_EQ(::setsockopt(group[0], SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  DNSLoadSteering steering({.spreadAbove = 1e9, .concentrateBelow = 0, .window = 30ms});
  ASSERT_TRUE(steering.start(group[0]));
  std::this_thread::sleep_for(35ms);
  steering.noteRequest(group[0]);
  EXPECT_TRUE(steering.concentrated()) << "an empty queue keeps one loop";

  // Requests waiting unread on the first socket, more than its small buffer takes.
  const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const std::string request(200, 'q');
  for (int i = 0; i < 100; ++i)
    ::sendto(sender, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::close(sender);
  std::this_thread::sleep_for(35ms);
  steering.noteRequest(group[0]);
  EXPECT_FALSE(steering.concentrated());
}

}  // namespace
}  // namespace tamberlyn::helper::dns
