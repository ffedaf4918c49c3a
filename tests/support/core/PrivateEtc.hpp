// A mount namespace of the process's own with a private copy of /etc and a private /tmp, for
// whatever runs the real helper (tests and the main job's program alike).
#pragma once

#include "CorvantisCore/Core/Platform.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace helperroot {

// A copy of /etc as `cp -a` makes it. Other tests add and remove their namespaces' folders under
// /etc/netns meanwhile, and an entry that goes mid-copy fails the copy, so it is made again.
inline bool copyEtc(const std::filesystem::path& to)
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::error_code ignored;
        std::filesystem::remove_all(to, ignored);
        if (corvantis::Platform::runProcess("/bin/cp", std::vector<std::string>{"-a", "/etc/.", to.string()}).status == 0)
            return true;
    }
    return false;
}

// The helper makes its daemon account when the machine has none, as on a first start. So
// that a test never changes the machine's account files, this test and everything it starts
// (lab namespaces included, which then vanish with it) live in a mount namespace of its own
// whose /etc is a private copy. Its /tmp is a tmpfs of that namespace: the copy of /etc and
// every root the test makes there go with the namespace however the test ends.
class PrivateEtc {
public:
    // `keep`: more folders under /tmp that stay in sight (the X server's sockets).
    explicit PrivateEtc(const std::vector<std::filesystem::path>& keep = {})
    {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            error_ = std::string("no private mount namespace: ") + std::strerror(errno);
            return;
        }
        // A checkout or build under /tmp that the test runs from stays in sight: held open now,
        // bound back onto the new /tmp below.
        std::vector<std::pair<std::filesystem::path, int>> kept;
        std::vector<std::filesystem::path> trees{TAMBERLYN_SOURCE_DIR, TAMBERLYN_BINARY_DIR};
        trees.insert(trees.end(), keep.begin(), keep.end());
        for (const auto& tree : trees) {
            std::error_code ignored;
            const auto path = std::filesystem::weakly_canonical(tree, ignored);
            if (path.string().rfind("/tmp/", 0) != 0) continue;
            const bool inside = std::any_of(kept.begin(), kept.end(), [&](const auto& k) {
                return path == k.first || path.string().rfind(k.first.string() + "/", 0) == 0;
            });
            if (inside) continue;
            const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (fd >= 0) kept.emplace_back(path, fd);
        }
        const bool mounted = ::mount("tamberlyn-test-tmp", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == 0;
        if (!mounted) error_ = std::string("no private /tmp: ") + std::strerror(errno);
        for (const auto& [path, fd] : kept) {
            std::error_code ignored;
            if (mounted) std::filesystem::create_directories(path, ignored);
            const std::string held = "/proc/self/fd/" + std::to_string(fd);
            if (mounted && ::mount(held.c_str(), path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
                error_ = "cannot keep " + path.string() + " in sight: " + std::strerror(errno);
            ::close(fd);
        }
        if (!mounted) return;
        tmp_ = true;
        if (!error_.empty()) return;
        const std::filesystem::path copy = "/tmp/etc";
        if (!copyEtc(copy) || ::mount(copy.c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0)
            error_ = "cannot put a copy of /etc in place";
        else
            etc_ = true;
    }
    ~PrivateEtc()
    {
        if (etc_) ::umount2("/etc", MNT_DETACH);
        if (tmp_) ::umount2("/tmp", MNT_DETACH);
    }
    const std::string& error() const { return error_; }

private:
    bool tmp_ = false, etc_ = false;
    std::string error_;
};

} // namespace helperroot
