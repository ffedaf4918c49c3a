#include "platform/netfilter/FlowOwner.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {
namespace {

struct Socket {
    int fd;
    explicit Socket(int type) : fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {}
    ~Socket() { ::close(fd); }
    std::uint16_t port() const
    {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    }
};

sockaddr_in loopback(std::uint16_t port = 0)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

PacketFlow flowOf(int protocol, std::uint16_t localPort, std::uint16_t remotePort)
{
    PacketFlow flow;
    flow.family = AF_INET;
    flow.protocol = protocol;
    flow.localAddress = {127, 0, 0, 1};
    flow.remoteAddress = {127, 0, 0, 1};
    flow.localPort = localPort;
    flow.remotePort = remotePort;
    return flow;
}

TEST(FlowOwner, FindsTheProcessHoldingTheFlowsSocket)
{
    Socket listener(SOCK_STREAM);
    auto any = loopback();
    ASSERT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(::listen(listener.fd, 1), 0);
    Socket client(SOCK_STREAM);
    auto to = loopback(listener.port());
    ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);

    // An unconnected UDP socket is found by its local endpoint alone.
    Socket datagram(SOCK_DGRAM);
    ASSERT_EQ(::bind(datagram.fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);

    FlowOwner owners;
    for (const auto& flow : {flowOf(IPPROTO_TCP, client.port(), listener.port()), flowOf(IPPROTO_UDP, datagram.port(), 53)}) {
        SCOPED_TRACE(flow.protocol);
        auto token = owners.auditToken(flow);
        ASSERT_TRUE(token);
        EXPECT_EQ(token->pid, ::getpid());
        EXPECT_EQ(token->euid, ::geteuid());
        EXPECT_GE(token->pidfd, 0);
        ::close(token->pidfd);
    }
    // The same flow again comes from the cache and is checked against the process.
    auto again = owners.auditToken(flowOf(IPPROTO_TCP, client.port(), listener.port()));
    ASSERT_TRUE(again);
    ::close(again->pidfd);
}

TEST(FlowOwner, NoOwnerForASocketNobodyHolds)
{
    std::uint16_t port;
    {
        Socket gone(SOCK_DGRAM);
        auto any = loopback();
        ASSERT_EQ(::bind(gone.fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
        port = gone.port();
    }
    FlowOwner owners;
    EXPECT_FALSE(owners.auditToken(flowOf(IPPROTO_UDP, port, 53)));
    // The other end's port is no local socket of that flow.
    EXPECT_FALSE(owners.auditToken(flowOf(IPPROTO_TCP, port, 80)));
}

} // namespace
} // namespace platform
