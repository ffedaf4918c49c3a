#pragma once

// Puts the VPN's DNS (the helper's DNS engine, or the full-DNS servers themselves) into the
// machine's real resolver and takes it out again: per link through systemd-resolved when it
// runs, otherwise by rewriting the resolver file, with the original kept in the system folder
// until it is restored (when the last registration goes, or at the next start of the helper
// after a crash). The file is replaced atomically, or written in place where it is a mount
// point of its own (a container's, or `ip netns exec`'s /etc/netns/<name>/resolv.conf), which
// cannot be renamed over. Nothing is touched when TAMBERLYN_APPLY_SYSTEM_DNS is 0.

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
        // None: the system's resolvectl.
        std::optional<std::filesystem::path> resolvectl;
        std::function<void(const std::string&)> log;
    };

    // enabled from TAMBERLYN_APPLY_SYSTEM_DNS (applies unless "0"), /etc/resolv.conf, and the
    // saved state in the system folder.
    static Settings systemSettings();

    // The machine's own resolver settings, as the saved original holds them.
    struct Original {
        std::vector<std::string> nameservers;
        std::vector<std::string> searchDomains;
    };

    explicit ResolverApplier(Settings settings);

    // What the machine's resolver said before any change of ours: the saved original, which is
    // saved first when nothing is saved yet, so that a file of ours is never taken for it.
    // Nothing when switched off, through systemd-resolved, or when it cannot be saved or read.
    std::optional<Original> original();
    // Whether the changes go through systemd-resolved.
    bool usesResolved() const;

    // The whole resolver for these servers and search domains (through resolved: every name
    // to this link). False when the resolver could not be changed (the original stays saved).
    bool apply(const std::string& interfaceName, const std::vector<std::string>& servers,
               const std::vector<std::string>& searchDomains);
    // Through systemd-resolved only: the link's servers for names below `domains` ("~domain"
    // routing domains); false without resolved.
    bool applySplitLink(const std::string& interfaceName, const std::vector<std::string>& servers,
                        const std::vector<std::string>& domains);
    // Through systemd-resolved only: takes that link's settings back.
    bool revertLink(const std::string& interfaceName);
    // Puts back what apply replaced; true when there was nothing to put back.
    bool restore();
    bool hasSavedState() const;

    const Settings& settings() const { return settings_; }

    // The resolver file's text for these servers and domains; domains that would not stay
    // one word of one line are left out.
    static std::string resolverFileText(const std::string& interfaceName, const std::vector<std::string>& servers,
                                        const std::vector<std::string>& searchDomains);

private:
    std::optional<std::filesystem::path> resolvectl() const;
    bool runResolvectl(const std::vector<std::vector<std::string>>& commands);
    bool rememberLink(const std::string& interfaceName);
    bool applyResolved(const std::string& interfaceName, const std::vector<std::string>& servers,
                       const std::vector<std::string>& searchDomains);
    bool applyFile(const std::string& interfaceName, const std::vector<std::string>& servers,
                   const std::vector<std::string>& searchDomains);
    bool saveOriginal();
    void log(const std::string& line) const;

    Settings settings_;
};

} // namespace tamberlyn::helper
