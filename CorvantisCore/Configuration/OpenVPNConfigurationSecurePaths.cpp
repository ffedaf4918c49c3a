#include "CorvantisCore/Configuration/OpenVPNConfiguration.hpp"
#include "platform/foundation/Paths.hpp"

namespace corvantis {

// Folders a provider module, an SSL engine or a script must lie in, owned by root (uid 0) and
// group root (gid 0, the Linux counterpart of wheel):
//
//   kind             macOS folders                                    here
//   PKCS#11, engine  /Library, /System, /usr                          /usr
//   script           /Library/Application Support/TamberlynScripts    <system directory>/scripts
//
// Debian installs PKCS#11 modules and OpenSSL engines below /usr (/lib is a link into it), and
// locally installed ones go to /usr/local, so /usr stands for all three macOS folders. Scripts
// live beside the secure settings in platform::Paths::systemDirectory() (/var/lib/tamberlyn
// unless TAMBERLYN_SYSTEM_DIR moves it).

namespace {

const std::vector<std::int64_t> rootOnly{0};

const std::string allowUnsafeHint = "or enable the \"Allow unsafe OpenVPN commands to be used\" option.";

struct CheckMessages {
    std::string notFoundPrefix;
    std::string badLocation;
    std::string insecurePath;
};

OpenVPNConfiguration::SecurePathCheck check(const std::string& path, const std::vector<std::string>& allowed, const CheckMessages& messages) {
    const auto [result, securePath] = VPNConfiguration::getSecurePath(path, allowed, rootOnly, rootOnly);
    std::optional<std::string> message;
    switch (result) {
    case VPNConfiguration::SecurePathResult::success:
        break;
    case VPNConfiguration::SecurePathResult::notFound:
        message = messages.notFoundPrefix + "\"" + securePath + "\".";
        break;
    case VPNConfiguration::SecurePathResult::badLocation:
        message = messages.badLocation;
        break;
    case VPNConfiguration::SecurePathResult::insecurePath:
        message = messages.insecurePath;
        break;
    }
    return {result, securePath, message};
}

const std::vector<std::string>& systemFolders() {
    static const std::vector<std::string> folders{"/usr"};
    return folders;
}

// The folders as the messages name them.
const std::string systemFoldersText = "/usr";

} // namespace

std::filesystem::path OpenVPNConfiguration::secureScriptsFolder() { return platform::Paths::systemDirectory() / "scripts"; }

OpenVPNConfiguration::SecurePathCheck OpenVPNConfiguration::getSecurePKCS11Path(const std::string& path) {
    static const CheckMessages messages{
        "Error: A valid PKCS#11 provider file was not found at ",
        "Error: The PKCS#11 provider file is not located at a system path (" + systemFoldersText +
            "). Only provider files installed at these locations (or sub-locations of these) can be used. Please install the provider file to one "
            "of these locations, " +
            allowUnsafeHint,
        "Error: The PKCS#11 provider file or one or more of its parent directories is not secure. Please ensure that the provider file and all "
        "parent directories are only writable by the root user and that the provider file is installed to the system volume, " +
            allowUnsafeHint};
    return check(path, systemFolders(), messages);
}

OpenVPNConfiguration::SecurePathCheck OpenVPNConfiguration::getSecureEnginesPath(const std::string& path) {
    static const CheckMessages messages{
        "Error: A valid SSL engine was not found at ",
        "Error: The SSL engine is not located at a system path (" + systemFoldersText +
            "). Only SSL engines installed at these locations (or sub-locations of these) can be used. Please install the SSL engine to one of "
            "these locations, " +
            allowUnsafeHint,
        "Error: The SSL engine or one or more of its parent directories is not secure. Please ensure that the provider file and all parent "
        "directories are only writable by the root user and that the provider file is installed to the system volume, " +
            allowUnsafeHint};
    return check(path, systemFolders(), messages);
}

OpenVPNConfiguration::SecurePathCheck OpenVPNConfiguration::getSecureOpenVPNScriptPath(const std::string& path) {
    // The folder can move (tests, TAMBERLYN_SYSTEM_DIR), so the messages are built per call.
    const std::string folder = secureScriptsFolder().string();
    const CheckMessages messages{
        "Error: A valid script was not found at ",
        "Error: The OpenVPN script is not located in the required directory (" + folder +
            "). Only scripts installed in this directory (or sub-directory) can be used. Please move the script, " + allowUnsafeHint,
        "Error: The OpenVPN script or one or more of its parent directories is not secure. Please ensure that the script and all parent "
        "directories are only writable by the root user, " +
            allowUnsafeHint};
    return check(path, {folder}, messages);
}

} // namespace corvantis
