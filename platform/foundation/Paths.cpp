#include "platform/foundation/Paths.hpp"

#include <cstdlib>
#include <optional>
#include <pwd.h>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace platform {

namespace {

std::optional<std::filesystem::path> absoluteEnv(const char* name)
{
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    std::filesystem::path p(v);
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

std::filesystem::path homeDirectory()
{
    if (auto home = absoluteEnv("HOME")) return *home;
    struct passwd pw {};
    struct passwd* result = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &result) == 0 && result && result->pw_dir) return result->pw_dir;
    return "/";
}

} // namespace

std::filesystem::path Paths::helperToolsDirectory()
{
    return absoluteEnv("TAMBERLYN_PREFIX").value_or("/usr/local/libexec/tamberlyn");
}

std::filesystem::path Paths::applicationSupportDirectory()
{
    if (auto p = absoluteEnv("TAMBERLYN_HOME")) return *p;
    if (auto xdg = absoluteEnv("XDG_CONFIG_HOME")) return *xdg / "tamberlyn";
    return homeDirectory() / ".config" / "tamberlyn";
}

std::filesystem::path Paths::userDefaultsDirectory() { return applicationSupportDirectory() / "defaults"; }

std::filesystem::path Paths::userDefaultsFile(std::string_view domain)
{
    if (domain.empty() || domain == "." || domain == ".." || domain.find('/') != std::string_view::npos ||
        domain.find('\0') != std::string_view::npos) {
        throw std::invalid_argument("invalid user defaults domain");
    }
    return userDefaultsDirectory() / (std::string(domain) + ".plist");
}

std::filesystem::path Paths::systemDirectory()
{
    return absoluteEnv("TAMBERLYN_SYSTEM_DIR").value_or("/var/lib/tamberlyn");
}

std::filesystem::path Paths::runDirectory() { return absoluteEnv("TAMBERLYN_RUN_DIR").value_or("/run/tamberlyn"); }

std::filesystem::path Paths::temporaryDirectory() { return absoluteEnv("TMPDIR").value_or("/tmp"); }

std::filesystem::path Paths::applicationsDirectory()
{
    return absoluteEnv("TAMBERLYN_APPLICATIONS_DIR").value_or("/opt/tamberlyn");
}

} // namespace platform
