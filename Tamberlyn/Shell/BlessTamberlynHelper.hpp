// The application's installer of the privileged helper: which helper the application carries,
// whether the installed one is current, how to install it and how to replace an older one.
// Callers make a new instance for each use and ask helperStatus() first on that instance: it
// records whether a helper is installed, which the installation path reads.
#pragma once

#include "platform/foundation/PropertyList.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tamberlyn {

enum class HelperStatus { upToDate = 0, needsUpgrade = 1, needsInstall = 2, disabled = 3 };

class BlessTamberlynHelper {
public:
    // Reads the "SMPrivilegedExecutables" entry of the bundle that holds this class (the main
    // bundle, or the "Helper Install.app" in the resources of a framework bundle).
    BlessTamberlynHelper();
    virtual ~BlessTamberlynHelper() = default;

    std::optional<std::string> helperLabel;
    std::optional<std::string> helperPath;            // inside the bundle
    std::optional<std::string> helperSecRequirement;
    bool currentlyInstalled = false;
    std::string xpcServiceName = "com.corvantis.TamberlynHelper";

    virtual std::int64_t packagedHelperVersion();
    virtual bool installHelper();
    virtual bool upgradeHelper();
    virtual HelperStatus helperStatus();
    virtual bool blessHelper(const std::string& label, bool currentlyInstalled);

    // The "CFBundleVersion" bound to the signature of the program at the path, or -1.
    static std::int64_t codeVersion(const std::filesystem::path& url);
    static std::optional<platform::PropertyList::Dictionary> launchdJobPlist(const std::string& label);

    // "CFBundleVersion" text as a signed 64-bit decimal number (optional sign, digits only, no
    // overflow); -1 for anything else.
    static std::int64_t parseHelperVersion(const std::string& text);

    // The bundle whose helper is packaged; see the constructor.
    static std::filesystem::path bundleURL();
    // The first folder named "*.app" above the bundle's own folder, or nothing at "/".
    static std::optional<std::filesystem::path> enclosingApplication(const std::filesystem::path& bundle);

    // Runs the root installer; tests put their own in place.
    std::function<bool(const std::string& label, std::string* error)> jobBless;
};

} // namespace tamberlyn
