#include "platform/netfilter/PacketObserver.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace platform {

std::unique_ptr<PacketObserver> PacketObserver::open(Callback callback, std::string* error)
{
    std::unique_ptr<PacketObserver> observer(new PacketObserver());
    observer->callback_ = std::move(callback);
    observer->fd_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (observer->fd_ < 0 || ::pipe2(observer->wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        if (error) *error = std::string("packet socket: ") + std::strerror(errno);
        return nullptr;
    }
    observer->thread_ = std::thread([raw = observer.get()] { raw->run(); });
    return observer;
}

PacketObserver::~PacketObserver()
{
    close();
    for (int fd : {fd_, wake_[0], wake_[1]})
        if (fd >= 0) ::close(fd);
}

void PacketObserver::close()
{
    if (!thread_.joinable()) return;
    const char byte = 0;
    (void)!::write(wake_[1], &byte, 1);
    thread_.join();
}

void PacketObserver::run()
{
    pthread_setname_np(pthread_self(), "packet observer");
    std::vector<std::uint8_t> buffer(0x10000);
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        sockaddr_ll from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                                     reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == ENOBUFS) continue;
            return;
        }
        NWInterface interface;
        char name[IF_NAMESIZE] = {};
        if (::if_indextoname(static_cast<unsigned>(from.sll_ifindex), name)) interface.name = name;
        interface.type = from.sll_hatype == ARPHRD_LOOPBACK ? NWInterfaceType::loopback
                         : from.sll_hatype == ARPHRD_ETHER  ? NWInterfaceType::wiredEthernet
                                                            : NWInterfaceType::other;
        const auto direction =
            from.sll_pkttype == PACKET_OUTGOING ? NETrafficDirection::outbound : NETrafficDirection::inbound;
        const std::size_t length = std::min(static_cast<std::size_t>(n), buffer.size());
        callback_(interface, direction, buffer.data(), length);
    }
}

} // namespace platform
