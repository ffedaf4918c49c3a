#include "platform/ipc/SocketHolders.hpp"

#include <gtest/gtest.h>

#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace platform;

std::uint32_t inodeOf(int fd)
{
    struct stat info {};
    ::fstat(fd, &info);
    return static_cast<std::uint32_t>(info.st_ino);
}

TEST(SocketHoldersTest, TheOtherEndIsFoundAndEveryProcessHoldingItIsSeen)
{
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    EXPECT_EQ(unixPeerInode(pair[0]), inodeOf(pair[1]));
    EXPECT_EQ(socketHolders(inodeOf(pair[1])), std::vector<pid_t>{::getpid()});
    EXPECT_TRUE(peerAloneHoldsSocket(pair[0], ::getpid()));
    EXPECT_FALSE(peerAloneHoldsSocket(pair[0], ::getppid())) << "a process that does not hold it";

    // A child holds both ends for as long as it runs.
    int wait[2];
    ASSERT_EQ(::pipe2(wait, O_CLOEXEC), 0);
    pid_t child = ::fork();
    if (child == 0) {
        char byte;
        ::close(wait[1]);
        (void)!::read(wait[0], &byte, 1);
        ::_exit(0);
    }
    ::close(wait[0]);
    auto holders = socketHolders(inodeOf(pair[1]));
    ASSERT_TRUE(holders);
    std::sort(holders->begin(), holders->end());
    std::vector<pid_t> both{::getpid(), child};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(*holders, both);
    EXPECT_FALSE(peerAloneHoldsSocket(pair[0], ::getpid()));
    ::close(wait[1]);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(peerAloneHoldsSocket(pair[0], ::getpid()));
    ::close(pair[0]);
    ::close(pair[1]);
}

TEST(SocketHoldersTest, LinkTextsAndDiagnosticsReplies)
{
    struct Link {
        const char* text;
        std::optional<std::uint32_t> inode;
    };
    for (const auto& c : {Link{"socket:[272285]", 272285u}, Link{"socket:[0]", 0u}, Link{"socket:[4294967295]", 4294967295u},
                          Link{"socket:[4294967296]", std::nullopt}, Link{"socket:[012]", std::nullopt},
                          Link{"socket:[]", std::nullopt}, Link{"socket:[12", std::nullopt},
                          Link{"socket:[+12]", std::nullopt}, Link{"pipe:[12]", std::nullopt},
                          Link{"/tmp/socket:[12]", std::nullopt}})
        EXPECT_EQ(socketInodeFromLink(c.text), c.inode) << c.text;

    // A reply as the kernel writes it: header, the socket's record, its peer attribute.
    auto reply = [](std::uint32_t inode, std::uint32_t sequence, std::uint16_t type, std::uint32_t peer) {
        struct {
            nlmsghdr header;
            unix_diag_msg diag;
            struct {
                std::uint16_t length, type;
                std::uint32_t peer;
            } attribute;
        } message{};
        message.header.nlmsg_len = sizeof message;
        message.header.nlmsg_type = type;
        message.header.nlmsg_seq = sequence;
        message.diag.udiag_family = AF_UNIX;
        message.diag.udiag_ino = inode;
        message.attribute = {8, UNIX_DIAG_PEER, peer};
        Data bytes(sizeof message);
        std::memcpy(bytes.data(), &message, sizeof message);
        return bytes;
    };
    EXPECT_EQ(unixPeerFromReply(reply(5, 9, SOCK_DIAG_BY_FAMILY, 6), 5, 9), 6u);
    EXPECT_EQ(unixPeerFromReply(reply(5, 9, SOCK_DIAG_BY_FAMILY, 6), 7, 9), std::nullopt) << "another socket's";
    EXPECT_EQ(unixPeerFromReply(reply(5, 8, SOCK_DIAG_BY_FAMILY, 6), 5, 9), std::nullopt) << "another request's";
    EXPECT_EQ(unixPeerFromReply(reply(5, 9, NLMSG_ERROR, 6), 5, 9), std::nullopt);
    EXPECT_EQ(unixPeerFromReply(reply(5, 9, SOCK_DIAG_BY_FAMILY, 0), 5, 9), std::nullopt) << "not connected";
    auto cut = reply(5, 9, SOCK_DIAG_BY_FAMILY, 6);
    cut.resize(cut.size() - 2);
    EXPECT_EQ(unixPeerFromReply(cut, 5, 9), std::nullopt) << "shorter than it says";
    EXPECT_EQ(unixPeerFromReply({}, 5, 9), std::nullopt);
}

} // namespace
