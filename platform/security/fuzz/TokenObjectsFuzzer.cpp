// What a token reports of its objects (IDs and certificate values) and its ECDSA signatures:
// pairs or nothing, never a crash.

#include "platform/security/TokenIdentities.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    // First byte: the ID length; the rest: one certificate's value, and a key of the same ID.
    std::size_t idLength = data[0] % 8;
    if (size < 1 + idLength)
        return 0;
    platform::Data id(data + 1, data + 1 + idLength);
    platform::Data value(data + 1 + idLength, data + size);
    auto pairs = platform::detail::pairTokenObjects({{id, value}}, {{id, {}}});
    if (pairs.size() > 1 || (!pairs.empty() && (id.empty() || pairs.front().keySizeInBits <= 0)))
        __builtin_trap();
    auto der = platform::detail::ecdsaSignatureToDer(value);
    if (der && (value.empty() || value.size() % 2 != 0))
        __builtin_trap();
    platform::detail::tokenIdentifier(id, value);
    return 0;
}
