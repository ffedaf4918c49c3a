#pragma once

// The helper's tools: the OpenVPN programs and the signed tools list, installed from a copy of
// the application bundle into a root-owned folder that only the helper writes, and checked
// before every OpenVPN start. All members are static; the class keeps no state.

#include "CorvantisCore/Sockets/TamberlynIPCDelegate.hpp"
#include "com_corvantis_TamberlynHelper/Shared/TamberlynHelperTools.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tamberlyn::helper {

struct ToolsInstallResult {
    bool success = false;
    std::optional<std::string> message;  // exactly when success is false
};

// The shared list and check, with the installation that only the helper does.
class TamberlynHelperTools : public tamberlyn::TamberlynHelperTools {
public:
    TamberlynHelperTools() = delete;

    static constexpr std::uintmax_t maximumToolSize = 0x18FFFFF;

    static const std::array<const char*, 6>& legacyTools();

    // The signature information comes from the helper's own code signature; the second form
    // takes it from the caller.
    static ToolsInstallResult installTools(const std::filesystem::path& bundle);
    static ToolsInstallResult installTools(const std::filesystem::path& bundle,
                                           const std::optional<corvantis::IPCDictionary>& signatureInfo);

    static bool secureItem(const std::filesystem::path& item, const std::filesystem::path& root, bool allowSymlinks,
                           bool recursive);
    static bool secureBundle(const std::filesystem::path& bundle);
};

// Copies `from` to `to` (which must not exist) recursively without following any link, at the
// source or at the destination: links are copied as links, named pipes and sockets as empty
// items of their type (so that the checks that follow see them), device nodes not at all.
// Data and user extended attributes are copied; owner, mode and access lists are not (new
// items are owner-only). False on any failure.
bool copyItemWithoutFollowingLinks(const std::filesystem::path& from, const std::filesystem::path& to);

// Copies the bundle at `source` into the folder `temporary` (copyItemWithoutFollowingLinks),
// secures the copy (TamberlynHelperTools::secureBundle) and names it after its "CFBundleName"
// plus ".app". The failure's text, or nothing with `copy` set to the copy's path.
std::optional<std::string> copySecuredBundle(const std::filesystem::path& source, const std::filesystem::path& temporary,
                                             std::filesystem::path& copy);

// The description of a file URL for the path: "file://" and the percent-encoded path.
std::string fileURLDescription(const std::filesystem::path& path);

} // namespace tamberlyn::helper
