#include "platform/foundation/DescriptorPassing.hpp"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>

namespace platform {

ssize_t sendWithDescriptor(int socket, std::span<const std::uint8_t> bytes, int descriptor)
{
    if (bytes.empty()) {
        errno = EINVAL;
        return -1;
    }
    iovec vector{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &descriptor, sizeof(int));
    return ::sendmsg(socket, &message, MSG_NOSIGNAL);
}

ssize_t receiveWithDescriptors(int socket, std::span<std::uint8_t> bytes, std::vector<int>& descriptors, int flags,
                               std::size_t maximumDescriptors, bool* truncated)
{
    iovec vector{bytes.data(), bytes.size()};
    std::vector<cmsghdr> control((CMSG_SPACE(sizeof(int) * maximumDescriptors) + sizeof(cmsghdr) - 1) / sizeof(cmsghdr));
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = CMSG_SPACE(sizeof(int) * maximumDescriptors);
    const ssize_t n = ::recvmsg(socket, &message, flags | MSG_CMSG_CLOEXEC);
    if (truncated) *truncated = n >= 0 && (message.msg_flags & MSG_CTRUNC) != 0;
    if (n < 0) return n;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        for (std::size_t i = 0; i < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            descriptors.push_back(fd);
        }
    }
    return n;
}

} // namespace platform
