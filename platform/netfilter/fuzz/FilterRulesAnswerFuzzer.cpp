// One buffer of the kernel's nftables answers as the filter's rules read them: the first byte's
// low bit chooses the table query's answer or the acknowledgements of a batch (to port 4242,
// the rest of the byte acknowledgements awaited). Parsing never reads past the bytes given (ASan).

#include "platform/netfilter/FilterRules.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    // A copy of exactly the answer's size, aligned as a receive buffer is.
    std::vector<std::uint8_t> answer(data + 1, data + size);
    if (data[0] & 1) {
        (void)platform::FilterRules::tableAnswerFound(answer.data(), answer.size());
        return 0;
    }
    const std::uint32_t awaited = data[0] >> 1;
    std::uint32_t pending = awaited;
    std::optional<std::string> error;
    platform::FilterRules::readAcknowledgements(answer.data(), answer.size(), 4242, pending, error);
    if (pending > awaited || (error && error->empty())) __builtin_trap();
    return 0;
}
