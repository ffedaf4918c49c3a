#pragma once

// What the OpenVPN start asks of the rest of the helper and of the machine. standard() gives
// the machine's own answers; the helper fills in the parts that other components own, and
// tests replace any of them.

#include "CorvantisCore/Core/FileAttributes.hpp"
#include "CorvantisCore/IP/EtherAddress.hpp"
#include "com_corvantis_TamberlynHelper/Helper/OpenVPNObfuscation.hpp"
#include "com_corvantis_TamberlynHelper/Helper/SecureSettingsSource.hpp"

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace tamberlyn::helper {

struct DaemonAccount {
    uid_t userID = 0;
    gid_t groupID = 0;
};

struct OpenVPNStartServices {
    // Whether the installed tools still have their owner, group, mode and type. Left empty,
    // the tools count as not valid.
    std::function<bool()> installedToolsValid;
    // Creates the daemon user and group; true on success. Left empty, creation fails.
    std::function<bool()> createDaemonUserAndGroup;
    // Left empty, both switches read as off (as with no settings file).
    std::shared_ptr<const SecureSettingsSource> secureSettings;
    // Left empty, no obfuscation service is made.
    ObfuscationServiceMaker makeObfuscationService;

    // The user and the group "_tamberlyn", each looked up by name.
    std::function<bool()> daemonUserExists;
    std::function<bool()> daemonGroupExists;
    // Ids for the hand-over; 0 for one that is missing.
    std::function<DaemonAccount()> daemonAccount;
    std::function<std::optional<std::filesystem::path>()> makeTemporaryDirectory;
    std::function<bool(const corvantis::FileAttributes&, const std::filesystem::path&)> setAttributesRecursively;
    std::function<std::optional<LocalPortReservation>()> reserveLocalPort;
    std::function<std::filesystem::path()> toolsFolder;

    std::function<std::optional<std::string>()> systemUUID;
    std::function<std::string()> operatingSystemVersion;
    std::function<std::string()> systemKernelVersion;
    std::function<std::optional<corvantis::EtherAddress>()> primaryEthernetAddress;
    std::function<std::map<std::string, std::string>()> processEnvironment;

    // The domain suffix of the cloud VPN service whose servers get the compatible GUI version.
    std::string cloudServiceDomainSuffix = ".openvpn.com";

    static OpenVPNStartServices standard();
};

} // namespace tamberlyn::helper
