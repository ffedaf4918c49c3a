#pragma once

// Facts about the running system (its version, the kernel identification) and the program
// runner of the KR classes. Never instantiated.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kr {

class KRPlatform {
public:
    KRPlatform() = delete;

    // "%d.%d.%d", read once from /etc/os-release (refined by /etc/debian_version); 0.0.0 when
    // neither can be read.
    static std::string operatingSystemVersion();
    static bool isOperatingSystemAtLeastVersion(const std::string& version);
    static bool isOperatingSystemEqualTo(const std::string& version);

    static std::string systemArchitecture();
    static std::string platformName();
    static std::string platformVersion();

    // Standard output and error share one pipe; the run has no time limit. -1 when the program
    // cannot be started.
    static std::int64_t runTask(const std::string& path, const std::optional<std::vector<std::string>>& arguments,
                                std::optional<std::vector<std::string>>* output,
                                const std::optional<std::string>& workingDirectory);
    static std::int64_t runTask(const std::string& path, const std::optional<std::vector<std::string>>& arguments);
    static std::optional<std::vector<std::string>> runTaskAndReturnOutput(
        const std::string& path, const std::optional<std::vector<std::string>>& arguments);
    static std::optional<std::string> runTaskAndReturnOutputAsString(
        const std::string& path, const std::optional<std::vector<std::string>>& arguments,
        const std::optional<std::string>& workingDirectory = std::nullopt);

    // The version comparisons against a given running version; the operations above use the
    // cached one.
    static bool versionAtLeast(const std::string& running, const std::string& version);
    static bool versionEqual(const std::string& running, const std::string& version);
    // Major, minor, patch out of os-release's VERSION_ID and debian_version's text.
    static std::string versionFromReleaseFiles(const std::optional<std::string>& osRelease,
                                               const std::optional<std::string>& debianVersion);
};

} // namespace kr
