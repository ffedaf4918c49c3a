// The build's application run against the real helper built for tests in a test root, and the
// running application's control socket as the tests speak it.
#pragma once

#include "tests/support/HelperRootSupport.hpp"

#include <sys/socket.h>
#include <sys/un.h>

namespace approot {

using namespace helperroot;
using namespace std::chrono_literals;
using platform::PropertyList;

constexpr const char* label = "com.corvantis.TamberlynHelper";

// The build's application bundle copied into the root, its helper replaced by the helper
// built for tests (signed by the root's key with the given version); the build's own key is
// trusted too, so its signatures hold.
class AppRoot : public HelperRoot {
public:
    AppRoot()
    {
        copy(TAMBERLYN_BUILD_ANCHOR, root() / "system/anchors/build.pem", fs::perms(0644));
        fs::create_directories(root() / "home");
        fs::permissions(root() / "home", fs::perms(0777));
    }
    fs::path bundle(const std::string& name, const std::string& helperVersion) const
    {
        const fs::path bundle = root() / "bin" / name / "Tamberlyn.app";
        fs::create_directories(bundle.parent_path());
        fs::copy(TAMBERLYN_APP_BUNDLE, bundle, fs::copy_options::recursive);
        for (const auto& entry : fs::recursive_directory_iterator(bundle.parent_path()))
            if (entry.is_directory()) fs::permissions(entry.path(), fs::perms(0755));
        auto info = *platform::PropertyListSerialization::readFile(fs::path(TAMBERLYN_SOURCE_DIR) /
                                                                   "resources/TamberlynHelper/Info.plist")
                         .asDictionary();
        info["CFBundleVersion"] = PropertyList(helperVersion);
        signedCopy(buildProgram("TamberlynHelperForTests"), bundle / "Contents/Library/LaunchServices" / label, label, team,
                   info);
        return bundle;
    }
    // The helper of a bundle of that version, installed and started by the install mode (so
    // that it is nobody's child here, as a helper of the service manager is not).
    void installHelperOf(const std::string& version) const
    {
        const fs::path old = bundle("v" + version, version);
        Child install({(old / "Contents/MacOS/Tamberlyn").string(), "-installHelperTool", "YES"}, environment());
        ASSERT_EQ(install.waitFor(30s), 0);
        ASSERT_TRUE(waitForSocket());
    }
    // The environment of the running application: the headless host with its test commands
    // and a runtime folder of its own.
    std::map<std::string, std::string> appEnvironment() const
    {
        auto env = environment();
        fs::create_directories(root() / "xdg");
        fs::permissions(root() / "xdg", fs::perms(0700));
        env["XDG_RUNTIME_DIR"] = (root() / "xdg").string();
        env["TAMBERLYN_UI_HOST"] = "headless";
        env["TAMBERLYN_TEST_CONTROL"] = "1";
        return env;
    }
    // One request to the running application's control socket; its reply lines, nothing when
    // no application answers.
    std::optional<std::vector<std::string>> control(const std::string& line) const
    {
        const fs::path path = root() / "xdg/tamberlyn/control.socket";
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.string().copy(address.sun_path, sizeof(address.sun_path) - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            ::close(fd);
            return std::nullopt;
        }
        const std::string text = line + "\n";
        (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        std::string reply;
        char buffer[4096];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20000) <= 0) break;
            const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0) break;
            reply.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
        std::vector<std::string> lines;
        for (std::size_t at = 0; at < reply.size();) {
            const auto end = reply.find('\n', at);
            lines.push_back(reply.substr(at, end - at));
            if (end == std::string::npos) break;
            at = end + 1;
        }
        return lines;
    }
    // The status menu's rows once the launch has built them.
    std::optional<std::vector<std::string>> rowsOnceLaunched(std::chrono::seconds limit = 60s) const
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto rows = control("rows");
            std::this_thread::sleep_for(200ms);
            // The same answer twice: what the launch posted to the main loop has run.
            if (rows && !rows->empty() && rows->front() != "NONE" && control("rows") == rows) {
                if (rows->back().empty()) rows->pop_back();
                return rows;
            }
        }
        return std::nullopt;
    }
    // "ping" from a program signed as the application, the way the application asks.
    std::optional<std::string> ping() const
    {
        const fs::path contents = root() / "bin/probe/Tamberlyn.app/Contents";
        const fs::path builtInfo = fs::path(TAMBERLYN_APP_BUNDLE) / "Contents/Info.plist";
        if (!fs::exists(contents / "MacOS/Tamberlyn")) {
            copy(builtInfo, contents / "Info.plist", fs::perms(0644));
            signedCopy(TAMBERLYN_APP_HELPER_PROBE, contents / "MacOS/Tamberlyn", "com.tamberlynvpn.Tamberlyn", team,
                       *platform::PropertyListSerialization::readFile(builtInfo).asDictionary());
        }
        Child probe({(contents / "MacOS/Tamberlyn").string()}, environment());
        auto line = probe.readLine(20s);
        probe.waitFor(10s);
        return line;
    }
};

// The pids of the processes running the root's helper.
inline std::vector<pid_t> runningHelpers(const AppRoot& root)
{
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code unreadable;
        if (fs::read_symlink(entry.path() / "exe", unreadable) == root.helperPath() && !unreadable)
            found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

} // namespace approot
