// The WatchGuard firewall's logon-status reply from arbitrary bytes.
#include "Tamberlyn/OpenVPN/WatchguardLogonStatus.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (const auto status = tamberlyn::WatchguardLogonStatus::parse({data, size})) (void)status->enabled();
    return 0;
}
