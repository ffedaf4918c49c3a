// The privileged helper program.

#include "com_corvantis_TamberlynHelper/Helper/HelperEntryPoint.hpp"

#include <cstdlib>
#include <string>

int main()
{
    using namespace tamberlyn::helper;
    HelperServiceEnvironment service;
#ifdef TAMBERLYN_HELPER_FOR_TESTS
    // Built for tests only: the installed path follows TAMBERLYN_PREFIX into a test root, and
    // the idle time can be shortened.
    const bool honourPathOverrides = true;
    if (const char* seconds = std::getenv("TAMBERLYN_HELPER_IDLE_SECONDS")) service.idlePasses = std::atoi(seconds);
#else
    const bool honourPathOverrides = false;
#endif
    return helperMain(defaultLaunchEnvironment(installedHelperPath(honourPathOverrides), std::move(service)));
}
