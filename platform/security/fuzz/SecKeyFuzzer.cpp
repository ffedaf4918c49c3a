// Key bytes handed in from outside (PEM bodies, certificates, the store): a key or nothing.

#include "platform/security/SecKey.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte picks the type and class.
    using platform::SecItem;
    auto type = (data[0] & 1) ? SecItem::KeyType::ec : SecItem::KeyType::rsa;
    auto keyClass = (data[0] & 2) ? SecItem::KeyClass::privateKey : SecItem::KeyClass::publicKey;
    auto key = platform::SecKey::createWithData({data + 1, size - 1}, type, keyClass);
    if (key) {
        // Its own external form makes the same key again.
        auto again = platform::SecKey::createWithData(key->externalRepresentation(), type, keyClass);
        if (!again || again->applicationLabel() != key->applicationLabel())
            __builtin_trap();
    }
    return 0;
}
