#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "CorvantisCore/Sockets/internal/SocketDescriptor.hpp"

namespace corvantis::internal {
namespace {

bool isOpen(int descriptor) { return ::fcntl(descriptor, F_GETFD) != -1; }

// A close while an operation still uses the descriptor must not release the number: the system
// could hand it to another file, which the operation would then read or write.
TEST(SocketDescriptorTest, NumberIsReleasedOnlyAfterTheLastOperation) {
  const int number = makeSocket(AF_INET, SOCK_STREAM, 0);
  SocketDescriptor descriptor(number);
  {
    auto first = descriptor.use();
    auto second = descriptor.use();
    EXPECT_TRUE(descriptor.close());
    EXPECT_FALSE(descriptor.close());
    EXPECT_TRUE(descriptor.isClosed());
    EXPECT_THROW(descriptor.use(), SocketError);
    EXPECT_THROW(first.checkOpen(), SocketError);
    EXPECT_TRUE(isOpen(number));
    { auto moved = std::move(first); }
    EXPECT_TRUE(isOpen(number));
  }
  EXPECT_FALSE(isOpen(number));
  EXPECT_EQ(descriptor.number(), number);
}

TEST(SocketDescriptorTest, CloseWithNothingInFlightReleasesAtOnce) {
  const int number = makeSocket(AF_INET, SOCK_DGRAM, 0);
  SocketDescriptor descriptor(number);
  { auto use = descriptor.use(); }
  EXPECT_TRUE(isOpen(number));
  descriptor.close();
  EXPECT_FALSE(isOpen(number));
}

// The wait sees a close that happened before it started, as well as one during it.
TEST(SocketDescriptorTest, WaitAfterCloseEndsAsClosed) {
  SocketDescriptor descriptor(makeSocket(AF_INET, SOCK_DGRAM, 0));
  auto use = descriptor.use();
  descriptor.close();
  try {
    descriptor.wait(use, SocketWaitEvents::read(), std::nullopt, platform::CancellationToken::none());
    ADD_FAILURE() << "the wait returned";
  } catch (const SocketError& error) {
    EXPECT_EQ(error.kind(), SocketError::Kind::closed);
  }
}

}  // namespace
}  // namespace corvantis::internal
