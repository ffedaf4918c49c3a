// The helper's key store file: any bytes either read as a store or are refused.

#include "platform/security/KeyItemStore.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto items = platform::KeyItemStore::parse({data, size});
    if (items) {
        // What was read is written back as a store that reads the same.
        auto again = platform::KeyItemStore::parse(platform::KeyItemStore::serialize(*items));
        if (!again || *again != *items)
            __builtin_trap();
    }
    return 0;
}
