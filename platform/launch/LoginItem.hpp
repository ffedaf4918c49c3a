#pragma once

// Our stand-in for the main-application service of ServiceManagement: opening the
// application at login is an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/<bundle identifier>.desktop, whose Exec names the bundle's
// program. The entry is ours when its Exec names that program; a file of that name that is
// not ours is never overwritten or removed.

#include "platform/launch/ServiceManagement.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// What the application reads of an autostart entry's [Desktop Entry] group.
struct AutostartEntry {
    // The first word of Exec, unquoted by the Desktop Entry format's rules.
    std::optional<std::string> program;
    bool hidden = false;
};

// Nothing when the text is no desktop entry (no [Desktop Entry] group, a line that is neither
// a group, a key nor a comment, or larger than a desktop entry has any reason to be).
std::optional<AutostartEntry> parseAutostartEntry(std::string_view text);
// The Exec value that runs `program` alone: quoted, with the Desktop Entry format's escapes.
std::string desktopEntryExecValue(const std::filesystem::path& program);

class LoginItem {
public:
    static constexpr std::size_t maximumEntrySize = 64 * 1024;

    // The running bundle's entry: the main bundle's identifier and name, and its
    // Contents/MacOS/<CFBundleExecutable>.
    static LoginItem mainApp();
    LoginItem(std::string identifier, std::string name, std::filesystem::path program);

    // $XDG_CONFIG_HOME/autostart (~/.config/autostart without it).
    static std::filesystem::path autostartDirectory();
    // Empty when the identifier cannot name a file.
    std::filesystem::path entryPath() const;

    // enabled exactly when the entry exists, is ours and is not hidden; otherwise
    // notRegistered (requiresApproval never occurs here).
    SMAppServiceStatus status() const;
    // Writes the entry (replacing one of ours, hidden or not). False with the reason in
    // `error` when a foreign file holds the name or the entry cannot be written.
    bool registerItem(std::string* error = nullptr) const;
    // Removes our entry; false when a foreign file holds the name or the removal fails.
    bool unregisterItem(std::string* error = nullptr) const;

private:
    // The entry's text when the file exists as a regular file of at most maximumEntrySize.
    std::optional<std::string> readEntry(bool* exists) const;
    bool isOurs(const std::string& text) const;

    std::string identifier_;
    std::string name_;
    std::filesystem::path program_;
};

} // namespace platform
