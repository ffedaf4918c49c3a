#include "com_corvantis_TamberlynHelper/Helper/SecureSettings.hpp"

#include "platform/foundation/Paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tamberlyn::helper {

SecureSettings::Settings::Settings(const std::filesystem::path& file)
    : secureSettingsFile(std::make_shared<corvantis::SettingsXMLFile>(file, filePermissions)),
      allowUnsafeCommands(false, "AllowUnsafeCommands", secureSettingsFile),
      allowOpenVPNScripts(false, "AllowOpenVPNScripts", secureSettingsFile),
      version(1, "Version", secureSettingsFile)
{
}

SecureSettings& SecureSettings::shared()
{
    static SecureSettings settings(secureSettingsFileURL());
    return settings;
}

std::shared_ptr<const SecureSettingsSource> SecureSettings::sharedSource()
{
    return std::shared_ptr<const SecureSettingsSource>(std::shared_ptr<void>(), &shared());
}

std::filesystem::path SecureSettings::secureSettingsFileURL()
{
    return platform::Paths::systemDirectory() / fileName;
}

SecureSettings::SecureSettings(std::filesystem::path file) : file_(std::move(file)) {}

std::optional<SecureSettings::FileIdentity> SecureSettings::identity() const
{
    struct stat st {};
    if (::lstat(file_.c_str(), &st) != 0) return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino, std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                        st.st_size};
}

std::shared_ptr<SecureSettings::Settings> SecureSettings::current() const
{
    const auto now = identity();
    {
        std::lock_guard lock(mutex_);
        if (settings_ && loaded_ == now) return settings_;
    }
    // Read outside the guard; a racing reader may read too, the last one is kept.
    auto fresh = std::make_shared<Settings>(file_);
    std::lock_guard lock(mutex_);
    settings_ = fresh;
    loaded_ = now;
    return fresh;
}

void SecureSettings::reload()
{
    std::lock_guard lock(mutex_);
    settings_.reset();
}

bool SecureSettings::allowUnsafeCommands() const { return current()->allowUnsafeCommands.wrappedValue(); }
bool SecureSettings::allowOpenVPNScripts() const { return current()->allowOpenVPNScripts.wrappedValue(); }
std::int64_t SecureSettings::version() const { return current()->version.wrappedValue(); }

void SecureSettings::set(corvantis::WrappedSetting<bool> Settings::*setting, bool value)
{
    auto settings = current();
    const bool created = !identity();
    ((*settings).*setting).setWrappedValue(value);
    if (created) {
        // Everyone reads the file (the application compares the tools version): the mode is
        // 0644 whatever the umask.
        int fd = ::open(file_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            struct stat st {};
            if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) ::fchmod(fd, filePermissions);
            ::close(fd);
        }
    }
    // Our own save replaced the file: what is in memory is what it holds.
    std::lock_guard lock(mutex_);
    if (settings_ == settings) loaded_ = identity();
}

void SecureSettings::setAllowUnsafeCommands(bool value) { set(&Settings::allowUnsafeCommands, value); }
void SecureSettings::setAllowOpenVPNScripts(bool value) { set(&Settings::allowOpenVPNScripts, value); }

} // namespace tamberlyn::helper
