// The README's installation on a desktop, step by step as a user takes it, on a machine of the
// test's own: a mount namespace whose /etc, /var, /run, /usr/local and polkit's actions are
// overlays over the machine's and whose /opt is an empty one, so nothing real is touched.
// tools/install.sh runs as root in the lab's client namespace (without systemd it starts the
// helper there); an unprivileged user starts the installed application with the lab's profile,
// connects and disconnects from the status menu and quits; tools/uninstall.sh, which refuses
// while the application runs, then leaves those folders as they were.
#include "tools/run/tests/ApplicationRunTest.hpp"

#include "tests/e2e/E2ELab.hpp"
#include "tests/support/Child.hpp"
#include "tests/support/PrivateFolders.hpp"
#include "tests/support/core/PrivateEtc.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace {

using namespace tamberlynrun::test;

const fs::path bundle = "/opt/tamberlyn/Tamberlyn.app";
const fs::path program = bundle / "Contents/MacOS/Tamberlyn";
const fs::path helper = "/usr/local/libexec/tamberlyn/com.corvantis.TamberlynHelper";
const fs::path helperSocket = "/run/tamberlyn/com.corvantis.TamberlynHelper.socket";
const fs::path desktopEntry = "/usr/local/share/applications/tamberlyn.desktop";
const std::string connection = "client";
constexpr uid_t user = helperroot::nobody;
// sudo's environment: nothing of the test's own reaches the scripts.
const std::vector<std::string> asRoot{"/usr/bin/env", "-i", "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                      std::string("BUILD_DIR=") + TAMBERLYN_BINARY_DIR};

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) found.push_back(line);
    return found;
}

// The process that listens on the helper's socket; -1 when none does.
pid_t listenerOf(const fs::path& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.string().copy(address.sun_path, sizeof(address.sun_path) - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    pid_t pid = -1;
    ucred peer{};
    socklen_t size = sizeof peer;
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0)
        pid = peer.pid;
    if (fd >= 0) ::close(fd);
    return pid;
}

std::string executableOf(pid_t pid)
{
    std::error_code gone;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", gone).string();
}

// The installed helper is nobody's child here: ended by its pid on every way out.
struct HelperGuard {
    pid_t pid = -1;
    ~HelperGuard()
    {
        if (pid > 0 && executableOf(pid) == helper.string()) ::kill(pid, SIGKILL);
    }
};

