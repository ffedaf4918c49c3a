// Any bytes inflate to something or nothing, within the limit the request decoder uses.
#include "Tamberlyn/Shell/Gzip.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<std::uint8_t> input(data, data + size);
    const auto output = tamberlyn::gzipDecompress(input, 1 << 20);
    if (output && output->size() > (1u << 20)) __builtin_trap();
    return 0;
}
