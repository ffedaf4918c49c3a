// Runs the Tunnelblick import the way the application does, over the real command channel,
// answering "Yes", and prints what happened:
//
//   alert <title>          (each alert)
//   found 2
//   name Office            (each connection of the library, by display name)
//   END

#include "CorvantisCore/Configuration/OpenVPNConfiguration.hpp"
#include "CorvantisCore/Sockets/TamberlynIPCConnection.hpp"
#include "Tamberlyn/Connections/VPNConnectionManager.hpp"
#include "Tamberlyn/Importers/ImportFromApplication.hpp"
#include "Tamberlyn/Shell/ApplicationContext.hpp"

#include <cstdio>
#include <filesystem>
#include <sys/prctl.h>

int main()
{
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    auto services = tamberlyn::Services::standard();
    services.showAlert = [](const std::string& title, const std::string&, const std::vector<std::string>&) {
        std::printf("alert %s\n", title.c_str());
        return 0;
    };
    auto context = std::make_shared<tamberlyn::ApplicationContext>(services);
    tamberlyn::ApplicationContext::exchangeCurrent(context);
    context->tamberlynIPC =
        corvantis::TamberlynIPCConnection::fromServiceName("com.corvantis.TamberlynHelper", nullptr, false);
    auto manager = tamberlyn::VPNConnectionManager::create(tamberlyn::VPNConnectionManager::Makers{});
    const auto found = tamberlyn::ImportFromApplication::importTunnelblickConnections(false, manager.get());
    std::printf("found %lld\n", static_cast<long long>(found));
    std::error_code ec;
    for (std::filesystem::directory_iterator it(tamberlyn::VPNConnectionManager::libraryFolder(), ec), end;
         !ec && it != end; it.increment(ec)) {
        auto read = corvantis::OpenVPNConfiguration::fromReadURL(it->path() / "config.conf");
        std::printf("name %s\n", read && read->displayName() ? read->displayName()->c_str() : "?");
    }
    std::printf("END\n");
    std::fflush(stdout);
    return 0;
}
