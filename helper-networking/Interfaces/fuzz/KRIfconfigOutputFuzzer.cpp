#include "helper-networking/Interfaces/KRNetworkInterface.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The interface tool's output, split at line ends as getIfconfigData splits it. Every entry
// read must be one of the four kinds, with the value its kind carries.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        const auto end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    for (const auto& entry : kr::KRNetworkInterface::parseIfconfigOutput(lines)) {
        if (entry.kind == "ether") {
            if (!entry.ether) __builtin_trap();
            (void)entry.ether->address();
        } else if (entry.kind == "inet" || entry.kind == "inet6") {
            if (!entry.network) __builtin_trap();
            (void)entry.network->addressAndMask();
            if (entry.destination) (void)entry.destination->address();
        } else if (entry.kind != "mtu") {
            __builtin_trap();
        }
    }
    return 0;
}
