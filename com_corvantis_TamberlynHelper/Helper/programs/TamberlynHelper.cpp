// The privileged helper program.

#include "com_corvantis_TamberlynHelper/Helper/HelperEntryPoint.hpp"
#include "platform/security/Authorization.hpp"

#include <cstdlib>
#include <memory>
#include <string>

int main()
{
    using namespace tamberlyn::helper;
    HelperServiceEnvironment service;
#ifdef TAMBERLYN_HELPER_FOR_TESTS
    // Built for tests only: the installed path follows TAMBERLYN_PREFIX into a test root, and
    // the idle time can be shortened, and a test root without a system bus can have every
    // right granted in polkit's place.
    const bool honourPathOverrides = true;
    if (const char* seconds = std::getenv("TAMBERLYN_HELPER_IDLE_SECONDS")) service.idlePasses = std::atoi(seconds);
    if (const char* grant = std::getenv("TAMBERLYN_TEST_GRANT_RIGHTS"); grant && std::string(grant) == "1") {
        struct Granting final : platform::AuthorizationAuthority {
            bool checkAuthorization(const platform::AuthorizationSubject&, const std::string&, bool) override { return true; }
        };
        platform::setAuthorizationAuthority(std::make_shared<Granting>());
    }
#else
    const bool honourPathOverrides = false;
#endif
    return helperMain(defaultLaunchEnvironment(installedHelperPath(honourPathOverrides), std::move(service)));
}
