// Folders of the machine (/var, /opt, /run, ...) made private to a test's mount namespace as
// overlays: whatever the test's programs write there lands in an upper folder on the private
// /tmp, the machine's own folder beneath stays as it is, and changes() tells every entry that
// now differs from it. A folder that programs are to run from is an empty tmpfs instead: the
// kernel shows an overlay's file to /proc/<pid>/maps as the file beneath, another file than the
// path names, which the helper's code checks refuse. Made after helperroot::PrivateEtc, which
// gives the mount namespace and the private /tmp (an overlaid /etc lies over its private copy).
// Everything goes with the namespace, and the destructor unmounts it before.
//
//   helperroot::PrivateEtc etc;
//   testsupport::PrivateFolders folders({"/etc", "/var"}, {"/opt"});
//   ASSERT_TRUE(folders.error().empty()) << folders.error();
//   const auto before = folders.changes();
//   ... install, run, uninstall ...
//   EXPECT_EQ(folders.changes(), before);
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

class PrivateFolders {
public:
    explicit PrivateFolders(const std::vector<std::filesystem::path>& folders,
                            const std::vector<std::filesystem::path>& emptied = {})
    {
        char pattern[] = "/tmp/private-folders-XXXXXX";
        if (!::mkdtemp(pattern)) {
            error_ = std::string("no folder for the overlays: ") + std::strerror(errno);
            return;
        }
        base_ = pattern;
        for (const auto& folder : folders) {
            std::string name = folder.relative_path().string();
            for (char& c : name)
                if (c == '/') c = '_';
            Overlay overlay{folder, base_ / name / "lower", base_ / name / "upper", base_ / name / "work"};
            std::error_code ignored;
            for (const auto& made : {overlay.lower, overlay.upper, overlay.work}) std::filesystem::create_directories(made, ignored);
            // The folder as it was stays in sight beneath, for the comparison.
            if (::mount(folder.c_str(), overlay.lower.c_str(), nullptr, MS_BIND, nullptr) != 0) {
                error_ = "cannot keep " + folder.string() + " in sight: " + std::strerror(errno);
                return;
            }
            const std::string options = "lowerdir=" + overlay.lower.string() + ",upperdir=" + overlay.upper.string() +
                                        ",workdir=" + overlay.work.string();
            if (::mount("tamberlyn-test-overlay", folder.c_str(), "overlay", 0, options.c_str()) != 0) {
                error_ = "no overlay over " + folder.string() + ": " + std::strerror(errno);
                ::umount2(overlay.lower.c_str(), MNT_DETACH);
                return;
            }
            overlays_.push_back(std::move(overlay));
        }
        for (const auto& folder : emptied) {
            std::error_code ignored;
            std::filesystem::create_directories(folder, ignored);
            if (::mount("tamberlyn-test-folder", folder.c_str(), "tmpfs", MS_NODEV, "mode=0755") != 0) {
                error_ = "no private " + folder.string() + ": " + std::strerror(errno);
                return;
            }
            // Nothing beneath: everything in it is a change.
            overlays_.push_back(Overlay{folder, {}, folder, {}});
        }
    }
    ~PrivateFolders()
    {
        for (auto at = overlays_.rbegin(); at != overlays_.rend(); ++at) {
            ::umount2(at->folder.c_str(), MNT_DETACH);
            if (!at->lower.empty()) ::umount2(at->lower.c_str(), MNT_DETACH);
        }
        std::error_code ignored;
        if (!base_.empty()) std::filesystem::remove_all(base_, ignored);
    }
    PrivateFolders(const PrivateFolders&) = delete;
    PrivateFolders& operator=(const PrivateFolders&) = delete;

    const std::string& error() const { return error_; }

    // Every entry that differs from the machine's folder beneath, by its path: "removed", or
    // "added"/"changed" with what it is now (type, mode, owner, a file's bytes or a link's
    // target by digest). An entry written again just as it was is no change.
    std::map<std::string, std::string> changes() const
    {
        std::map<std::string, std::string> found;
        for (const auto& overlay : overlays_) walk(overlay, "", found);
        return found;
    }

private:
    struct Overlay {
        std::filesystem::path folder, lower, upper, work;
    };

    static std::string describe(const std::filesystem::path& path, const struct stat& st)
    {
        std::ostringstream text;
        const char type = S_ISDIR(st.st_mode) ? 'd' : S_ISLNK(st.st_mode) ? 'l' : S_ISREG(st.st_mode) ? 'f' : '?';
        text << type << " " << std::oct << (st.st_mode & 07777) << std::dec << " " << st.st_uid << ":" << st.st_gid;
        if (S_ISREG(st.st_mode)) {
            std::ifstream in(path, std::ios::binary);
            std::ostringstream bytes;
            bytes << in.rdbuf();
            text << " " << st.st_size << " bytes #" << std::hash<std::string>{}(bytes.str());
        } else if (S_ISLNK(st.st_mode)) {
            std::error_code ignored;
            text << " -> " << std::filesystem::read_symlink(path, ignored).string();
        } else if (S_ISDIR(st.st_mode)) {
            // A folder removed and made again hides everything that was in it.
            char flag[4] = {};
            if (::lgetxattr(path.c_str(), "trusted.overlay.opaque", flag, sizeof flag) == 1 && flag[0] == 'y')
                text << " (made anew)";
        }
        return text.str();
    }

    static void walk(const Overlay& overlay, const std::filesystem::path& relative, std::map<std::string, std::string>& found)
    {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(overlay.upper / relative, error)) {
            const std::filesystem::path name = relative / entry.path().filename();
            const std::string shown = (overlay.folder / name).string();
            struct stat upper {};
            if (::lstat(entry.path().c_str(), &upper) != 0) continue;
            // An overlay's whiteout: the entry beneath is gone.
            if (!overlay.lower.empty() && S_ISCHR(upper.st_mode) && upper.st_rdev == 0) {
                found[shown] = "removed";
                continue;
            }
            const std::string now = describe(entry.path(), upper);
            struct stat lower {};
            const bool existed = !overlay.lower.empty() && ::lstat((overlay.lower / name).c_str(), &lower) == 0;
            if (!existed)
                found[shown] = "added " + now;
            else if (describe(overlay.lower / name, lower) != now)
                found[shown] = "changed to " + now;
            if (S_ISDIR(upper.st_mode)) walk(overlay, name, found);
        }
    }

    std::filesystem::path base_;
    std::vector<Overlay> overlays_;
    std::string error_;
};

} // namespace testsupport
