#pragma once

// What the application and the helper agree on about the helper's tools: the list of tool
// files, the root-owned folder they are installed in, and the check that the installed ones
// are intact. The installation itself is the helper's (Helper/TamberlynHelperTools.hpp).

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

namespace tamberlyn {

// The kind of file an lstat mode names.
std::filesystem::file_type fileTypeOf(mode_t mode);

struct HelperTool {
    std::string name;        // file name in the tools folder
    std::string bundlePath;  // relative to the application bundle
    int permissions = 0;
    std::filesystem::file_type fileType = std::filesystem::file_type::regular;
    std::optional<std::string> signatureFile;  // bundle-relative; none: the tool carries its own
};

class TamberlynHelperTools {
public:
    TamberlynHelperTools() = delete;

    static constexpr const char* folderName = "Tamberlyn";

    // The machine-wide support folder, which also holds the secure settings: the installed
    // tools list is that file.
    static std::filesystem::path toolsFolder();
    // The tools in the order they are checked; built once.
    static const std::array<HelperTool, 3>& tools();

    // Reads the item itself (a final link is not followed); false when it cannot be read.
    static bool attributesMatch(const std::filesystem::path& item, int owner, int group, int permissions,
                                std::filesystem::file_type type);
    // The folder root's, 0755, and every tool root's with its permissions and type.
    static bool installedToolsValid();
};

} // namespace tamberlyn