// The user's side: a home and a runtime folder of its own, and its programs run as it.
class Desktop {
public:
    Desktop() : folder_("tmb-desktop")
    {
        fs::permissions(folder_.path(), fs::perms(0755));
        for (const auto& made : {home(), runtime()}) {
            fs::create_directories(made);
            fs::permissions(made, fs::perms(0700));
            if (::chown(made.c_str(), user, user) != 0) error_ = "cannot give " + made.string() + " to the user";
        }
    }
    const std::string& error() const { return error_; }
    fs::path home() const { return folder_.path() / "home"; }
    fs::path runtime() const { return folder_.path() / "run"; }
    std::map<std::string, std::string> environment() const
    {
        return {{"HOME", home().string()}, {"XDG_RUNTIME_DIR", runtime().string()}, {"USER", "nobody"}, {"LOGNAME", "nobody"}};
    }
    // The lab's client file as a profile the user downloaded, its certificate and key beside it.
    fs::path profile(const e2e::Lab& lab) const
    {
        const fs::path folder = home() / "Downloads";
        fs::create_directories(folder);
        const fs::path file = folder / (connection + ".ovpn");
        fs::copy_file(lab.folder() / "client.conf", file);
        std::vector<fs::path> given{folder, file};
        for (const char* name : {"ca.crt", "client.crt", "client.key"}) {
            fs::copy_file(lab.folder() / name, folder / name);
            given.push_back(folder / name);
        }
        for (const auto& path : given)
            if (::chown(path.c_str(), user, user) != 0) return {};
        return file;
    }
    std::vector<std::string> as(std::vector<std::string> argv) const
    {
        const std::string id = std::to_string(user);
        argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"});
        return argv;
    }
    // One request through the installed tamberlynctl; its reply lines, nothing when no
    // application answers.
    std::optional<std::vector<std::string>> control(const std::string& request) const
    {
        testsupport::Child ctl({.quietErrors = true}, as({(bundle / "Contents/MacOS/tamberlynctl").string(), request}),
                               environment());
        const std::string reply = ctl.readAll(20s);
        if (ctl.waitFor(5s) != std::optional(0)) return std::nullopt;
        return lines(reply);
    }
    std::optional<std::vector<std::string>> waitFor(const std::string& request,
                                                    const std::function<bool(const std::vector<std::string>&)>& done,
                                                    std::chrono::milliseconds limit) const
    {
        std::optional<std::vector<std::string>> last;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        do {
            last = control(request);
            if (last && done(*last)) return last;
            std::this_thread::sleep_for(100ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return last;
    }
    std::string stateOf(const std::string& name, const std::string& wanted, std::chrono::milliseconds limit) const
    {
        auto reply = waitFor("connection " + name, [&](const auto& got) { return contains(got, "state=" + wanted); }, limit);
        for (const auto& line : reply.value_or(std::vector<std::string>{}))
            if (line.starts_with("state=")) return line.substr(6);
        return {};
    }

private:
    TemporaryFolder folder_;
    std::string error_;
};

class DesktopInstallE2E : public ApplicationRunTest {};

TEST_F(DesktopInstallE2E, InstalledAsTheReadmeSaysAUserConnectsAndTheUninstallLeavesNothing)
{
    helperroot::PrivateEtc etc;
    ASSERT_TRUE(etc.error().empty()) << etc.error();
    // The bundle runs from /opt, which is a fresh empty one.
    testsupport::PrivateFolders machine({"/etc", "/var", "/run", "/usr/local", "/usr/share/polkit-1"}, {"/opt"});
    ASSERT_TRUE(machine.error().empty()) << machine.error();
    // A machine Tamberlyn was never installed on: what other runs left in the real folders is
    // out of sight here. So is the machine's systemd, which would read units of its own /etc:
    // the installation takes the way of a machine without it.
    for (const char* left : {"/var/lib/tamberlyn", "/run/tamberlyn", "/usr/local/libexec/tamberlyn", "/run/systemd/system",
                             "/etc/systemd/system/com.corvantis.TamberlynHelper.socket",
                             "/etc/systemd/system/com.corvantis.TamberlynHelper.service",
                             "/etc/systemd/system/com.corvantis.TamberlynHelper.authorization.socket",
                             "/usr/local/share/applications/tamberlyn.desktop",
                             "/usr/share/polkit-1/actions/com.apple.ServiceManagement.blesshelper.policy"}) {
        std::error_code ignored;
        fs::remove_all(left, ignored);
    }
    e2e::Lab lab("udp", "", {.name = labName("desk"), .originalDNS = true});
    ASSERT_TRUE(lab.ready()) << lab.log();
    ASSERT_EQ(lab.runInClient({"ip", "route", "add", "default", "via", lab.value("SERVER_ADDRESS")}), 0);
    Desktop desktop;
    ASSERT_TRUE(desktop.error().empty()) << desktop.error();
    const fs::path profile = desktop.profile(lab);
    ASSERT_FALSE(profile.empty());
    const auto before = machine.changes();

    // sudo tools/install.sh
    std::vector<std::string> install = asRoot;
    install.push_back(std::string(TAMBERLYN_SOURCE_DIR) + "/tools/install.sh");
    std::string output;
    ASSERT_EQ(lab.runInClient(install, 60s, &output), 0) << output;
    HelperGuard running{listenerOf(helperSocket)};
    ASSERT_GT(running.pid, 0) << "no helper listens on " << helperSocket << "\n" << output;
    EXPECT_EQ(executableOf(running.pid), helper.string());
    struct stat installed {};
    ASSERT_EQ(::stat(program.c_str(), &installed), 0);
    EXPECT_EQ(installed.st_uid, 0u);
    EXPECT_EQ(installed.st_mode & 022, 0u) << "the bundle is writable by others";
    EXPECT_TRUE(contains(lines(readFile(desktopEntry)), "Exec=" + program.string() + " %u")) << readFile(desktopEntry);
    // The desktop hands links and profiles to the installed application.
    for (const char* type : {"x-scheme-handler/tamberlyn", "x-scheme-handler/openvpn", "application/x-openvpn-profile"}) {
        testsupport::Child query(desktop.as({"xdg-mime", "query", "default", type}), desktop.environment());
        EXPECT_EQ(lines(query.readAll(10s)), std::vector<std::string>{"tamberlyn.desktop"}) << type;
    }

    std::vector<std::string> uninstall = asRoot;
    uninstall.push_back(std::string(TAMBERLYN_SOURCE_DIR) + "/tools/uninstall.sh");
    {
        // The user starts it with the downloaded profile, which it imports.
        auto environment = desktop.environment();
        environment["TAMBERLYN_UI_HOST"] = "headless";
        environment["TAMBERLYN_TEST_CONTROL"] = "1";
        std::vector<std::string> start{"/usr/sbin/ip", "netns", "exec", lab.clientNetns()};
        for (const auto& word : desktop.as({program.string(), profile.string()})) start.push_back(word);
        testsupport::Child application(start, environment, {}, true);
        auto rows = desktop.waitFor("rows", [](const auto& got) { return contains(got, connection); }, 60s);
        ASSERT_TRUE(rows && contains(*rows, connection)) << ::testing::PrintToString(rows) << application.readAll(2s);
        constexpr const char* welcome = "Welcome to Tamberlyn";
        auto windows = desktop.waitFor("windows", [&](const auto& got) { return contains(got, welcome); }, 3s);
        if (windows && contains(*windows, welcome))
            EXPECT_EQ(desktop.control(std::string("press ") + welcome + "\tClose"), ok);
        auto check = desktop.control("install-check");
        ASSERT_TRUE(check);
        EXPECT_TRUE(contains(*check, "OK")) << text(*check);

        ASSERT_EQ(desktop.control("click " + connection), ok);
        ASSERT_EQ(desktop.stateOf(connection, "Connected", 45s), "Connected")
            << text(desktop.control("connection " + connection).value_or(std::vector<std::string>{})) << lab.log();
        std::string pinged;
        EXPECT_EQ(lab.runInClient({"ping", "-c", "2", "-i", "0.2", "-W", "2", lab.value("PUSHED_ROUTE_HOST")}, 10s, &pinged), 0)
            << pinged;
        ASSERT_EQ(desktop.control("click " + connection), ok);
        EXPECT_EQ(desktop.stateOf(connection, "Disconnected", 30s), "Disconnected");
        // Removed under a running application: refused, and nothing goes.
        EXPECT_EQ(lab.runInClient(uninstall, 30s, &output), 1) << output;
        EXPECT_NE(output.find("quit Tamberlyn"), std::string::npos) << output;
        EXPECT_EQ(listenerOf(helperSocket), running.pid);
        EXPECT_TRUE(fs::exists(program));
        ASSERT_EQ(desktop.control("click Quit Tamberlyn"), ok);
        EXPECT_EQ(application.waitFor(20s), std::optional(0));
    }

    // sudo tools/uninstall.sh, once Tamberlyn has quit
    ASSERT_EQ(lab.runInClient(uninstall, 30s, &output), 0) << output;
    EXPECT_NE(executableOf(running.pid), helper.string()) << "the helper still runs";
    auto after = machine.changes();
    // useradd and userdel keep each account file as it was before their last change: after the
    // uninstall's userdel, the one with the helper's account in it.
    for (const char* backup : {"/etc/passwd-", "/etc/group-", "/etc/shadow-", "/etc/gshadow-"}) {
        if (auto was = before.find(backup); was != before.end())
            after[backup] = was->second;
        else
            after.erase(backup);
    }
    std::string left;
    for (const auto& [path, what] : after)
        if (auto was = before.find(path); was == before.end() || was->second != what) left += path + ": " + what + "\n";
    for (const auto& [path, what] : before)
        if (!after.count(path)) left += path + ": back from " + what + "\n";
    EXPECT_EQ(left, "") << "the uninstall leaves these behind";
}

} // namespace
