#include "helper-networking/Addresses/KREtherAddress.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

// Ethernet-address texts come from the interface tool's output.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (auto address = kr::KREtherAddress::etherAddressWithAddress(text)) {
        if (!(kr::KREtherAddress::etherAddressWithAddress(address->address()) == address)) __builtin_trap();
    }
    return 0;
}
