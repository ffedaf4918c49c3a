#include "platform/foundation/Bundle.hpp"

#include "platform/foundation/PropertyListSerialization.hpp"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>
#include <system_error>

namespace platform {

namespace {

std::mutex mainMutex;
const Bundle* mainBundle = nullptr; // guarded by mainMutex
// Every main bundle ever made; earlier ones stay alive because callers may hold references.
std::vector<std::unique_ptr<const Bundle>>* allMainBundles = new std::vector<std::unique_ptr<const Bundle>>;

bool safeComponent(std::string_view s, bool allowEmpty)
{
    if (s.empty()) return allowEmpty;
    if (s == "." || s == "..") return false;
    return s.find('/') == std::string_view::npos && s.find('\0') == std::string_view::npos;
}

bool safeSubdirectory(std::string_view s)
{
    if (s.empty()) return true;
    std::filesystem::path p(s);
    if (p.is_absolute()) return false;
    for (const auto& part : p) {
        if (part == "..") return false;
    }
    return true;
}

std::filesystem::path defaultResourceDirectory()
{
    const std::filesystem::path exe = Bundle::executablePath();
    const std::string program = exe.filename().string();
    std::error_code ec;
    if (const char* env = std::getenv("TAMBERLYN_RESOURCES_DIR"); env && *env) {
        return std::filesystem::path(env) / program;
    }
    if (!exe.empty()) {
        auto installed = exe.parent_path().parent_path() / "share" / "tamberlyn" / program;
        if (std::filesystem::is_directory(installed, ec)) return installed;
    }
    return std::filesystem::path(TAMBERLYN_SOURCE_DIR) / "resources" / program;
}

} // namespace

Bundle::Bundle(std::filesystem::path resourceDirectory, std::optional<std::filesystem::path> infoPlist)
    : resources_(std::move(resourceDirectory))
{
    const auto plist = infoPlist.value_or(resources_ / "Info.plist");
    std::error_code ec;
    if (!std::filesystem::exists(plist, ec)) return;
    try {
        PropertyList value = PropertyListSerialization::readFile(plist);
        if (auto* dict = value.asDictionary()) info_ = std::move(*dict);
    } catch (const PropertyListError&) {
        // An unreadable Info.plist leaves the bundle without information, as a missing one does.
    }
}

const Bundle& Bundle::main()
{
    std::lock_guard lock(mainMutex);
    if (!mainBundle) {
        allMainBundles->push_back(std::make_unique<const Bundle>(defaultResourceDirectory()));
        mainBundle = allMainBundles->back().get();
    }
    return *mainBundle;
}

void Bundle::setMain(std::filesystem::path resourceDirectory, std::optional<std::filesystem::path> infoPlist)
{
    auto bundle = std::make_unique<const Bundle>(std::move(resourceDirectory), std::move(infoPlist));
    std::lock_guard lock(mainMutex);
    allMainBundles->push_back(std::move(bundle));
    mainBundle = allMainBundles->back().get();
}

std::filesystem::path Bundle::executablePath()
{
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : p;
}

const PropertyList* Bundle::objectForInfoDictionaryKey(std::string_view key) const
{
    auto it = info_.find(key);
    return it == info_.end() ? nullptr : &it->second;
}

std::optional<std::string> Bundle::bundleIdentifier() const
{
    if (const auto* v = objectForInfoDictionaryKey("CFBundleIdentifier"); v && v->isString()) return *v->asString();
    return std::nullopt;
}

std::optional<std::filesystem::path> Bundle::pathForResource(std::string_view name, std::string_view extension,
                                                             std::string_view subdirectory) const
{
    if (!safeComponent(name, false) || !safeComponent(extension, true) || !safeSubdirectory(subdirectory)) {
        return std::nullopt;
    }
    std::string file(name);
    if (!extension.empty()) {
        file += '.';
        file += extension;
    }
    std::error_code ec;
    for (const auto& folder : {resources_ / subdirectory, resources_ / "en.lproj" / subdirectory}) {
        auto candidate = folder / file;
        if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

} // namespace platform
