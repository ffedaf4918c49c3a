// A downloaded client archive as the WatchGuard import reads it.
#include "Tamberlyn/Importers/ProfileArchive.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // Small limits so that the fuzzer reaches them instead of the memory limit.
    const tamberlyn::ProfileArchiveLimits limits{.maxTotal = 1u << 20, .maxMember = 256u << 10, .maxMembers = 64};
    if (auto members = tamberlyn::readProfileArchive(bytes, limits)) {
        std::size_t total = 0;
        for (const auto& [name, content] : *members) {
            if (content.size() > limits.maxMember) std::abort();
            total += content.size();
        }
        if (total > limits.maxTotal || members->size() > limits.maxMembers) std::abort();
    }
    if (auto plain = tamberlyn::gunzipBounded(bytes, 1u << 20); plain && plain->size() > (1u << 20)) std::abort();
    return 0;
}
