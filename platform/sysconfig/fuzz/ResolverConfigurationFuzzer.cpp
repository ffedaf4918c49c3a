// The resolver file as the dynamic store's system keys read it; anyone with root, and every
// network manager, writes it. Whatever is read is a list of words.

#include "platform/sysconfig/SystemNetworkState.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

using platform::PropertyList;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto dns = platform::SystemNetworkState::resolverConfiguration(text);
    for (const auto& [key, value] : dns) {
        if (key != "ServerAddresses" && key != "SearchDomains") __builtin_trap();
        const auto* words = value.asArray();
        if (!words || words->empty()) __builtin_trap();
        for (const auto& word : *words) {
            const auto* string = word.asString();
            if (!string || string->empty() || string->find_first_of(" \t\n") != std::string::npos) __builtin_trap();
        }
    }
    return 0;
}
