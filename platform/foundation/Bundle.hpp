#pragma once

#include "platform/foundation/PropertyList.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// A program's bundle: its resource folder, the information dictionary from the Info.plist in
// that folder, and the program's own path.
//
// Bundle::main() takes the resource folder of the running program from, in order:
// the folder set with Bundle::setMain(); $TAMBERLYN_RESOURCES_DIR/<program>;
// <executable's folder>/../share/tamberlyn/<program>; <source tree>/resources/<program>
// (so that tests and uninstalled builds find the tree's resources). <program> is the
// executable's file name.
class Bundle {
public:
    // A bundle over a resource folder; the Info.plist defaults to <resources>/Info.plist.
    explicit Bundle(std::filesystem::path resourceDirectory, std::optional<std::filesystem::path> infoPlist = {});

    static const Bundle& main();
    // Replaces the main bundle (for tests and for programs that know their resources).
    static void setMain(std::filesystem::path resourceDirectory, std::optional<std::filesystem::path> infoPlist = {});
    // The path of the running executable (/proc/self/exe).
    static std::filesystem::path executablePath();

    const std::filesystem::path& resourcePath() const { return resources_; }
    // Empty when the Info.plist is missing or is not a dictionary.
    const PropertyList::Dictionary& infoDictionary() const { return info_; }
    const PropertyList* objectForInfoDictionaryKey(std::string_view key) const;
    std::optional<std::string> bundleIdentifier() const;

    // Finds a resource by name and extension ("Info", "plist"), by a name carrying its
    // extension ("Info.plist"), or by a bare name with no extension. Looks in the optional
    // sub-folder of the resource folder, then in its "en.lproj" folder. Names with path
    // separators or ".." are refused.
    std::optional<std::filesystem::path> pathForResource(std::string_view name, std::string_view extension = {},
                                                         std::string_view subdirectory = {}) const;

private:
    std::filesystem::path resources_;
    PropertyList::Dictionary info_;
};

} // namespace platform
