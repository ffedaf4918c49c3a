// The "dnsEngine" launch mode runs the DNS engine of the DNS module.

#include "com_corvantis_TamberlynHelper/DNS/DNSEngineMain.hpp"
#include "com_corvantis_TamberlynHelper/Helper/HelperRoles.hpp"

namespace tamberlyn::helper {

int dnsEngineMain()
{
    return dns::dnsEngineMain();
}

} // namespace tamberlyn::helper
