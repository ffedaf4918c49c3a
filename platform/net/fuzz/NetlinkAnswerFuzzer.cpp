// One buffer of the kernel's rtnetlink answer to a request of sequence 1, walked as the client
// walks it, with each message it hands on read as a link, a route and an address. The first
// byte chooses a dump or a plain request (bit 0), IPv6 (bit 1) and the cloned-route pass
// (bit 2). Parsing never reads past the bytes given (ASan).

#include "platform/net/Netlink.hpp"

#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    const bool dump = data[0] & 1;
    const int family = (data[0] & 2) ? AF_INET6 : AF_INET;
    const bool cloned = data[0] & 4;
    static const std::vector<std::uint8_t> local4{192, 168, 1, 5};
    static const std::vector<std::uint8_t> local6{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    // A copy of exactly the answer's size, aligned as a receive buffer is.
    std::vector<std::uint8_t> answer(data + 1, data + size);
    std::size_t handed = 0;
    auto rc = platform::readAnswer(answer.data(), answer.size(), 1, dump, [&](const nlmsghdr* message) {
        ++handed;
        if (auto link = platform::linkFromMessage(message))
            if (link->name.size() > message->nlmsg_len) __builtin_trap();
        if (auto route = platform::routeFromMessage(message, family, cloned)) {
            if (route->family != family || route->table != RT_TABLE_MAIN) __builtin_trap();
            if (cloned != ((route->flags & RTM_F_CLONED) != 0)) __builtin_trap();
        }
        (void)platform::interfaceWithLocalAddress(message, family, family == AF_INET ? local4 : local6);
    });
    if (!dump && handed > 1) __builtin_trap();
    if (rc && *rc < 0) __builtin_trap();
    return 0;
}
