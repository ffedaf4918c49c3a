// PKCS#12 files the user imports into the keychain, which come from anyone: the first byte
// chooses the password ("fuzz", or the empty one), the rest is the file. An identity read is
// one the keychain's own reader takes back.

#include "platform/security/SecItemIdentity.hpp"

#include <openssl/err.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    platform::Data file(data + 1, data + size);
    const std::string password = (data[0] & 2) ? "" : "fuzz";
    auto read = platform::detail::identityFromPKCS12(file, password);
    if (auto* identity = std::get_if<platform::SecItem::Identity>(&read)) {
        if (!platform::detail::isPKCS12(file)) __builtin_trap();
        const auto hash = platform::detail::sha256Hex(identity->certificateChain.front());
        if (identity->certificateChain.size() <= 16 &&
            !platform::detail::identityFromStored(hash, platform::detail::encodeChain(identity->certificateChain),
                                                  identity->privateKey))
            __builtin_trap();
    }
    ERR_clear_error(); // the error queue is per thread; its entries would read as leaks
    return 0;
}
