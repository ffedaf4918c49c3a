#include "helper-networking/Addresses/KRHost.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

// Host names come from configuration text and URLs the application sends.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string encoded = kr::KRHost::IDNAEncodedString(text);
    (void)kr::KRHost::IDNADecodedString(encoded);
    (void)kr::KRHost::IDNADecodedString(text);
    return 0;
}
