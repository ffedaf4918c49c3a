// Punycode labels and names from servers and configurations, both ways.

#include "CorvantisCore/IP/Punycode.hpp"

#include <cstdio>
#include <cstdlib>

using corvantis::Punycode;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const Punycode punycode;
    if (auto decoded = punycode.decode(text)) {
        auto encoded = punycode.encode(*decoded);
        if (encoded && !punycode.decode(*encoded)) {
            std::fprintf(stderr, "encoded label does not decode: %s\n", encoded->c_str());
            std::abort();
        }
    }
    if (auto encoded = punycode.encode(text)) (void)punycode.decode(*encoded);
    if (auto name = punycode.encodeDomain(text)) (void)punycode.decodeDomain(*name);
    (void)punycode.decodeDomain(text);
    return 0;
}
