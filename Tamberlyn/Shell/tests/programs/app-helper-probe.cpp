// Asks the helper for "ping" the way the application does: from its bundle, checking the
// helper against the bundle's "SMPrivilegedExecutables" requirement. Prints the reply as JSON,
// or NONE when there is none.

#include "CorvantisCore/Sockets/TamberlynIPCConnection.hpp"
#include "Tamberlyn/Shell/MainBundle.hpp"
#include "platform/foundation/Bundle.hpp"
#include "platform/foundation/PropertyListJSON.hpp"

#include <cstdio>
#include <string>
#include <unistd.h>

int main()
{
    if (!tamberlyn::setMainBundleFromExecutable(platform::Bundle::executablePath())) {
        std::printf("NOT IN A BUNDLE\n");
        return 2;
    }
    auto channel = corvantis::TamberlynIPCConnection::fromServiceName("com.corvantis.TamberlynHelper", nullptr, true);
    auto reply = channel->send("ping", std::nullopt, true, 10);
    std::string out = "NONE";
    if (reply) {
        auto bytes = platform::jsonData(platform::PropertyList(*reply));
        out.assign(bytes.begin(), bytes.end());
    }
    std::printf("%s\n", out.c_str());
    std::fflush(stdout);
    channel->disconnect();
    // The connection's queues may still run; static destructors must not run under them.
    ::_exit(0);
}
