#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "CorvantisCore/Configuration/VPNConfiguration.hpp"

namespace corvantis {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> homeFolder(const std::string& user) {
    // The account database, not $HOME: the helper judges paths for the user it runs as.
    const passwd* entry = user.empty() ? getpwuid(getuid()) : getpwnam(user.c_str());
    if (entry == nullptr || entry->pw_dir == nullptr) return std::nullopt;
    return std::string(entry->pw_dir);
}

std::string expandTilde(const std::string& path) {
    if (path.empty() || path[0] != '~') return path;
    const std::size_t slash = path.find('/');
    const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    const auto home = homeFolder(user);
    if (!home) return path;
    return *home + (slash == std::string::npos ? std::string() : path.substr(slash));
}

std::vector<std::string> components(const fs::path& path) {
    std::vector<std::string> result;
    for (const auto& part : path) {
        const std::string text = part.string();
        if (text.empty()) continue;
        result.push_back(text);
    }
    return result;
}

template <class T>
bool contains(const std::vector<std::int64_t>& list, T value) {
    return std::find(list.begin(), list.end(), static_cast<std::int64_t>(value)) != list.end();
}

bool isSecureComponent(const std::string& path, const std::vector<std::int64_t>& expectedUserIDs, const std::vector<std::int64_t>& expectedGroupIDs) {
    struct stat attributes {};
    if (lstat(path.c_str(), &attributes) != 0) return false;
    if (!contains(expectedUserIDs, attributes.st_uid)) return false;
    // A group that is expected may write; any other group may not.
    if (!contains(expectedGroupIDs, attributes.st_gid) && (attributes.st_mode & S_IWGRP) != 0) return false;
    if ((attributes.st_mode & S_IWOTH) != 0) return false;
    return S_ISREG(attributes.st_mode) || S_ISDIR(attributes.st_mode);
}

} // namespace

VPNConfiguration::SecurePath VPNConfiguration::getSecurePath(const std::string& path, const std::vector<std::string>& allowedPaths,
                                                             const std::vector<std::int64_t>& expectedUserIDs,
                                                             const std::vector<std::int64_t>& expectedGroupIDs) {
    // The system calls below would stop at an embedded NUL and judge a different file.
    if (path.find('\0') != std::string::npos) return {SecurePathResult::notFound, path};

    std::error_code error;
    fs::path absolute = expandTilde(path);
    if (absolute.is_relative()) absolute = fs::current_path(error) / absolute;

    // Resolves every link of the part that exists; the rest is only normalised.
    fs::path resolved = fs::weakly_canonical(absolute, error);
    if (error) resolved = absolute.lexically_normal();
    std::vector<std::string> parts = components(resolved);

    // Where a top-level folder is a link into /private (as /tmp, /var and /etc are on some
    // systems), resolution loses that prefix; put it back so the real folders are examined.
    if (parts.size() >= 2) {
        const fs::path topLevel = fs::path("/") / parts[1];
        const fs::path target = fs::read_symlink(topLevel, error);
        if (!error && target == fs::path("private") / parts[1]) {
            resolved = fs::path("/private") / resolved.relative_path();
            parts = components(resolved);
        }
    }
    const std::string resolvedText = resolved.string();

    if (access(resolvedText.c_str(), R_OK) != 0) return {SecurePathResult::notFound, resolvedText};

    if (!allowedPaths.empty()) {
        const bool inside = std::any_of(allowedPaths.begin(), allowedPaths.end(), [&](const std::string& allowed) {
            const std::vector<std::string> allowedParts = components(fs::path(allowed));
            return allowedParts.size() <= parts.size() && std::equal(allowedParts.begin(), allowedParts.end(), parts.begin());
        });
        if (!inside) return {SecurePathResult::badLocation, resolvedText};
    }

    fs::path walked;
    for (const auto& part : parts) {
        walked /= part;
        if (!isSecureComponent(walked.string(), expectedUserIDs, expectedGroupIDs)) return {SecurePathResult::insecurePath, resolvedText};
    }
    return {SecurePathResult::success, walked.string()};
}

} // namespace corvantis
