// Roles not built yet: each reports that and fails, so a launcher never mistakes it for a
// role that ran.

#include "com_corvantis_TamberlynHelper/Helper/HelperRoles.hpp"

#include <cstdio>

namespace tamberlyn::helper {

int webRequestMain()
{
    std::printf("Tunnelled web requests are not available in this helper.\n");
    return 1;
}

} // namespace tamberlyn::helper
