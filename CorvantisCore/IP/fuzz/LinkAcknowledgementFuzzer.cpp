// One buffer of the kernel's rtnetlink answer to the device requests of sequence 1 (veth pairs,
// aliases), read for its acknowledgement. Parsing never reads past the bytes given (ASan).

#include "CorvantisCore/IP/internal/LinkSocket.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // A copy of exactly the size, aligned as a receive buffer is.
    std::vector<std::uint8_t> answer(data, data + size);
    auto error = corvantis::internal::LinkSocket::acknowledgement(answer.data(), answer.size(), 1);
    if (error && *error < 0) __builtin_trap();
    return 0;
}
