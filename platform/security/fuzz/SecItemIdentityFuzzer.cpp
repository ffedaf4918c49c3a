// A stored identity item, which any program on the session bus can write: its "sha256" and
// "chain" attributes and its secret, given as three lines (the secret is the rest).

#include "platform/security/SecItemIdentity.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::size_t first = text.find('\n');
    if (first == std::string_view::npos)
        return 0;
    std::size_t second = text.find('\n', first + 1);
    if (second == std::string_view::npos)
        return 0;
    platform::Data secret(data + second + 1, data + size);
    auto identity = platform::detail::identityFromStored(text.substr(0, first), text.substr(first + 1, second - first - 1),
                                                         secret);
    if (identity) {
        // What was read is what a store writes again.
        if (identity->certificateChain.empty() || identity->privateKey != secret ||
            platform::detail::sha256Hex(identity->certificateChain.front()) != text.substr(0, first))
            __builtin_trap();
    }
    return 0;
}
