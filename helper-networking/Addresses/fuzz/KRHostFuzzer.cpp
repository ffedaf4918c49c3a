#include "helper-networking/Addresses/KRHost.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// Host names come from configuration text and URLs the application sends. A label Punycode
// encodes fits a DNS label beside "xn--" and decodes back to itself.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string encoded = kr::KRHost::IDNAEncodedString(text);
    (void)kr::KRHost::IDNADecodedString(encoded);
    (void)kr::KRHost::IDNADecodedString(text);
    if (auto label = kr::KRHost::punycodeEncodedString(text)) {
        if (label->size() + 4 > 63 || kr::KRHost::punycodeDecodedString(*label) != text) {
            std::fprintf(stderr, "label does not come back: %s\n", label->c_str());
            std::abort();
        }
    }
    return 0;
}
