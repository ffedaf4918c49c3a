// What the end-to-end tests with the real helper share: a private /etc for the test's mount
// namespace, the helper's tools in a test root, and the lines a child program prints.
#pragma once

#include "tests/support/HelperRootSupport.hpp"
#include "CorvantisCore/Core/Platform.hpp"
#include "platform/foundation/PropertyListSerialization.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <utility>
#include <vector>

namespace e2e {

// The helper's tools in the root: the adapter under both names and the tools list in the
// system folder, the route and ifconfig shims beside the helper. Returns the adapter's path.
inline std::filesystem::path installHelperTools(const helperroot::HelperRoot& root,
                                                const std::filesystem::path& openvpn = TAMBERLYN_OPENVPN_PROGRAM)
{
    using platform::PropertyList;
    const std::filesystem::path adapter = root.copy(openvpn, root.root() / "system/tamberlyn_openvpn");
    root.copy(openvpn, root.root() / "system/tamberlyn_openvpn_aws");
    std::ofstream(root.root() / "system/TamberlynTools.plist")
        << platform::PropertyListSerialization::xmlString(PropertyList(PropertyList::Dictionary{{"Version", PropertyList(std::int64_t{3})}}));
    std::filesystem::permissions(root.root() / "system/TamberlynTools.plist", std::filesystem::perms(0644));
    root.copy(TAMBERLYN_ROUTE_SHIM, root.root() / "tools/tamberlyn-route");
    root.copy(TAMBERLYN_IFCONFIG_SHIM, root.root() / "tools/tamberlyn-ifconfig");
    return adapter;
}

// The client's printed lines, read as they come.
class ClientLines {
public:
    explicit ClientLines(helperroot::Child& client) : client_(client) {}
    // Reads until a line satisfies `matches`; that line, or nothing after `limit`.
    std::optional<std::string> waitFor(const std::function<bool(const std::string&)>& matches,
                                       std::chrono::milliseconds limit)
    {
        for (std::size_t i = seen_; i < lines.size(); ++i) {
            if (matches(lines[i])) {
                seen_ = i + 1;
                return lines[i];
            }
        }
        seen_ = lines.size();
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (readMore(deadline)) {
            seen_ = lines.size();
            if (matches(lines.back())) return lines.back();
        }
        return std::nullopt;
    }
    // The reply to the n-th command written: the client answers its commands in order, so an
    // earlier command's reply is never taken for a later one's.
    std::optional<std::string> replyTo(std::size_t n, std::chrono::milliseconds limit)
    {
        auto nth = [&]() -> std::optional<std::string> {
            std::size_t count = 0;
            for (const auto& line : lines)
                if (line.starts_with("REPLY ") && ++count == n) return line;
            return std::nullopt;
        };
        if (auto found = nth()) return found;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (readMore(deadline))
            if (auto found = nth()) return found;
        return std::nullopt;
    }
    std::optional<std::string> waitForOutput(const std::string& piece, std::chrono::milliseconds limit)
    {
        return waitFor([&](const std::string& l) { return l.starts_with("PUSH taskOutput ") && l.find(piece) != std::string::npos; },
                       limit);
    }
    std::string all() const
    {
        std::string text;
        for (const auto& line : lines) text += line + "\n";
        return text;
    }
    std::vector<std::string> lines;

private:
    // One more line from the client before `deadline`, kept in `lines`; false when none came.
    bool readMore(std::chrono::steady_clock::time_point deadline)
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        auto line = client_.readLine(left);
        if (!line) return false;
        lines.push_back(*line);
        return true;
    }

    helperroot::Child& client_;
    std::size_t seen_ = 0;
};

// The helper makes its daemon account when the machine has none, as on a first start. So
// that a test never changes the machine's account files, this test and everything it starts
// (lab namespaces included, which then vanish with it) live in a mount namespace of its own
// whose /etc is a private copy. Its /tmp is a tmpfs of that namespace: the copy of /etc and
// every root the test makes there go with the namespace however the test ends.
class PrivateEtc {
public:
    PrivateEtc()
    {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            error_ = std::string("no private mount namespace: ") + std::strerror(errno);
            return;
        }
        // A checkout or build under /tmp that the test runs from stays in sight: held open now,
        // bound back onto the new /tmp below.
        std::vector<std::pair<std::filesystem::path, int>> kept;
        for (const char* tree : {TAMBERLYN_SOURCE_DIR, TAMBERLYN_BINARY_DIR}) {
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
        auto copied = corvantis::Platform::runProcess("/bin/cp", std::vector<std::string>{"-a", "/etc/.", copy.string()});
        if (copied.status != 0 || ::mount(copy.c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0)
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

} // namespace e2e
