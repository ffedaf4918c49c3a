// The privileged helper program.

#include "com_corvantis_TamberlynHelper/Helper/HelperEntryPoint.hpp"

int main()
{
#ifdef TAMBERLYN_HELPER_FOR_TESTS
    // Built for tests only: the installed path follows TAMBERLYN_PREFIX into a test root.
    const bool honourPathOverrides = true;
#else
    const bool honourPathOverrides = false;
#endif
    using namespace tamberlyn::helper;
    return helperMain(defaultLaunchEnvironment(installedHelperPath(honourPathOverrides)));
}
