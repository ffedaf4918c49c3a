// DNS responses from the tunnel: malformed ones give nothing, never a crash or a hang.
#include "helper-networking/Tunnel/KRVirtualDNS.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2) return 0;
    const std::uint16_t id = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
    kr::virtualdns::parseAnswer(data, size, id, "web.test", kr::virtualdns::kTypeA);
    kr::virtualdns::parseAnswer(data, size, id, "web.test", kr::virtualdns::kTypeAAAA);
    return 0;
}
