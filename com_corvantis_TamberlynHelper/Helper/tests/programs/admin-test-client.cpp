// Asks the helper's authorization service for the administrator right, then sends one
// "setSecureGlobalSetting" with what it got (an empty authorization when refused) and prints
// the authorization status and the reply as JSON. It is non-dumpable, as the application is.
//
//   admin-test-client <service> <setting> <value>

#include "CorvantisCore/Sockets/TamberlynIPCConnection.hpp"
#include "platform/foundation/PropertyListJSON.hpp"
#include "platform/security/Authorization.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 4) return 2;
    // As the application: no debugger of its user may attach.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    platform::AuthorizationRef authorization;
    const auto status = platform::AuthorizationCreate(
        {"com.corvantis.Tamberlyn.rights.admin"},
        platform::kAuthorizationFlagInteractionAllowed | platform::kAuthorizationFlagExtendRights |
            platform::kAuthorizationFlagPreAuthorize,
        &authorization);
    std::string text;
    platform::AuthorizationExternalForm form{};
    if (status == platform::errAuthorizationSuccess &&
        platform::AuthorizationMakeExternalForm(authorization, &form) == platform::errAuthorizationSuccess) {
        text.resize(44);
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), form.data(), int(form.size()));
    }
    std::printf("authorization %d\n", int(status));

    auto connection = corvantis::TamberlynIPCConnection::fromServiceName(argv[1], nullptr, false);
    auto reply = connection->send("setSecureGlobalSetting",
                                  corvantis::IPCDictionary{{"setting", argv[2]},
                                                           {"value", platform::PropertyList(std::stoll(argv[3]))},
                                                           {"authorization", text}},
                                  true, 10);
    std::string out = "NONE";
    if (reply) {
        auto bytes = platform::jsonData(platform::PropertyList(*reply));
        out.assign(bytes.begin(), bytes.end());
    }
    std::printf("%s\n", out.c_str());
    connection->disconnect();
    // The disconnect runs on the connection's queues; static destructors must not run under
    // them, so the program leaves the way the helper does.
    std::fflush(stdout);
    ::_exit(0);
}
