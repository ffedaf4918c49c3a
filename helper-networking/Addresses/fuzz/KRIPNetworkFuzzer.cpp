#include "helper-networking/Addresses/KRIPAddress.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

// Network and address texts come from the interface tool's output and the routing dump.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (auto network = kr::KRIPNetwork::initWithAddressAndMask(text)) {
        (void)network->addressAndMask();
        (void)network->shortAddressAndMask();
        (void)network->arpaAddress();
        (void)network->maskAsInt();
        (void)network->isDefault();
        if (auto address = kr::KRIPAddress::ipAddressWithAddress(text)) (void)network->networkContainsIPAddress(*address);
    }
    if (auto address = kr::KRIPAddress::ipAddressWithAddress(text)) (void)address->arpaAddress();
    return 0;
}
