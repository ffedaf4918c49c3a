#pragma once

// The helper's secure global settings: two switches and the tools list's version, kept in the
// root-owned "TamberlynTools.plist" of the machine-wide support folder. Any client may read
// them; only the helper writes the file.
//
// The file is read when first used and served from memory afterwards, except that a file
// replaced since (the tools installation puts the shipped list in its place) is read again
// before the next read or change, so a change never writes remembered values over it.

#include "com_corvantis_TamberlynHelper/Helper/SecureSettingsSource.hpp"

#include "CorvantisCore/Core/SettingsXMLFile.hpp"
#include "CorvantisCore/Core/WrappedSetting.hpp"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

namespace tamberlyn::helper {

class SecureSettings final : public SecureSettingsSource {
public:
    static constexpr const char* fileName = "TamberlynTools.plist";
    static constexpr std::uint16_t filePermissions = 0644;

    // The helper's one instance, over secureSettingsFileURL().
    static SecureSettings& shared();
    // The same instance for the OpenVPN start's services (it lives as long as the process).
    static std::shared_ptr<const SecureSettingsSource> sharedSource();
    // The machine-wide support folder's "TamberlynTools.plist".
    static std::filesystem::path secureSettingsFileURL();

    explicit SecureSettings(std::filesystem::path file);

    bool allowUnsafeCommands() const override;
    bool allowOpenVPNScripts() const override;
    std::int64_t version() const;
    // Each change writes the whole file at once.
    void setAllowUnsafeCommands(bool value);
    void setAllowOpenVPNScripts(bool value);

    // Reads the file afresh (the tools installation calls this after replacing it).
    void reload();

    const std::filesystem::path& file() const { return file_; }

private:
    struct FileIdentity {
        dev_t device = 0;
        ino_t inode = 0;
        std::int64_t modified = 0;
        off_t size = 0;
        friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
    };
    struct Settings {
        explicit Settings(const std::filesystem::path& file);
        std::shared_ptr<corvantis::SettingsXMLFile> secureSettingsFile;
        corvantis::WrappedSetting<bool> allowUnsafeCommands;
        corvantis::WrappedSetting<bool> allowOpenVPNScripts;
        corvantis::WrappedSetting<std::int64_t> version;
    };

    std::optional<FileIdentity> identity() const;
    std::shared_ptr<Settings> current() const;
    void set(corvantis::WrappedSetting<bool> Settings::*setting, bool value);

    const std::filesystem::path file_;
    mutable std::mutex mutex_;  // guards settings_ and loaded_; never held across a read or write
    mutable std::shared_ptr<Settings> settings_;
    mutable std::optional<FileIdentity> loaded_;
};

} // namespace tamberlyn::helper
