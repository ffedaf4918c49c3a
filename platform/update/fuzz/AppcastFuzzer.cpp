// Update feeds come from the network: any bytes, and the newest release picked from them.
#include "platform/update/Appcast.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto appcast = platform::Appcast::parse(bytes)) {
        (void)appcast->newestNewerThan("1744");
        // Every version read is ordered consistently against its neighbours.
        for (std::size_t i = 1; i < appcast->items.size(); ++i) {
            const auto& a = appcast->items[i - 1].version;
            const auto& b = appcast->items[i].version;
            if (platform::compareVersions(a, b) != -platform::compareVersions(b, a)) __builtin_trap();
        }
    }
    return 0;
}
