// The helper's administrative chores: crash reports, reading a file and the other client's
// connections for an administrator, the secure global settings, Time Machine.

#include "com_corvantis_TamberlynHelper/Helper/AdministrativeCommands.hpp"

#include "CorvantisCore/Core/Platform.hpp"
#include "CorvantisCore/Core/SecureRandom.hpp"
#include "CorvantisCore/Sockets/TamberlynIPCConnection.hpp"
#include "com_corvantis_TamberlynHelper/Helper/SecureSettings.hpp"
#include "com_corvantis_TamberlynHelper/Shared/TamberlynAuthorization.hpp"
#include "com_corvantis_TamberlynHelper/Shared/TunnelblickFolders.hpp"
#include "com_corvantis_TamberlynHelper/Helper/TamberlynHelper.hpp"
#include "platform/crash/CrashReporter.hpp"
#include "platform/foundation/Paths.hpp"
#include "platform/foundation/UTF8.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <climits>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace tamberlyn::helper {

namespace {

const IPCDictionary authFailReply{{"status", "AUTHFAIL"}};
const IPCDictionary errorReply{{"status", "ERROR"}};

struct Descriptor {
    int fd = -1;
    explicit Descriptor(int value) : fd(value) {}
    ~Descriptor()
    {
        if (fd >= 0) ::close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
};

bool copyFileAt(int sourceDirectory, const char* name, int destinationDirectory)
{
    Descriptor in(::openat(sourceDirectory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (in.fd < 0 || ::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    Descriptor out(::openat(destinationDirectory, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.fd < 0) return false;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(in.fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out.fd, buffer + done, std::size_t(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            done += w;
        }
    }
}

bool copyDirectoryAt(int sourceDirectory, int destinationDirectory, int depth)
{
    if (depth > 64) return false;
    int listing = ::dup(sourceDirectory);
    if (listing < 0) return false;
    DIR* directory = ::fdopendir(listing);
    if (!directory) {
        ::close(listing);
        return false;
    }
    bool ok = true;
    while (ok) {
        errno = 0;
        dirent* entry = ::readdir(directory);
        if (!entry) {
            ok = errno == 0;
            break;
        }
        const char* name = entry->d_name;
        if (std::string_view(name) == "." || std::string_view(name) == "..") continue;
        struct stat st {};
        if (::fstatat(sourceDirectory, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = false;
        } else if (S_ISDIR(st.st_mode)) {
            Descriptor in(::openat(sourceDirectory, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            ok = in.fd >= 0 && ::mkdirat(destinationDirectory, name, 0700) == 0;
            if (ok) {
                Descriptor out(::openat(destinationDirectory, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                ok = out.fd >= 0 && copyDirectoryAt(in.fd, out.fd, depth + 1);
            }
        } else if (S_ISREG(st.st_mode)) {
            ok = copyFileAt(sourceDirectory, name, destinationDirectory);
        } else if (S_ISLNK(st.st_mode)) {
            std::vector<char> target(std::size_t(st.st_size > 0 ? st.st_size : 255) + 1);
            ssize_t n = ::readlinkat(sourceDirectory, name, target.data(), target.size());
            ok = n >= 0 && std::size_t(n) < target.size();
            if (ok) {
                target[std::size_t(n)] = '\0';
                ok = ::symlinkat(target.data(), destinationDirectory, name) == 0;
            }
        }
        // Pipes, sockets and devices are no part of a connection: left out.
    }
    ::closedir(directory);
    return ok;
}

} // namespace

bool copyFolderWithoutFollowingLinks(const std::filesystem::path& source, const std::filesystem::path& destination)
{
    Descriptor in(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (in.fd < 0) return false;
    // Made here, exclusively: a folder or link somebody put at this name is never used.
    if (::mkdir(destination.c_str(), 0700) != 0) return false;
    Descriptor out(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return out.fd >= 0 && copyDirectoryAt(in.fd, out.fd, 0);
}

std::optional<std::string> readTextFile(const std::filesystem::path& path)
{
    // Only the file the path names as it is, the one the user was asked about: no link on the
    // way (the path is its own resolution), none at its end (O_NOFOLLOW), and what was opened
    // is what the path named a moment before. Non-blocking so that a pipe at the path cannot
    // hold the command; only regular files.
    char resolved[PATH_MAX];
    if (!path.is_absolute() || !::realpath(path.c_str(), resolved) || path != std::filesystem::path(resolved))
        return std::nullopt;
    struct stat named {};
    if (::stat(resolved, &named) != 0) return std::nullopt;
    Descriptor in(::open(resolved, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (in.fd < 0 || ::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (st.st_dev != named.st_dev || st.st_ino != named.st_ino) return std::nullopt;
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(in.fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        bytes.append(buffer, std::size_t(n));
    }

    if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) {
        if (!platform::isValidUTF8(std::string_view(bytes).substr(3))) return std::nullopt;
        return bytes.substr(3);
    }
    if (bytes.size() >= 2 && (bytes.rfind("\xFF\xFE", 0) == 0 || bytes.rfind("\xFE\xFF", 0) == 0)) {
        const bool little = bytes[0] == '\xFF';
        if (bytes.size() % 2 != 0) return std::nullopt;
        std::string out;
        for (std::size_t i = 2; i < bytes.size(); i += 2) {
            auto unit = [&](std::size_t at) {
                const auto a = static_cast<unsigned char>(bytes[at]), b = static_cast<unsigned char>(bytes[at + 1]);
                return std::uint32_t(little ? (b << 8) | a : (a << 8) | b);
            };
            std::uint32_t code = unit(i);
            if (code >= 0xD800 && code <= 0xDBFF) {
                if (i + 4 > bytes.size()) return std::nullopt;
                const std::uint32_t low = unit(i + 2);
                if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
                code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            } else if (code >= 0xDC00 && code <= 0xDFFF) {
                return std::nullopt;
            }
            platform::appendUTF8(out, code);
        }
        return out;
    }
    if (platform::isValidUTF8(bytes)) return bytes;
    std::string latin1;
    for (unsigned char c : bytes) platform::appendUTF8(latin1, c);
    return latin1;
}

std::string randomUUIDString()
{
    return corvantis::Random::uuidString();
}

// --- the handlers ----------------------------------------------------------------------------------

IPCDictionary TamberlynHelper::handleCheckForCrashReport()
{
    const IPCDictionary none{{"status", "OK"}, {"reportAvailable", false}};
    auto reporter = crashReporter();
    if (!reporter || !reporter->isEnabled() || !reporter->hasPendingCrashReport()) return none;

    IPCDictionary reply = none;
    if (auto data = reporter->loadPendingCrashReportData(); !data) {
        log("Could not load crash report");
    } else if (auto report = platform::CrashReport::fromData(*data); !report) {
        log("Could not parse crash report");
    } else if (auto text = report->formattedText(); !text) {
        log("Could not parse convert report");
    } else {
        reply = IPCDictionary{{"status", "OK"}, {"reportAvailable", true}, {"report", *text}};
    }
    // Each report is offered once.
    if (!reporter->purgePendingCrashReport()) log("Could not purge crash report");
    return reply;
}

IPCDictionary TamberlynHelper::handleReadFile(const std::string& path, const std::string& authorization,
                                              const std::shared_ptr<TamberlynIPCConnection>& sender)
{
    if (!authorizationGranted(authorization, sender)) return authFailReply;
    auto text = readTextFile(path);
    if (!text) return IPCDictionary{{"status", "FAIL"}};
    return IPCDictionary{{"status", "OK"}, {"data", *text}};
}

IPCDictionary TamberlynHelper::handleReadTunnelblickConnections(const std::string& authorization,
                                                                const std::shared_ptr<TamberlynIPCConnection>& sender)
{
    if (!authorizationGranted(authorization, sender)) return authFailReply;
    const auto source = tunnelblickSharedFolder();
    struct stat st {};
    if (::lstat(source.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return errorReply;

    const auto destination = platform::Paths::temporaryDirectory() / randomUUIDString();
    const auto user = sender ? sender->userIdentifier() : std::nullopt;
    bool ok = user && copyFolderWithoutFollowingLinks(source, destination);
    if (ok) {
        using corvantis::FileAttributeKey;
        // Children before their folder, so the user gets into the copy only once it is whole.
        ok = corvantis::Platform::recursivelySetAttributes(
            {{FileAttributeKey::ownerAccountID, platform::PropertyList(std::int64_t(*user))},
             {FileAttributeKey::groupOwnerAccountID, platform::PropertyList(0)},
             {FileAttributeKey::posixPermissions, platform::PropertyList(0700)}},
            destination);
    }
    if (!ok) {
        // Only a folder this call made is removed; a name that was taken stays as it was.
        if (::lstat(destination.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
            std::error_code ignored;
            std::filesystem::remove_all(destination, ignored);
        }
        return errorReply;
    }
    return IPCDictionary{{"status", "OK"}, {"directory", destination.string()}};
}

IPCDictionary TamberlynHelper::handleGetSecureGlobalSetting(const std::string& setting)
{
    std::optional<bool> value;
    if (setting == "AllowUnsafeCommands") value = SecureSettings::shared().allowUnsafeCommands();
    if (setting == "AllowOpenVPNScripts") value = SecureSettings::shared().allowOpenVPNScripts();
    if (!value) return errorReply;
    return IPCDictionary{{"status", "OK"}, {"setting", platform::PropertyList(std::int64_t(*value ? 1 : 0))}};
}

IPCDictionary TamberlynHelper::handleSetSecureGlobalSetting(const std::string& setting, std::int64_t value,
                                                            const std::string& authorization,
                                                            const std::shared_ptr<TamberlynIPCConnection>& sender)
{
    const auto user = sender ? sender->userIdentifier() : std::nullopt;
    if (user != 0u && !authorizationGranted(authorization, sender)) return authFailReply;
    if (setting == "AllowUnsafeCommands") {
        SecureSettings::shared().setAllowUnsafeCommands(value != 0);
    } else if (setting == "AllowOpenVPNScripts") {
        SecureSettings::shared().setAllowOpenVPNScripts(value != 0);
    } else {
        return errorReply;
    }
    return IPCDictionary{{"status", "OK"}};
}

IPCDictionary TamberlynHelper::handleTimeMachine(const std::vector<std::string>& arguments)
{
    // There is no Time Machine on Linux: the tool is missing, gives no output, and the answer
    // is "OK" as for any other failure of the tool.
    auto output = corvantis::Platform::runProcessReturnString("/usr/bin/tmutil", arguments, std::nullopt, std::nullopt,
                                                               std::nullopt, true, false);
    if (output && output->find("requires Full Disk Access privileges") != std::string::npos)
        return IPCDictionary{{"status", "ERROR"}, {"output", "Error: Full Disk Access privileges required."}};
    return IPCDictionary{{"status", "OK"}};
}

} // namespace tamberlyn::helper
