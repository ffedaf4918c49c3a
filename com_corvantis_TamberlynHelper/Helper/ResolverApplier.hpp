#pragma once

// Puts the full-DNS service's servers into the machine's real resolver and takes them out
// again: per link through systemd-resolved when it runs, otherwise by rewriting the resolver
// file atomically, with the original kept in the system folder until it is restored (on
// unregistration, or at the next start of the helper after a crash). Nothing is touched when
// TAMBERLYN_APPLY_SYSTEM_DNS is 0.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tamberlyn::helper {

class ResolverApplier {
public:
    struct Settings {
        bool enabled = true;
        std::filesystem::path resolverFile;
        // Holds the saved original; survives a crash of the helper.
        std::filesystem::path savedState;
        // None: systemd-resolved when its socket is there.
        std::optional<bool> useResolved;
        std::function<void(const std::string&)> log;
    };

    // enabled from TAMBERLYN_APPLY_SYSTEM_DNS (applies unless "0"), /etc/resolv.conf, and the
    // saved state in the system folder.
    static Settings systemSettings();

    explicit ResolverApplier(Settings settings);

    // False when the resolver could not be changed (the original stays saved).
    bool apply(const std::string& interfaceName, const std::vector<std::string>& servers,
               const std::vector<std::string>& searchDomains);
    // Puts back what apply replaced; true when there was nothing to put back.
    bool restore();
    bool hasSavedState() const;

    const Settings& settings() const { return settings_; }

    // The resolver file's text for these servers and domains; domains that would not stay
    // one word of one line are left out.
    static std::string resolverFileText(const std::string& interfaceName, const std::vector<std::string>& servers,
                                        const std::vector<std::string>& searchDomains);

private:
    bool useResolved() const;
    bool applyResolved(const std::string& interfaceName, const std::vector<std::string>& servers,
                       const std::vector<std::string>& searchDomains);
    bool applyFile(const std::string& interfaceName, const std::vector<std::string>& servers,
                   const std::vector<std::string>& searchDomains);
    bool saveOriginal();
    void log(const std::string& line) const;

    Settings settings_;
};

} // namespace tamberlyn::helper
