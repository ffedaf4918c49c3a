#include "com_corvantis_TamberlynHelper/Helper/OpenVPNStartServices.hpp"

#include "CorvantisCore/Core/Platform.hpp"
#include "com_corvantis_TamberlynHelper/Helper/OpenVPNObfuscationService.hpp"
#include "platform/foundation/Paths.hpp"
#include "platform/net/Tun.hpp"

#include <grp.h>
#include <pwd.h>

#include <utility>
#include <vector>

extern char** environ;

namespace tamberlyn::helper {

namespace {

constexpr const char* daemonName = "_tamberlyn";

// The daemon user's id and primary group, which OpenVPN would run with.
std::optional<std::pair<uid_t, gid_t>> lookUpUserAccount()
{
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwnam_r(daemonName, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
    return std::pair{found->pw_uid, found->pw_gid};
}

std::optional<uid_t> lookUpUser()
{
    const auto account = lookUpUserAccount();
    if (!account) return std::nullopt;
    return account->first;
}

std::optional<gid_t> lookUpGroup()
{
    std::vector<char> buffer(16384);
    group entry{};
    group* found = nullptr;
    if (getgrnam_r(daemonName, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
    return found->gr_gid;
}

} // namespace

OpenVPNStartServices OpenVPNStartServices::standard()
{
    OpenVPNStartServices services;
    services.daemonUserExists = [] { return lookUpUser().has_value(); };
    services.daemonGroupExists = [] { return lookUpGroup().has_value(); };
    services.daemonAccount = [] { return DaemonAccount{lookUpUser().value_or(0), lookUpGroup().value_or(0)}; };
    services.makeTemporaryDirectory = [] { return corvantis::Platform::temporaryDirectory("connection"); };
    services.setAttributesRecursively = [](const corvantis::FileAttributes& attributes, const std::filesystem::path& location) {
        return corvantis::Platform::recursivelySetAttributes(attributes, location);
    };
    services.reserveLocalPort = [] { return LocalPortReservation::reserve(); };
    // OpenVPN runs as the daemon user when that user can open the tunnel, else as root; only
    // that account may use the proxy, so the daemon user is not let in when OpenVPN is root.
    services.makeObfuscationService = [](ObfuscationServiceRequest& request) {
        return makeOpenVPNObfuscationService(request, openVPNRunUser(lookUpUserAccount(), platform::canOpenTunDeviceAs));
    };
    services.toolsFolder = [] { return platform::Paths::helperToolsDirectory(); };
    services.systemUUID = [] { return corvantis::Platform::systemUUID(); };
    services.operatingSystemVersion = [] { return corvantis::Platform::operatingSystemVersion(); };
    services.systemKernelVersion = [] { return corvantis::Platform::systemKernelVersion(); };
    services.primaryEthernetAddress = [] { return corvantis::EtherAddress::defaultInterface(); };
    services.processEnvironment = [] {
        std::map<std::string, std::string> environment;
        for (char** entry = environ; entry && *entry; ++entry) {
            const std::string text(*entry);
            const auto equals = text.find('=');
            if (equals == std::string::npos || equals == 0) continue;
            environment.emplace(text.substr(0, equals), text.substr(equals + 1));
        }
        return environment;
    };
    return services;
}

} // namespace tamberlyn::helper
