#include "com_corvantis_TamberlynHelper/Helper/TamberlynHelperTools.hpp"

#include "CorvantisCore/Core/FileAttributes.hpp"
#include "CorvantisCore/Core/Platform.hpp"
#include "CorvantisCore/Sockets/TamberlynIPCServer.hpp"
#include "com_corvantis_TamberlynHelper/Helper/BundleInfo.hpp"
#include "com_corvantis_TamberlynHelper/Helper/HelperCodeSignature.hpp"
#include "platform/foundation/Paths.hpp"
#include "platform/foundation/PropertyListSerialization.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <vector>

namespace tamberlyn::helper {

namespace fs = std::filesystem;
using corvantis::FileAttributeKey;

namespace {

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
};

// User attributes only: the other name spaces (security, trusted, system) carry privileges or
// labels that a copy made by root must not take over from a file someone else handed in.
void copyUserAttributes(int from, int to)
{
    ssize_t size = ::flistxattr(from, nullptr, 0);
    if (size <= 0) return;
    std::vector<char> names(static_cast<std::size_t>(size));
    size = ::flistxattr(from, names.data(), names.size());
    if (size <= 0) return;
    for (std::size_t at = 0; at < static_cast<std::size_t>(size);) {
        const std::string name(names.data() + at);
        at += name.size() + 1;
        if (!name.starts_with("user.")) continue;
        ssize_t length = ::fgetxattr(from, name.c_str(), nullptr, 0);
        if (length < 0) continue;
        std::vector<char> value(static_cast<std::size_t>(length));
        length = ::fgetxattr(from, name.c_str(), value.data(), value.size());
        if (length < 0) continue;
        // A file system without user attributes (older tmpfs) keeps the data only.
        ::fsetxattr(to, name.c_str(), value.data(), static_cast<std::size_t>(length), 0);
    }
}

bool copyData(int from, int to)
{
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        for (ssize_t written = 0; written < n;) {
            ssize_t w = ::write(to, buffer + written, static_cast<std::size_t>(n - written));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            written += w;
        }
    }
}

