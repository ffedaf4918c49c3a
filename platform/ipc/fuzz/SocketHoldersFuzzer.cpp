// What the peer check reads from the kernel: a socket diagnostics reply (its first eight bytes
// here choose the inode and sequence asked about) and the text of a descriptor link.

#include "platform/ipc/SocketHolders.hpp"

#include <cstdlib>
#include <cstring>
#include <string>

using namespace platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto inode = socketInodeFromLink(text)) {
        // Only a link that reads back the same is taken.
        if ("socket:[" + std::to_string(*inode) + "]" != text) std::abort();
    }
    if (size < 8) return 0;
    std::uint32_t inode, sequence;
    std::memcpy(&inode, data, 4);
    std::memcpy(&sequence, data + 4, 4);
    (void)unixPeerFromReply(std::span(data + 8, size - 8), inode, sequence);
    // The request this side builds is always a whole message.
    if (unixPeerRequest(inode, sequence).size() < 16) std::abort();
    return 0;
}
