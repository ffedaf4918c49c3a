/*
 * Describes the helper's installed tools and decides from file metadata alone whether the
 * installation is intact. installedToolsValid takes the folder from toolsFolder and the expected
 * entries from tools, then passes each path to attributesMatch, which compares owner, group, mode
 * and file type in one lstat. File contents and signatures are not read here.
 */
#include "com_corvantis_TamberlynHelper/Shared/TamberlynHelperTools.hpp"

#include "platform/foundation/Paths.hpp"

#include <sys/stat.h>

namespace tamberlyn {

namespace fs = std::filesystem;

// The S_IFMT values share bits (socket 0140000 contains regular 0100000), so the masked field is
// compared whole instead of testing single bits.
fs::file_type fileTypeOf(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFREG: return fs::file_type::regular;
    case S_IFDIR: return fs::file_type::directory;
    case S_IFLNK: return fs::file_type::symlink;
    case S_IFBLK: return fs::file_type::block;
    case S_IFCHR: return fs::file_type::character;
    case S_IFIFO: return fs::file_type::fifo;
    case S_IFSOCK: return fs::file_type::socket;
    default: return fs::file_type::unknown;
    }
}

fs::path TamberlynHelperTools::toolsFolder()
{
    return platform::Paths::systemDirectory();
}

const std::array<HelperTool, 3>& TamberlynHelperTools::tools()
{
    static const std::array<HelperTool, 3> list{{
        {"TamberlynTools.plist", "Contents/Resources/TamberlynTools.plist", 0644, fs::file_type::regular,
         "Contents/Resources/TamberlynTools.plist.sig"},
        {"tamberlyn_openvpn", "Contents/MacOS/tamberlyn_openvpn", 0755, fs::file_type::regular, std::nullopt},
        {"tamberlyn_openvpn_aws", "Contents/MacOS/tamberlyn_openvpn_aws", 0755, fs::file_type::regular, std::nullopt},
    }};
    return list;
}

bool TamberlynHelperTools::attributesMatch(const fs::path& item, int owner, int group, int permissions,
                                           fs::file_type type)
{
    struct stat info {};
    if (::lstat(item.c_str(), &info) != 0) return false;
    // The mask 07777 keeps the setuid, setgid and sticky bits, so a file with mode 04755 does not
    // match an expected 0755.
    return static_cast<long long>(info.st_uid) == owner && static_cast<long long>(info.st_gid) == group &&
           static_cast<int>(info.st_mode & 07777) == permissions && fileTypeOf(info.st_mode) == type;
}

bool TamberlynHelperTools::installedToolsValid()
{
    const fs::path folder = toolsFolder();
    // The folder comes first: only with root as owner and mode 0755 is replacing entries in it
    // reserved to root.
    if (!attributesMatch(folder, 0, 0, 0755, fs::file_type::directory)) return false;
    for (const auto& tool : tools())
        if (!attributesMatch(folder / tool.name, 0, 0, tool.permissions, tool.fileType)) return false;
    return true;
}

} // namespace tamberlyn
