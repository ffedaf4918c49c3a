#include "platform/foundation/DescriptorPassing.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {
namespace {

std::span<const std::uint8_t> bytesOf(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A pipe's end passed over a socket pair is the same pipe on arrival, close-on-exec there.
TEST(DescriptorPassing, ADescriptorArrivesWithItsBytes)
{
    int pair[2], pipeEnds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ASSERT_EQ(::pipe(pipeEnds), 0);
    ASSERT_EQ(sendWithDescriptor(pair[0], bytesOf("H"), pipeEnds[1]), 1);
    ::close(pipeEnds[1]);

    std::uint8_t byte = 0;
    std::vector<int> received;
    bool truncated = true;
    ASSERT_EQ(receiveWithDescriptors(pair[1], {&byte, 1}, received, 0, 4, &truncated), 1);
    EXPECT_EQ(byte, 'H');
    EXPECT_FALSE(truncated);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(::fcntl(received[0], F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    ASSERT_EQ(::write(received[0], "through", 7), 7);
    ::close(received[0]);
    char text[16] = {};
    EXPECT_EQ(::read(pipeEnds[0], text, sizeof text), 7);
    EXPECT_STREQ(text, "through");

    // Without room for descriptors they are dropped and the receiver is told.
    ASSERT_EQ(sendWithDescriptor(pair[0], bytesOf("H"), pipeEnds[0]), 1);
    received.clear();
    ASSERT_EQ(receiveWithDescriptors(pair[1], {&byte, 1}, received, 0, 0, &truncated), 1);
    EXPECT_TRUE(truncated);
    EXPECT_TRUE(received.empty());
    ::close(pipeEnds[0]);

    // No bytes, no descriptor; a peer that has gone is an error, not SIGPIPE.
    errno = 0;
    EXPECT_EQ(sendWithDescriptor(pair[0], {}, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    ::close(pair[1]);
    EXPECT_EQ(sendWithDescriptor(pair[0], bytesOf("H"), 0), -1);
    EXPECT_EQ(errno, EPIPE);
    ::close(pair[0]);
}

} // namespace
} // namespace platform
