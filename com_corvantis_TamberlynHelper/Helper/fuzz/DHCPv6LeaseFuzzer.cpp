// The environment the DHCPv6 client hands its script, one "name=value" a line, read into a
// reply and the dynamic-store values made of it.

#include "com_corvantis_TamberlynHelper/Helper/DHCPv6Lease.hpp"
#include "com_corvantis_TamberlynHelper/Helper/fuzz/ClientEnvironment.hpp"

using namespace tamberlyn::helper;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (auto lease = DHCPv6Lease::fromClientEnvironment(clientEnvironmentFromInput(data, size))) {
        (void)lease->reply();
        (void)lease->ipv6State();
    }
    return 0;
}
