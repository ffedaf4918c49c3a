// The configuration the adapter receives, filtered before openvpn reads it, and the word
// splitting it and the script commands share: split words join and split back unchanged.

#include "platform/openvpn/ConfigurationWords.hpp"
#include "platform/openvpn/OpenVPNConfigurationFilter.hpp"

#include <cstdio>
#include <cstdlib>

using namespace platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto filtered = filterConfiguration(text);
    (void)filterConfiguration(filtered.text);
    for (std::size_t start = 0; start < text.size();) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        auto words = splitConfigurationWords(text.substr(start, end - start));
        auto joined = joinConfigurationWords(words);
        if (splitConfigurationWords(joined) != words) {
            std::fprintf(stderr, "joined words split differently: %s\n", joined.c_str());
            std::abort();
        }
        start = end + 1;
    }
    return 0;
}
