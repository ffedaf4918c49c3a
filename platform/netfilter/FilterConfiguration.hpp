#pragma once

// The content filter's configuration, the stand-in for the system's filter manager
// preferences: whether the filter is enabled, which providers it runs and how it is
// described. A root-owned property list under the system folder; the filter host watches it
// and starts or stops its providers as it changes.

#include "platform/security/Authorization.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace platform {

struct FilterConfiguration {
    bool enabled = false;
    bool filterSockets = false;
    bool filterPackets = false;
    std::string description;

    friend bool operator==(const FilterConfiguration&, const FilterConfiguration&) = default;

    // $TAMBERLYN_SYSTEM_DIR/ContentFilter.plist
    static std::filesystem::path path();
    // What is stored; the defaults (disabled) when nothing readable is. A file that root does
    // not own, or that others may write, counts as nothing stored.
    static FilterConfiguration load();
    // What is stored; nothing when nothing readable is.
    static std::optional<FilterConfiguration> loadStored();
    static bool isEnabled();
    // Writes the file (root only, readable by all). False, with the reason, when it cannot.
    bool save(std::string* error = nullptr) const;
    // For a process without root: saves only when the authority grants the subject the
    // administrator right, and only when this process can write the file at all.
    bool save(AuthorizationAuthority& authority, const AuthorizationSubject& subject, std::string* error = nullptr) const;

    static constexpr const char* administratorRight = "com.corvantis.Tamberlyn.rights.admin";
};

} // namespace platform
