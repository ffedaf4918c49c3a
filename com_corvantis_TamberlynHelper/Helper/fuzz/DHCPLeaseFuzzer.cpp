// The environment the DHCP client hands its script, one "name=value" a line, read into a
// lease and the dynamic-store values made of it.

#include "com_corvantis_TamberlynHelper/Helper/DHCPLease.hpp"
#include "com_corvantis_TamberlynHelper/Helper/fuzz/ClientEnvironment.hpp"

using namespace tamberlyn::helper;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (auto lease = DHCPLease::fromClientEnvironment(clientEnvironmentFromInput(data, size))) {
        (void)lease->reply();
        (void)lease->ipv4State();
    }
    return 0;
}