bool copyAt(int fromFolder, const char* fromName, int toFolder, const char* toName, int depth)
{
    if (depth > 256) return false;
    struct stat info {};
    if (::fstatat(fromFolder, fromName, &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
    switch (info.st_mode & S_IFMT) {
    case S_IFLNK: {
        std::vector<char> target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) + 2);
        ssize_t n = ::readlinkat(fromFolder, fromName, target.data(), target.size() - 1);
        if (n < 0 || static_cast<std::size_t>(n) >= target.size() - 1) return false;
        target[static_cast<std::size_t>(n)] = '\0';
        return ::symlinkat(target.data(), toFolder, toName) == 0;
    }
    case S_IFREG: {
        // O_NONBLOCK: an item swapped for a pipe after the look above must not hang the copy.
        Descriptor from(::openat(fromFolder, fromName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat opened {};
        if (!from || ::fstat(from.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return false;
        Descriptor to(::openat(toFolder, toName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!to) return false;
        if (!copyData(from.get(), to.get())) return false;
        copyUserAttributes(from.get(), to.get());
        return true;
    }
    case S_IFDIR: {
        Descriptor from(::openat(fromFolder, fromName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!from) return false;
        if (::mkdirat(toFolder, toName, 0700) != 0) return false;
        Descriptor to(::openat(toFolder, toName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!to) return false;
        copyUserAttributes(from.get(), to.get());
        int listing = ::fcntl(from.get(), F_DUPFD_CLOEXEC, 0);
        if (listing < 0) return false;
        DIR* folder = ::fdopendir(listing);
        if (!folder) {
            ::close(listing);
            return false;
        }
        std::vector<std::string> names;
        while (dirent* entry = ::readdir(folder)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(folder);
        for (const auto& name : names)
            if (!copyAt(from.get(), name.c_str(), to.get(), name.c_str(), depth + 1)) return false;
        return true;
    }
    case S_IFIFO:
        return ::mkfifoat(toFolder, toName, 0600) == 0;
    case S_IFSOCK:
        return ::mknodat(toFolder, toName, S_IFSOCK | 0600, 0) == 0;
    default:
        // Device nodes are never made from what a client hands in.
        return false;
    }
}

bool lstatItem(const fs::path& path, struct stat& info)
{
    return ::lstat(path.c_str(), &info) == 0;
}

bool hasPathPrefix(const std::string& path, std::string prefix)
{
    if (!prefix.ends_with('/')) prefix += '/';
    return path.starts_with(prefix);
}

// The Application Support folder must be root's, 0755; anything else there goes.
std::optional<std::string> prepareToolsFolder(const fs::path& folder)
{
    if (TamberlynHelperTools::attributesMatch(folder, 0, 0, 0755, fs::file_type::directory)) return std::nullopt;
    struct stat info {};
    if (lstatItem(folder, info)) {
        std::error_code error;
        fs::remove_all(folder, error);
        if (error || lstatItem(folder, info))
            return std::string("Tamberlyn's Application Support folder is invalid and could not be removed.");
    }
    std::error_code error;
    fs::create_directories(folder, error);
    const bool made = !error && corvantis::setAttributes({{FileAttributeKey::posixPermissions, std::int64_t{0755}},
                                                          {FileAttributeKey::ownerAccountID, std::int64_t{0}},
                                                          {FileAttributeKey::groupOwnerAccountID, std::int64_t{0}}},
                                                         folder);
    if (!made) return std::string("Tamberlyn's Application Support or Tools directory could not be created.");
    return std::nullopt;
}

std::optional<platform::Data> readWholeFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    platform::Data bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

std::optional<std::string> verifyTools(const fs::path& copy, const std::string& toolRequirement)
{
    for (const auto& tool : TamberlynHelperTools::tools()) {
        const fs::path url = copy / tool.bundlePath;
        struct stat info {};
        if (!lstatItem(url, info) || fileTypeOf(info.st_mode) != tool.fileType ||
            static_cast<std::uintmax_t>(info.st_size) > TamberlynHelperTools::maximumToolSize)
            return "Tool missing, invalid type, or wrong size: " + fileURLDescription(url);
        if (S_ISDIR(info.st_mode) && !TamberlynHelperTools::secureItem(url, url, true, true))
            return "Invalid bundle or directory format: " + fileURLDescription(url);
        std::optional<platform::Data> detached;
        if (tool.signatureFile) {
            detached = readWholeFile(copy / *tool.signatureFile);
            if (!detached) return "Could not get detached signature file for tool: " + fileURLDescription(url);
        }
        if (!checkCodeSignature(url, toolRequirement, detached))
            return "Invalid signature on tool: " + fileURLDescription(url);
    }
    return std::nullopt;
}

std::optional<std::string> replaceTools(const fs::path& copy, const fs::path& folder)
{
    for (const auto& tool : TamberlynHelperTools::tools()) {
        const fs::path destination = folder / tool.name;
        std::error_code ignored;
        fs::remove_all(destination, ignored);
        if (!copyItemWithoutFollowingLinks(copy / tool.bundlePath, destination))
            return "Failed to install tool: " + fileURLDescription(destination);
        corvantis::Platform::recursivelySetAttributes({{FileAttributeKey::posixPermissions, std::int64_t{tool.permissions}},
                                                       {FileAttributeKey::ownerAccountID, std::int64_t{0}},
                                                       {FileAttributeKey::groupOwnerAccountID, std::int64_t{0}}},
                                                      destination);
    }
    return std::nullopt;
}

} // namespace

const std::array<const char*, 6>& TamberlynHelperTools::legacyTools()
{
    static const std::array<const char*, 6> names{"tun.kext",          "tap.kext", "obfsclient",
                                                  "tamberlyn_openvpn_2_4", "dnsproxy", "obfs4proxy"};
    return names;
}

bool TamberlynHelperTools::secureItem(const fs::path& item, const fs::path& root, bool allowSymlinks, bool recursive)
{
    struct stat info {};
    if (!lstatItem(item, info)) return false;
    const fs::file_type type = fileTypeOf(info.st_mode);
    if (type == fs::file_type::symlink) {
        if (!allowSymlinks) return false;
        std::error_code error;
        const fs::path target = fs::read_symlink(item, error);
        if (error) return false;
        const std::string text = target.string();
        if (text.starts_with('/') || text.starts_with('~')) return false;
        const fs::path resolved = (item.parent_path() / target).lexically_normal();
        if (!hasPathPrefix(resolved.string(), root.string())) return false;
        // The words of the target can stay inside while the links they pass through lead out
        // ("b/.." where b is itself a link to a parent): the real resolution must stay inside too.
        std::error_code realError, rootError;
        const fs::path real = fs::weakly_canonical(item, realError);
        const fs::path realRoot = fs::weakly_canonical(root, rootError);
        if (realError || rootError || !hasPathPrefix(real.string(), realRoot.string())) return false;
    } else if (type != fs::file_type::regular && type != fs::file_type::directory) {
        return false;
    }

    if (::lchown(item.c_str(), 0, 0) != 0) return false;
    // A link has no mode of its own on Linux.
    if (type != fs::file_type::symlink && ::chmod(item.c_str(), 0700) != 0) return false;
    if (!recursive) return true;

    if (type == fs::file_type::directory) {
        std::vector<std::string> names;
        DIR* folder = ::opendir(item.c_str());
        if (!folder) return false;
        while (dirent* entry = ::readdir(folder)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(folder);
        for (const auto& name : names)
            if (!secureItem(item / name, root, allowSymlinks, true)) return false;
    }
    return true;
}

bool TamberlynHelperTools::secureBundle(const fs::path& bundle)
{
    if (!secureItem(bundle, bundle, false, false)) return false;
    struct stat info {};
    if (::stat(bundle.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    return secureItem(bundle, bundle, true, true);
}

ToolsInstallResult TamberlynHelperTools::installTools(const fs::path& bundle)
{
    return installTools(bundle, corvantis::TamberlynIPCServer::getSignatureInfoDict());
}

ToolsInstallResult TamberlynHelperTools::installTools(const fs::path& bundle,
                                                      const std::optional<corvantis::IPCDictionary>& signatureInfo)
{
    auto fail = [](std::string message) { return ToolsInstallResult{false, std::move(message)}; };
    const fs::path folder = toolsFolder();
    if (auto problem = prepareToolsFolder(folder)) return fail(*problem);

    std::error_code error;
    const fs::path source = fs::canonical(bundle, error);
    if (error) return fail("Invalid update bundle path");

    auto temporary = corvantis::Platform::temporaryDirectory("tools");
    if (!temporary) return fail("Temporary directory creation failed");
    // The copy is of no use once this call ends, whatever the outcome.
    struct RemoveTemporary {
        fs::path path;
        ~RemoveTemporary()
        {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } removeTemporary{*temporary};

    fs::path copy;
    if (auto problem = copySecuredBundle(source, *temporary, copy)) return fail(*problem);

    auto bundleRequirement = upgradeRequirement(false, signatureInfo);
    if (!bundleRequirement || !checkCodeSignature(copy, *bundleRequirement, std::nullopt))
        return fail("Code signature on update bundle is invalid");
    auto toolRequirement = upgradeRequirement(true, signatureInfo);
    if (!toolRequirement) return fail("Missing required code signature information");

    if (auto problem = verifyTools(copy, *toolRequirement)) return fail(*problem);
    if (auto problem = replaceTools(copy, folder)) return fail(*problem);

    for (const char* legacy : legacyTools()) {
        std::error_code ignored;
        fs::remove_all(folder / legacy, ignored);
    }
    return {true, std::nullopt};
}

std::optional<std::string> copySecuredBundle(const fs::path& source, const fs::path& temporary, fs::path& copy)
{
    copy = temporary / source.filename();
    if (!copyItemWithoutFollowingLinks(source, copy)) return std::string("The bundle could not be securely copied");
    if (!TamberlynHelperTools::secureBundle(copy)) return std::string("The bundle is not secure");
    auto name = bundleInfoString(copy, "CFBundleName");
    if (!name) return std::string("Invalid update bundle path");
    const std::string wanted = *name + ".app";
    if (copy.filename() == wanted) return std::nullopt;
    // The move stays inside the temporary folder.
    if (wanted.find('/') != std::string::npos) return std::string("Update bundle could not be renamed");
    const fs::path moved = temporary / wanted;
    std::error_code error;
    fs::rename(copy, moved, error);
    if (error) return std::string("Update bundle could not be renamed");
    copy = moved;
    return std::nullopt;
}

bool copyItemWithoutFollowingLinks(const fs::path& from, const fs::path& to)
{
    const fs::path fromParent = from.has_parent_path() ? from.parent_path() : fs::path(".");
    const fs::path toParent = to.has_parent_path() ? to.parent_path() : fs::path(".");
    Descriptor fromFolder(::open(fromParent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Descriptor toFolder(::open(toParent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fromFolder || !toFolder || from.filename().empty() || to.filename().empty()) return false;
    return copyAt(fromFolder.get(), from.filename().c_str(), toFolder.get(), to.filename().c_str(), 0);
}

std::string fileURLDescription(const fs::path& path)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string text = "file://";
    for (unsigned char c : path.string()) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
        if (plain) {
            text += static_cast<char>(c);
        } else {
            text += '%';
            text += hex[c >> 4];
            text += hex[c & 0xF];
        }
    }
    return text;
}

} // namespace tamberlyn::helper
