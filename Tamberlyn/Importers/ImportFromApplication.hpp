// The one-step import of Tunnelblick's connections: its user folder and its machine-wide
// shared folder, the latter copied for us by the helper when we cannot read it. Offered once
// when the welcome window closes, and from the Advanced pane at any time.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tamberlyn {

class VPNConnectionManager;

class ImportFromApplication {
public:
    ImportFromApplication() = delete;

    struct Configuration {
        std::string name;
        std::filesystem::path url;
        bool operator==(const Configuration&) const = default;
    };

    // The helper's copy is waited for this long at most; then the import goes on without it.
    static constexpr std::chrono::seconds helperReplyLimit{60};

    // "<application support>/../Tunnelblick/Configurations".
    static std::filesystem::path tunnelblickUserFolder();

    // The number of configuration files found in both folders. With `countOnly` nothing else
    // happens; otherwise the user is asked and the files are imported into `manager` (added to
    // its library) until the first that does not come in. Any thread; alerts on the main thread.
    static std::int64_t importTunnelblickConnections(bool countOnly, VPNConnectionManager* manager = nullptr);

    // Every "conf" or "ovpn" file below each folder, in the order the folders are listed; a
    // file three folders deep in a ".tblk" bundle takes the bundle's name. Links are not followed.
    static std::vector<Configuration> findConfigurations(const std::vector<std::filesystem::path>& folders);
};

} // namespace tamberlyn
