#include "tools/run/ApplicationRun.hpp"

#include "platform/launch/HelperInstaller.hpp"
#include "tools/run/MenuTree.hpp"
#include "tests/support/XdotoolSupport.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

namespace tamberlynrun {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::PropertyList;
using platform::testing::findProgram;
using platform::testing::programLines;
using platform::testing::xdotoolLines;

namespace {

constexpr const char* helperLabel = "com.corvantis.TamberlynHelper";

std::string readAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeAll(const fs::path& path, const std::string& text, fs::perms perms)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(path, perms);
}

// The version of the helper the build ships; the installed helper and the bundled one carry it,
// so the application finds its helper up to date.
std::string shippedHelperVersion()
{
    auto info = platform::PropertyListSerialization::readFile(fs::path(TAMBERLYN_SOURCE_DIR) /
                                                              "resources/TamberlynHelper/Info.plist");
    if (const auto* dictionary = info.asDictionary())
        if (auto version = dictionary->find("CFBundleVersion"); version != dictionary->end() && version->second.asString())
            return *version->second.asString();
    return "1";
}

std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// One request line on the socket at `path`, made by a child running as `user` (the socket
// serves only its own user); the reply's text.
std::optional<std::string> askAs(const std::optional<User>& user, const fs::path& path, const std::string& line)
{
    int reply[2];
    if (::pipe2(reply, O_CLOEXEC) != 0) return std::nullopt;
    // Everything the child needs is made before the fork.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.string().size() >= sizeof(address.sun_path)) return std::nullopt;
    path.string().copy(address.sun_path, sizeof(address.sun_path) - 1);
    const std::string request = line + "\n";
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(reply[0]);
        ::close(reply[1]);
        return std::nullopt;
    }
    if (child == 0) {
        if (user && (::setgroups(0, nullptr) != 0 || ::setresgid(user->gid, user->gid, user->gid) != 0 ||
                     ::setresuid(user->uid, user->uid, user->uid) != 0))
            ::_exit(126);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) ::_exit(1);
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) ::_exit(1);
        char buffer[4096];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20000) <= 0) ::_exit(1);
            const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            if (n < 0) ::_exit(1);
            if (n == 0) ::_exit(0);
            for (ssize_t done = 0; done < n;) {
                const ssize_t w = ::write(reply[1], buffer + done, static_cast<std::size_t>(n - done));
                if (w <= 0) ::_exit(1);
                done += w;
            }
        }
    }
    ::close(reply[1]);
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(reply[0], buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(reply[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return text;
}


bool isSocket(const fs::path& path)
{
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

std::string value(const std::map<std::string, std::string>& environment, const std::string& name)
{
    auto found = environment.find(name);
    return found == environment.end() ? std::string() : found->second;
}

} // namespace

std::optional<LiveDisplay> findLiveDisplay(const std::map<std::string, std::string>& environment,
                                           const std::optional<User>& user, std::string& why)
{
    LiveDisplay live;
    const std::string display = value(environment, "DISPLAY");
    if (display.empty()) {
        why = value(environment, "WAYLAND_DISPLAY").empty()
                  ? "no display is set (DISPLAY)"
                  : "the program drives the live host through X, and WAYLAND_DISPLAY comes without DISPLAY";
        return std::nullopt;
    }
    // ":N", ":N.S" and "unix:N" are the local server's socket; any other host is TCP.
    const auto colon = display.rfind(':');
    const std::string host = colon == std::string::npos ? display : display.substr(0, colon);
    const std::string number =
        colon == std::string::npos ? "" : display.substr(colon + 1, display.find('.', colon) - colon - 1);
    if (colon == std::string::npos || (!host.empty() && host != "unix") || number.empty() ||
        number.find_first_not_of("0123456789") != std::string::npos) {
        why = "DISPLAY " + display +
              " is no local X server's socket; the lab's network namespace reaches only sockets in the file system";
        return std::nullopt;
    }
    const fs::path socket = live.socketFolder / ("X" + number);
    if (!isSocket(socket)) {
        why = "the X server of DISPLAY " + display + " has no socket at " + socket.string() +
              " (only an abstract one, which the lab's network namespace cannot reach)";
        return std::nullopt;
    }
    live.display = ":" + number;
    for (const char* tool : {"xdotool", "import"})
        if (findProgram(tool).empty()) {
            why = std::string(tool) + " is not installed (the program drives and pictures the live host with it)";
            return std::nullopt;
        }

    fs::path authority = value(environment, "XAUTHORITY");
    if (authority.empty()) {
        std::string home = value(environment, "HOME");
        if (user)
            if (const passwd* account = ::getpwnam(user->name.c_str())) home = account->pw_dir;
        if (!home.empty()) authority = fs::path(home) / ".Xauthority";
    }
    if (!authority.empty() && fs::exists(authority)) live.cookie = readAll(authority);

    const std::string bus = value(environment, "DBUS_SESSION_BUS_ADDRESS");
    const std::string pathKey = "unix:path=";
    if (bus.empty()) {
        live.notes.push_back("no session bus is set: the status item stands alone on screen, without a tray");
    } else if (bus.rfind(pathKey, 0) != 0) {
        live.notes.push_back("the session bus " + bus +
                             " is no socket in the file system, out of reach in the lab's network namespace: "
                             "the application runs without it");
    } else {
        const fs::path path = bus.substr(pathKey.size(), bus.find(',') - pathKey.size());
        if (path.string().rfind("/tmp/", 0) == 0 || !isSocket(path))
            live.notes.push_back("the session bus at " + path.string() +
                                 " cannot be reached from the run's private /tmp: the application runs without it");
        else
            live.sessionBus = pathKey + path.string();
    }
    return live;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> pngSize(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    unsigned char header[24] = {};
    if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return std::nullopt;
    if (std::string(reinterpret_cast<char*>(header + 1), 3) != "PNG") return std::nullopt;
    auto big = [&](int at) {
        return std::uint32_t(header[at]) << 24 | std::uint32_t(header[at + 1]) << 16 | std::uint32_t(header[at + 2]) << 8 |
               std::uint32_t(header[at + 3]);
    };
    return std::pair(big(16), big(20));
}

std::optional<User> invokingUser()
{
    const char* name = std::getenv("SUDO_USER");
    if (!name || !*name) return std::nullopt;
    const passwd* account = ::getpwnam(name);
    if (!account || account->pw_uid == 0) return std::nullopt;
    return User{account->pw_uid, account->pw_gid, name};
}

std::string accountFiles()
{
    std::string text;
    for (const char* file : {"/etc/passwd", "/etc/group", "/etc/shadow", "/etc/gshadow"})
        text += std::string(file) + "\n" + readAll(file);
    return text;
}

ApplicationRun::ApplicationRun(Settings settings) : settings_(std::move(settings))
{
    labName_ = settings_.labName.empty() ? "tmb-run-" + std::to_string(::getpid()) : settings_.labName;
}

ApplicationRun::~ApplicationRun()
{
    finish();
}

bool ApplicationRun::fail(std::string reason)
{
    error_ = std::move(reason);
    return false;
}

bool ApplicationRun::start()
{
    {
        // A Ctrl-C while the lab comes up would end its script half way, before it has named the
        // server it started: the script runs with the terminal's signals blocked, and a stop
        // asked for meanwhile arrives once it is done. SIGTERM stays open: the lab's daemons
        // keep this mask, and the teardown ends them with it.
        sigset_t stops, before;
        sigemptyset(&stops);
        for (int signal : {SIGINT, SIGHUP}) sigaddset(&stops, signal);
        ::pthread_sigmask(SIG_BLOCK, &stops, &before);
        e2e::LabOptions options = settings_.lab;
        options.name = labName_;
        // The resolver the helper changes is the namespace's own, in the run's private /etc.
        options.originalDNS = true;
        lab_ = std::make_unique<e2e::Lab>(settings_.proto, "", options);
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    labFolder_ = lab_->folder();
    if (!lab_->ready()) return fail("the lab did not come up:\n" + lab_->log());
    // The client side reaches the server's network by its default route, as a desktop would.
    if (lab_->runInClient({"ip", "route", "add", "default", "via", lab_->value("SERVER_ADDRESS")}) != 0)
        return fail("no default route in " + lab_->clientNetns());
    if (interrupted()) return fail("interrupted");

    root_ = std::make_unique<approot::AppRoot>();
    rootPath_ = root_->root();
    const std::string version = shippedHelperVersion();
    bundle_ = root_->bundle("app", version);
    const auto extraInformation = settings_.bundleInformation ? settings_.bundleInformation(*lab_) : PropertyList::Dictionary{};
    if (settings_.managedEdition || !extraInformation.empty()) {
        auto info = *platform::PropertyListSerialization::readFile(bundle_ / "Contents/Info.plist").asDictionary();
        if (settings_.managedEdition) info["KRTamberlynEdition"] = PropertyList("Managed");
        for (const auto& [key, value] : extraInformation) info[key] = value;
        writeAll(bundle_ / "Contents/Info.plist", platform::PropertyListSerialization::xmlString(PropertyList(info)),
                 fs::perms(0644));
        root_->signedCopy(fs::path(TAMBERLYN_APP_BUNDLE) / "Contents/MacOS/Tamberlyn", bundle_ / "Contents/MacOS/Tamberlyn",
                          "com.tamberlynvpn.Tamberlyn", helperroot::team, info);
    }
    root_->installHelper(root_->helperPath());
    e2e::installHelperTools(*root_);
    // The helper installed as the installer leaves it: the service unit names its program.
    fs::create_directories(root_->root() / "tools/systemd");
    writeAll(root_->root() / "tools/systemd" / (std::string(helperLabel) + ".service"),
             platform::helperServiceUnit(helperLabel, root_->helperPath()), fs::perms(0644));

    const User owner = settings_.user.value_or(User{});
    for (const char* folder : {"home", "xdg", "pictures", "import"}) {
        const fs::path path = root_->root() / folder;
        fs::create_directories(path);
        fs::permissions(path, folder == std::string("xdg") ? fs::perms(0700) : fs::perms(0755));
        // The import folder is given away once its files are written by path.
        if (folder != std::string("import") && ::chown(path.c_str(), owner.uid, owner.gid) != 0)
            return fail("cannot give " + path.string() + " to its user");
    }
    if (!prepareConnectionFile() || !startHelper() || !startApplication()) return false;

    // The launch has built the status menu with the connection's row.
    auto rows = waitForReply(
        "rows", [](const auto& lines) { return std::find(lines.begin(), lines.end(), connectionName) != lines.end(); },
        60s);
    if (!rows || std::find(rows->begin(), rows->end(), connectionName) == rows->end()) {
        std::string shown;
        for (const auto& row : rows.value_or(std::vector<std::string>{})) shown += "\n  " + row;
        return fail("the status menu has no row for the connection:" + shown);
    }
    if (settings_.live) {
        // Without a tray the status item is a window of its own, the one without a title.
        for (int i = 0; i < 100 && strip_.empty() && !interrupted(); ++i) {
            std::vector<std::string> untitled;
            for (const auto& window : platform::testing::visibleWindowsOf(application_->pid()))
                if (xdotoolLines({"getwindowname", window}).empty()) untitled.push_back(window);
            if (untitled.size() == 1) strip_ = untitled.front();
            if (strip_.empty()) std::this_thread::sleep_for(100ms);
        }
        if (strip_.empty()) return fail("the live host's status item is not on screen as a window of its own (a tray holds it?)");
        // The import's alert, as a user would, with its default button.
        std::string alert;
        for (int i = 0; i < 30 && (alert = liveWindowTitled("Connection Imported")).empty() && !interrupted(); ++i)
            std::this_thread::sleep_for(100ms);
        if (!alert.empty()) {
            xdotoolLines({"windowfocus", "--sync", alert});
            xdotoolLines({"key", "--clearmodifiers", "Return"});
            for (int i = 0; i < 50 && !liveWindowTitled("Connection Imported").empty(); ++i) std::this_thread::sleep_for(100ms);
            if (!liveWindowTitled("Connection Imported").empty()) return fail("the import's alert does not go away");
        }
    }
    // The first run's welcome window floats in front: closed as a user would, with its default
    // button.
    constexpr const char* welcome = "Welcome to Tamberlyn";
    if (settings_.live) {
        std::string window;
        for (int i = 0; i < 30 && (window = liveWindowTitled(welcome)).empty() && !interrupted(); ++i)
            std::this_thread::sleep_for(100ms);
        if (!window.empty()) {
            xdotoolLines({"windowfocus", "--sync", window});
            xdotoolLines({"key", "--clearmodifiers", "Return"});
            for (int i = 0; i < 50 && !liveWindowTitled(welcome).empty(); ++i) std::this_thread::sleep_for(100ms);
            if (!liveWindowTitled(welcome).empty()) return fail("the welcome window does not go away");
        }
    } else {
        auto shown = waitForReply(
            "windows", [&](const auto& titles) { return std::find(titles.begin(), titles.end(), welcome) != titles.end(); },
            3s);
        if (shown && std::find(shown->begin(), shown->end(), welcome) != shown->end() &&
            control(std::string("press ") + welcome + "\tClose") != std::optional(std::vector<std::string>{"OK"}))
            return fail("the welcome window cannot be closed");
    }
    return true;
}

bool ApplicationRun::prepareConnectionFile()
{
    // The lab's configuration beside the files it names, readable by the application's user,
    // in the DNS mode asked for.
    const User owner = settings_.user.value_or(User{});
    const fs::path folder = root_->root() / "import";
    connectionFile_ = folder / (std::string(connectionName) + ".conf");
    std::string configuration = "#tamberlyn dns " + settings_.dnsMode + "\n";
    for (const auto& line : splitLines(readAll(lab_->folder() / "client.conf"))) {
        const std::string command = line.substr(0, line.find(' '));
        if (std::find(settings_.droppedCommands.begin(), settings_.droppedCommands.end(), command) ==
            settings_.droppedCommands.end())
            configuration += line + "\n";
    }
    for (const auto& line : settings_.connectionLines) configuration += line + "\n";
    // A lab on the caller's PKI has the client's files only there.
    auto source = [&](const std::string& name) {
        return settings_.lab.pki.empty() || fs::exists(lab_->folder() / name) ? lab_->folder() / name
                                                                             : settings_.lab.pki / name;
    };
    if (settings_.connectionProfile) {
        const std::map<std::string, std::pair<std::string, std::string>> inlined{
            {"ca ca.crt", {"ca", "ca.crt"}}, {"cert client.crt", {"cert", "client.crt"}}, {"key client.key", {"key", "client.key"}}};
        std::string text;
        for (const auto& line : splitLines(configuration)) {
            auto block = inlined.find(line);
            text += block == inlined.end() ? line + "\n"
                                           : "<" + block->second.first + ">\n" + readAll(source(block->second.second)) +
                                                 "</" + block->second.first + ">\n";
        }
        auto profile = settings_.connectionProfile(text);
        if (!profile) return fail("no profile was handed over for the connection");
        configuration = *profile;
    }
    std::vector<std::pair<fs::path, fs::perms>> files{{connectionFile_, fs::perms(0644)}};
    writeAll(connectionFile_, configuration, fs::perms(0644));
    for (const char* name : {"ca.crt", "client.crt", "client.key"}) {
        const fs::path copy = folder / name;
        const fs::path from = source(name);
        fs::copy_file(from, copy, fs::copy_options::overwrite_existing);
        files.emplace_back(copy, std::string(name) == "client.key" ? fs::perms(0600) : fs::perms(0644));
    }
    for (const auto& [path, perms] : files) {
        fs::permissions(path, perms);
        if (::chown(path.c_str(), owner.uid, owner.gid) != 0) return fail("cannot give " + path.string() + " to its user");
    }
    if (::chown(folder.c_str(), owner.uid, owner.gid) != 0) return fail("cannot give " + folder.string() + " to its user");
    if (settings_.preconfigured) {
        const fs::path connections = preconfigureFolder() / "Connections";
        fs::create_directories(connections);
        for (const auto& [path, perms] : files) {
            fs::copy_file(path, connections / path.filename(), fs::copy_options::overwrite_existing);
            fs::permissions(connections / path.filename(), perms);
        }
        for (const auto& made : {preconfigureFolder(), connections})
            if (::chown(made.c_str(), owner.uid, owner.gid) != 0) return fail("cannot give " + made.string() + " to its user");
        for (const auto& [path, perms] : files)
            if (::chown((connections / path.filename()).c_str(), owner.uid, owner.gid) != 0)
                return fail("cannot give the preconfigured files to their user");
    }
    if (settings_.spareConnections > 0) {
        // The library as the application keeps it: a folder per connection, named by its uid.
        const fs::path library = root_->root() / "home/OpenVPN";
        fs::create_directories(library);
        std::vector<fs::path> made{library};
        for (int i = 1; i <= settings_.spareConnections; ++i) {
            char uid[16];
            std::snprintf(uid, sizeof uid, "spare-%03d", i);
            made.push_back(library / uid);
            fs::create_directories(made.back());
            writeAll(made.back() / "config.conf", "#tamberlyn name " + std::string(uid) + "\nclient\ndev tun\nremote 192.0.2.1 1194\n",
                     fs::perms(0644));
            made.push_back(made.back() / "config.conf");
        }
        for (const auto& path : made)
            if (::chown(path.c_str(), owner.uid, owner.gid) != 0) return fail("cannot give " + path.string() + " to its user");
    }
    if (settings_.library) {
        const fs::path library = root_->root() / "home/OpenVPN";
        fs::create_directories(library);
        if (!settings_.library(*lab_, library)) return fail("the library's connections could not be made");
        std::vector<fs::path> made{library};
        for (const auto& entry : fs::recursive_directory_iterator(library)) made.push_back(entry.path());
        // lchown: a link the caller made is given away, never what it points to.
        for (const auto& path : made)
            if (::lchown(path.c_str(), owner.uid, owner.gid) != 0) return fail("cannot give " + path.string() + " to its user");
    }
    return true;
}

bool ApplicationRun::startHelper()
{
    auto environment = root_->environment();
    for (const auto& [name, value] : settings_.helperEnvironment) environment[name] = value;
    helper_ = std::make_unique<helperroot::Child>(
        std::vector<std::string>{"/usr/sbin/ip", "netns", "exec", lab_->clientNetns(), root_->helperPath().string()},
        environment, helperroot::Identity(), true);
    started_.push_back(helper_->pid());
    if (!root_->waitForSocket()) return fail("the helper opened no socket");
    return true;
}

bool ApplicationRun::startApplication()
{
    auto environment = root_->appEnvironment();
    environment["HOME"] = (root_->root() / "home").string();
    for (const auto& [name, value] : settings_.applicationEnvironment) environment[name] = value;
    std::vector<std::string> argv{"/usr/sbin/ip", "netns", "exec", lab_->clientNetns()};
    if (settings_.user) {
        // ip needs root; the application then runs as the user.
        for (const std::string& word : std::vector<std::string>{"/usr/bin/setpriv", "--reuid=" + std::to_string(settings_.user->uid),
                                       "--regid=" + std::to_string(settings_.user->gid), "--clear-groups", "--"})
            argv.push_back(word);
        environment["USER"] = environment["LOGNAME"] = settings_.user->name;
    }
    if (settings_.live) {
        const auto& live = *settings_.live;
        // GTK, on X so that xdotool sees the windows; it fails rather than goes headless.
        environment["TAMBERLYN_UI_HOST"] = "gtk";
        environment["DISPLAY"] = live.display;
        environment["GDK_BACKEND"] = "x11";
        environment["NO_AT_BRIDGE"] = "1";
        environment["GIO_USE_VFS"] = "local";
        if (live.sessionBus.empty())
            environment["GSETTINGS_BACKEND"] = "memory";
        else
            environment["DBUS_SESSION_BUS_ADDRESS"] = live.sessionBus;
        // This program's xdotool and import use the same display and cookie.
        ::setenv("DISPLAY", live.display.c_str(), 1);
        if (!live.cookie.empty()) {
            // The cookie is a secret: made the user's own 0600 file before it is written.
            const fs::path cookie = root_->root() / "xauthority";
            const User owner = settings_.user.value_or(User{});
            const int fd = ::open(cookie.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            bool written = fd >= 0 && ::fchown(fd, owner.uid, owner.gid) == 0;
            for (std::size_t done = 0; written && done < live.cookie.size();) {
                const ssize_t n = ::write(fd, live.cookie.data() + done, live.cookie.size() - done);
                written = n > 0;
                done += written ? static_cast<std::size_t>(n) : 0;
            }
            if (fd >= 0) ::close(fd);
            if (!written) return fail("cannot give the X cookie to its user");
            environment["XAUTHORITY"] = cookie.string();
            ::setenv("XAUTHORITY", cookie.c_str(), 1);
        }
    }
    applicationEnvironment_ = environment;
    argv.push_back((bundle_ / "Contents/MacOS/Tamberlyn").string());
    for (const auto& argument : settings_.applicationArguments) argv.push_back(argument);
    if (!settings_.preconfigured) argv.push_back(connectionFile_.string());
    application_ = std::make_unique<helperroot::Child>(argv, environment, helperroot::Identity(), true);
    started_.push_back(application_->pid());
    const fs::path socket = root_->root() / "xdg/tamberlyn/control.socket";
    for (int i = 0; i < 400 && !fs::exists(socket); ++i) {
        if (interrupted() || application_->waitFor(0ms)) break;
        std::this_thread::sleep_for(50ms);
    }
    if (!fs::exists(socket))
        return fail(settings_.live ? "the application opened no control socket (no display for the live host?)"
                                   : "the application opened no control socket");
    return true;
}

bool ApplicationRun::click(const std::string& title)
{
    if (!settings_.live) return control("click " + title) == std::optional(std::vector<std::string>{"OK"});
    return liveClick(title);
}

std::string ApplicationRun::liveMenuWindow() const
{
    // The open menu is the application's one visible window without a title besides the strip.
    for (const auto& window : platform::testing::visibleWindowsOf(application_->pid()))
        if (window != strip_ && xdotoolLines({"getwindowname", window}).empty()) return window;
    return {};
}

std::string ApplicationRun::liveWindowTitled(const std::string& title) const
{
    for (const auto& window : platform::testing::visibleWindowsOf(application_->pid()))
        if (xdotoolLines({"getwindowname", window}) == std::vector<std::string>{title}) return window;
    return {};
}

bool ApplicationRun::liveClick(const std::string& title)
{
    if (!application_ || strip_.empty()) return false;
    // The last choice's blink and fade end first: a click into them would be lost.
    for (int i = 0; i < 50; ++i) {
        auto tree = control("tree");
        if (!tree || menuTakesClicks(*tree)) break;
        std::this_thread::sleep_for(20ms);
    }
    std::string menu = liveMenuWindow();
    if (menu.empty()) {
        const auto [width, height] = platform::testing::windowSize(strip_);
        platform::testing::clickWindowAt(strip_, width / 2, height / 2);
        for (int i = 0; i < 50 && (menu = liveMenuWindow()).empty(); ++i) std::this_thread::sleep_for(100ms);
        if (menu.empty()) return false;
    }
    // The rows' frames come from the menu as laid out on screen. A menu taller than the screen
    // scrolls: a row out of sight is wheeled into it first, over the menu, as a user would.
    const auto [width, height] = platform::testing::windowSize(menu);
    std::optional<RowSpot> spot;
    bool over = false;
    for (int turn = 0; turn < 100; ++turn) {
        spot.reset();
        for (int i = 0; i < 20 && !spot; ++i) {
            if (auto tree = control("tree")) spot = rowSpot(*tree, title);
            if (!spot) std::this_thread::sleep_for(100ms);
        }
        if (!spot || spot->inSight()) break;
        // A move to where the pointer already is would never end with --sync.
        if (!std::exchange(over, true))
            xdotoolLines({"mousemove", "--sync", "--window", menu, std::to_string(width / 2), std::to_string(height / 2)});
        const bool up = spot->top < spot->sight->shownTop;
        xdotoolLines({"click", "--repeat", "10", "--delay", "10", up ? "4" : "5"});
        std::this_thread::sleep_for(100ms);
    }
    if (!spot || !spot->inSight() || width <= 0 || spot->menuHeight <= 0) return false;
    // The rows in sight sit in the window between equal margins at top and bottom.
    const double shownHeight = spot->sight ? spot->sight->visibleHeight : spot->menuHeight;
    const double margin = std::max(0.0, (height - shownHeight) / 2) - (spot->sight ? spot->sight->visibleTop : 0);
    platform::testing::clickWindowAt(menu, width / 2, static_cast<int>(margin + spot->top + spot->height / 2));
    return true;
}

bool ApplicationRun::mouse(const std::string& windowTitle, const std::string& kind, int x, int y) const
{
    return control("mouse " + windowTitle + "\t" + kind + "\t" + std::to_string(x) + "\t" + std::to_string(y)) ==
           std::optional(std::vector<std::string>{"OK"});
}

bool ApplicationRun::nextMenuChoice(const std::string& menuTitle, const std::string& itemTitle) const
{
    return control("menu-choice " + menuTitle + "\t" + itemTitle) == std::optional(std::vector<std::string>{"OK"});
}

bool ApplicationRun::nextOpenPanel(const std::string& panelTitle, const std::vector<std::filesystem::path>& files) const
{
    std::string line = "open-panel " + panelTitle;
    for (const auto& file : files) line += "\t" + file.string();
    return control(line) == std::optional(std::vector<std::string>{"OK"});
}

std::optional<std::vector<std::string>> ApplicationRun::control(const std::string& line) const
{
    if (!root_) return std::nullopt;
    auto text = askAs(settings_.user, root_->root() / "xdg/tamberlyn/control.socket", line);
    if (!text) return std::nullopt;
    auto lines = splitLines(*text);
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

std::optional<ConnectionReading> ApplicationRun::connection(const std::string& name) const
{
    auto lines = control("connection " + name);
    if (!lines || lines->empty() || lines->front() == "NONE" || lines->front() == "REFUSED") return std::nullopt;
    ConnectionReading reading;
    for (const auto& line : *lines) {
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = line.substr(0, equals);
        if (key == "log")
            reading.log.push_back(line.substr(equals + 1));
        else
            reading.values[key] = line.substr(equals + 1);
    }
    return reading;
}

std::optional<ConnectionReading> ApplicationRun::waitForState(const std::string& name, const std::string& state,
                                                              std::chrono::milliseconds limit) const
{
    std::optional<ConnectionReading> last;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
        if (auto reading = connection(name)) {
            last = std::move(reading);
            if (last->value("state") == state) return last;
        }
        std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < deadline && !interrupted());
    return last;
}

std::optional<std::vector<std::string>>
ApplicationRun::waitForReply(const std::string& line, const std::function<bool(const std::vector<std::string>&)>& done,
                             std::chrono::milliseconds limit) const
{
    std::optional<std::vector<std::string>> last;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
        if (auto reply = control(line)) {
            last = std::move(reply);
            if (done(*last)) return last;
        }
        std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < deadline && !interrupted());
    return last;
}

std::optional<fs::path> ApplicationRun::picture(const std::string& windowTitle, const std::string& fileName) const
{
    const fs::path path = root_->root() / "pictures" / fileName;
    if (settings_.live) {
        std::string window = windowTitle.empty() ? liveMenuWindow() : liveWindowTitled(windowTitle);
        if (window.empty() && windowTitle.empty()) {
            // The menu is pictured open.
            const auto [width, height] = platform::testing::windowSize(strip_);
            platform::testing::clickWindowAt(strip_, width / 2, height / 2);
            for (int i = 0; i < 50 && (window = liveMenuWindow()).empty(); ++i) std::this_thread::sleep_for(100ms);
        }
        if (window.empty()) return std::nullopt;
        // The window's contents as the X server holds them.
        programLines(findProgram("import"), {"-window", window, "png:" + path.string()});
        if (!fs::exists(path) || fs::file_size(path) == 0) return std::nullopt;
        return path;
    }
    const std::string line = windowTitle.empty() ? "png " + path.string() : "png " + windowTitle + "\t" + path.string();
    auto reply = control(line);
    if (!reply || reply->empty() || reply->front() != "OK" || !fs::exists(path)) return std::nullopt;
    return path;
}

std::vector<std::string> ApplicationRun::globalLog() const
{
    return root_ ? splitLines(readAll(root_->root() / "home/globallog.txt")) : std::vector<std::string>{};
}

std::string ApplicationRun::resolve(const std::string& name) const
{
    if (!lab_) return {};
    std::string output;
    if (lab_->runInClient({"getent", "hosts", name}, 10s, &output) != 0) return {};
    return output.substr(0, output.find_first_of(" \t\n"));
}

std::optional<int> ApplicationRun::secondStart(const std::vector<std::string>& items)
{
    if (!application_) return std::nullopt;
    std::vector<std::string> argv{(bundle_ / "Contents/MacOS/Tamberlyn").string()};
    argv.insert(argv.end(), items.begin(), items.end());
    const User user = settings_.user.value_or(User{});
    helperroot::Child second(argv, applicationEnvironment_, helperroot::Identity{user.uid, user.gid}, true);
    started_.push_back(second.pid());
    return second.waitFor(20s);
}

std::optional<int> ApplicationRun::waitForApplication(std::chrono::milliseconds limit)
{
    if (!application_) return std::nullopt;
    return application_->waitFor(limit);
}

bool ApplicationRun::endHelper()
{
    if (!helper_) return false;
    // ip netns exec hands over to the helper with exec: the pid is the helper's. The helper
    // ignores a SIGTERM while it still counts a client, and a busy machine can deliver it
    // before the helper has read the end of the application that just quit: it is sent again
    // until the helper ends.
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    do {
        ::kill(helper_->pid(), SIGTERM);
        ended = helper_->waitFor(200ms).has_value();
    } while (!ended && std::chrono::steady_clock::now() < deadline);
    helper_.reset();
    return ended;
}

void ApplicationRun::finish()
{
    if (finished_) return;
    finished_ = true;
    if (application_) {
        // A run that stopped half way quits from the menu still, which disconnects first.
        if (!application_->waitFor(0ms) && click("Quit Tamberlyn"))
            application_->waitFor(20s);
        if (!application_->waitFor(0ms)) {
            ::kill(application_->pid(), SIGTERM);
            application_->waitFor(5s);
        }
        // Killed by its pid when still there.
        application_.reset();
    }
    if (helper_) endHelper();
    // The adapter and the DNS engine the helper started run from the root too.
    if (root_) root_->killProgramsRunFromRoot();
    root_.reset();
    lab_.reset();
}

std::vector<std::string> ApplicationRun::leftovers() const
{
    std::vector<std::string> found;
    std::string namespaces;
    netns::run({"/usr/sbin/ip", "netns", "list"}, 10s, &namespaces);
    for (const auto& line : splitLines(namespaces))
        if (line.rfind(labName_ + "-", 0) == 0) found.push_back("namespace " + line.substr(0, line.find(' ')));
    for (pid_t pid : started_)
        if (::kill(pid, 0) == 0) found.push_back("process " + std::to_string(pid));
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code unreadable;
        const std::string exe = fs::read_symlink(entry.path() / "exe", unreadable).string();
        const std::string commandLine = readAll(entry.path() / "cmdline");
        const bool ours = (!rootPath_.empty() && exe.rfind(rootPath_.string() + "/", 0) == 0) ||
                          (!labFolder_.empty() && commandLine.find(labFolder_.string()) != std::string::npos) ||
                          (!rootPath_.empty() && commandLine.find(rootPath_.string()) != std::string::npos);
        if (ours && name != std::to_string(::getpid())) found.push_back("process " + name + " " + exe);
    }
    for (const auto& folder : {rootPath_, labFolder_.empty() ? fs::path() : labFolder_.parent_path()})
        if (!folder.empty() && fs::exists(folder, error)) found.push_back("folder " + folder.string());
    return found;
}

} // namespace tamberlynrun
