#pragma once

// The application's side of the content filter's configuration, the stand-in for the system's
// filter manager: the stored configuration read into a manager the application edits, and
// saved back. The file is root's, so saving asks the authority for the administrator right and
// has the helper installer write it (through pkexec, as the installer's other verbs).
//
//   tamberlyn-helper-installer save-filter-configuration <enabled> <sockets> <packets> <description>
//
// (the flags "0" or "1"). Completions run on the main queue; the fields are the main thread's.

#include "platform/launch/HelperInstaller.hpp"
#include "platform/netfilter/FilterConfiguration.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct FilterProviderConfiguration {
    bool filterSockets = false;
    bool filterPackets = false;
    friend bool operator==(const FilterProviderConfiguration&, const FilterProviderConfiguration&) = default;
};

class FilterManager {
public:
    // Nothing on success, else the reason.
    using Completion = std::function<void(const std::optional<std::string>& error)>;

    // Made from what is stored at its first use.
    static FilterManager& shared();

    // Reads the stored configuration into the manager. Nothing stored leaves it without a
    // provider configuration, and is no error; a file that is there but unreadable is one.
    void loadFromPreferences(Completion completion);
    // Stores the manager's values, enabled or not, as root.
    void saveToPreferences(Completion completion);

    bool isEnabled() const { return enabled_; }
    void setEnabled(bool enabled) { enabled_ = enabled; }
    const std::optional<FilterProviderConfiguration>& providerConfiguration() const { return provider_; }
    void setProviderConfiguration(std::optional<FilterProviderConfiguration> provider) { provider_ = provider; }
    const std::optional<std::string>& localizedDescription() const { return description_; }
    void setLocalizedDescription(std::optional<std::string> description) { description_ = std::move(description); }

    // The stored configuration in the manager's terms (a test's fresh manager too).
    void take(const std::optional<FilterConfiguration>& stored);
    FilterConfiguration configuration() const;

private:
    bool enabled_ = false;
    std::optional<FilterProviderConfiguration> provider_;
    std::optional<std::string> description_;
};

// The installer's verb: writes the configuration the arguments give. Nothing on success, else
// the reason.
std::optional<std::string> saveFilterConfigurationVerb(const HelperCaller& caller,
                                                       const std::vector<std::string>& arguments);

} // namespace platform
