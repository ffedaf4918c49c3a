#include "com_corvantis_TamberlynHelper/Helper/BundleInfo.hpp"

#include "platform/foundation/PropertyListSerialization.hpp"

namespace tamberlyn::helper {

namespace fs = std::filesystem;

corvantis::IPCDictionary bundleInfoDictionary(const fs::path& bundle)
{
    try {
        auto info = platform::PropertyListSerialization::readFile(bundle / "Contents" / "Info.plist");
        if (const auto* dictionary = info.asDictionary()) return *dictionary;
    } catch (const std::exception&) {
    }
    return {};
}

std::optional<std::string> bundleInfoString(const fs::path& bundle, const std::string& key)
{
    auto info = bundleInfoDictionary(bundle);
    auto found = info.find(key);
    if (found == info.end() || !found->second.asString()) return std::nullopt;
    return *found->second.asString();
}

} // namespace tamberlyn::helper
