// Queued packets as the kernel hands them over: whatever parses names a TCP or UDP flow whose
// addresses print, and parsing never reads past the bytes given (ASan).

#include "platform/netfilter/PacketFlow.hpp"

#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // A copy of exactly the size, so that any read past it is caught.
    std::vector<std::uint8_t> bytes(data, data + size);
    auto flow = platform::parsePacketFlow(bytes.data(), bytes.size());
    if (!flow) return 0;
    if (flow->family != AF_INET && flow->family != AF_INET6) std::abort();
    if (flow->protocol != IPPROTO_TCP && flow->protocol != IPPROTO_UDP) std::abort();
    if (flow->localAddressText().empty() || flow->remoteAddressText().empty()) std::abort();
    return 0;
}
