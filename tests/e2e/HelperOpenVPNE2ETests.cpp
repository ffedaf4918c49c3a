// A tunnel through the real helper: a signed client standing in for the application sends
// "startOpenVPN" for the lab's client configuration, drives the management handshake with
// "sendManagementStringToTask", sees the "taskOutput" pushes up to the connected state, sends
// traffic across, registers the tunnel for full-tunnel DNS and asks the helper's DNS proxy for a
// name the pushed server knows, and ends the task with "terminateTask". The helper runs in the
// lab's client namespace, from a test root with its tools installed.

#include "tests/support/HelperRootSupport.hpp"
#include "CorvantisCore/Core/Platform.hpp"
#include "platform/foundation/Base64.hpp"
#include "platform/foundation/PropertyListJSON.hpp"
#include "tests/e2e/E2ELab.hpp"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <cerrno>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using platform::PropertyList;

namespace {

std::string json(const PropertyList& value)
{
    auto bytes = platform::jsonData(value);
    return std::string(bytes.begin(), bytes.end());
}

std::string base64OfFile(const fs::path& path)
{
    const std::string text = netns::readFile(path);
    return platform::base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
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
// whose /etc is a private copy.
class PrivateEtc {
public:
    PrivateEtc()
    {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            error_ = std::string("no private mount namespace: ") + std::strerror(errno);
            return;
        }
        char pattern[] = "/tmp/tbe2eetcXXXXXX";
        if (!::mkdtemp(pattern)) {
            error_ = "no temporary folder";
            return;
        }
        copy_ = pattern;
        auto copied = corvantis::Platform::runProcess("/bin/cp", std::vector<std::string>{"-a", "/etc/.", copy_.string()});
        if (copied.status != 0 || ::mount(copy_.c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0)
            error_ = "cannot put a copy of /etc in place";
    }
    ~PrivateEtc()
    {
        if (copy_.empty()) return;
        ::umount2("/etc", MNT_DETACH);
        std::error_code ignored;
        fs::remove_all(copy_, ignored);
    }
    const std::string& error() const { return error_; }

private:
    fs::path copy_;
    std::string error_;
};

// A process running `program` (whose parent is `parent`, when given).
std::optional<pid_t> processFrom(const fs::path& program, std::optional<pid_t> parent = std::nullopt)
{
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code error;
        const auto exe = fs::read_symlink(entry.path() / "exe", error);
        if (error || exe != program) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (!parent) return pid;
        const std::string status = netns::readFile(entry.path() / "status");
        const auto at = status.find("\nPPid:\t");
        if (at != std::string::npos && std::stol(status.substr(at + 7)) == *parent) return pid;
    }
    return std::nullopt;
}

bool processRunsFrom(const fs::path& program) { return processFrom(program).has_value(); }

// The helper's tools in a test root, as the installation puts them, and the application's
// stand-in.
struct HelperTools {
    fs::path helper, adapter, app;
};

HelperTools installHelperTools(const helperroot::HelperRoot& root)
{
    HelperTools tools;
    tools.helper = root.installHelper(root.helperPath());
    // The adapter under both names and the tools list in the system folder, the route and
    // ifconfig shims beside the helper.
    tools.adapter = root.copy(TAMBERLYN_OPENVPN_PROGRAM, root.root() / "system/tamberlyn_openvpn");
    root.copy(TAMBERLYN_OPENVPN_PROGRAM, root.root() / "system/tamberlyn_openvpn_aws");
    std::ofstream(root.root() / "system/TamberlynTools.plist")
        << platform::PropertyListSerialization::xmlString(PropertyList(PropertyList::Dictionary{{"Version", PropertyList(std::int64_t{3})}}));
    fs::permissions(root.root() / "system/TamberlynTools.plist", fs::perms(0644));
    root.copy(TAMBERLYN_ROUTE_SHIM, root.root() / "tools/tamberlyn-route");
    root.copy(TAMBERLYN_IFCONFIG_SHIM, root.root() / "tools/tamberlyn-ifconfig");
    tools.app = root.signedCopy(TAMBERLYN_E2E_APP_CLIENT, root.root() / "bin/Tamberlyn", "com.tamberlynvpn.Tamberlyn",
                                helperroot::team, {{"CFBundleVersion", PropertyList("1744")}});
    return tools;
}

// The helper in the lab's client namespace.
std::unique_ptr<helperroot::Child> startHelper(const e2e::Lab& lab, const helperroot::HelperRoot& root,
                                               const fs::path& helper, int idleSeconds)
{
    // The resolver is not the test's to change; the DNS proxy runs all the same.
    auto environment = root.environment(idleSeconds);
    environment["TAMBERLYN_APPLY_SYSTEM_DNS"] = "0";
    return std::make_unique<helperroot::Child>(
        std::vector<std::string>{"/usr/sbin/ip", "netns", "exec", lab.clientNetns(), helper.string()}, environment);
}

// One application on the command channel: its commands, their replies and the helper's pushes.
class AppSession {
public:
    AppSession(const helperroot::HelperRoot& root, const fs::path& app)
        : client({app.string(), "com.corvantis.TamberlynHelper"}, root.environment()), lines(client)
    {
    }
    std::size_t command(const std::string& text)
    {
        client.write(text);
        return ++commands_;
    }
    void sendToTask(const std::string& line)
    {
        command("sendManagementStringToTask " + json(PropertyList(PropertyList::Dictionary{{"data", PropertyList(line)}})));
    }
    // Starts the lab's client configuration (with `more` lines after it) and drives it to the
    // connected state; what went wrong, or nothing.
    std::optional<std::string> connect(const e2e::Lab& lab, const std::string& more = "")
    {
        const PropertyList start(PropertyList::Dictionary{
            {"configuration", PropertyList(netns::readFile(lab.folder() / "client.conf") + more)},
            {"configDir", PropertyList(lab.folder().string())},
            {"fileData", PropertyList(PropertyList::Dictionary{{"ca", PropertyList(base64OfFile(lab.folder() / "ca.crt"))},
                                                               {"cert", PropertyList(base64OfFile(lab.folder() / "client.crt"))},
                                                               {"key", PropertyList(base64OfFile(lab.folder() / "client.key"))}})},
            {"version", PropertyList("2.6")},
            {"guiVersion", PropertyList("1.0")}});
        auto reply = lines.replyTo(command("startOpenVPN " + json(start)), 20s);
        const std::string started = "REPLY " + json(PropertyList(PropertyList::Dictionary{
                                                   {"output", PropertyList(PropertyList::Array{})}, {"status", PropertyList("OK")}}));
        if (!reply || *reply != started) return "not started: " + lines.all();
        if (!lines.waitForOutput("Connected to management interface.", 20s)) return "no management: " + lines.all();
        for (const char* line : {"version 3\n", "pid\n", "log on\n", "state on\n", "echo on\n", "hold release\n"}) sendToTask(line);
        if (!lines.waitForOutput("m:>REMOTE:", 20s)) return "no remote: " + lines.all();
        sendToTask("remote ACCEPT\n");
        if (!lines.waitFor([](const std::string& l) {
                return l.starts_with("PUSH taskOutput ") && l.find("m:>STATE:") != std::string::npos &&
                       l.find(",CONNECTED,SUCCESS") != std::string::npos;
            }, 30s))
            return "not connected: " + lines.all();
        return std::nullopt;
    }
    bool waitForTermination(std::chrono::milliseconds limit)
    {
        return lines.waitFor([](const std::string& l) { return l.starts_with("PUSH taskTerminated"); }, limit).has_value();
    }

    helperroot::Child client;
    ClientLines lines;

private:
    std::size_t commands_ = 0;
};

} // namespace

TEST(HelperOpenVPNE2E, TunnelThroughTheHelper)
{
    if (!netns::isRoot()) GTEST_SKIP() << "needs root";
    PrivateEtc etc;
    ASSERT_TRUE(etc.error().empty()) << etc.error();
    e2e::Lab lab("udp", "helper");
    ASSERT_TRUE(lab.ready()) << lab.log();

    helperroot::HelperRoot root;
    const HelperTools tools = installHelperTools(root);
    const fs::path& helperPath = tools.helper;
    const fs::path& adapter = tools.adapter;

    // The client's way out is the veth towards the server: the primary service a full-DNS
    // registration builds on.
    ASSERT_EQ(lab.runInClient({"ip", "route", "add", "default", "via", lab.value("SERVER_ADDRESS")}), 0);
    auto helperProcess = startHelper(lab, root, helperPath, 3);
    helperroot::Child& helper = *helperProcess;
    ASSERT_TRUE(root.waitForSocket());
    AppSession app(root, tools.app);
    helperroot::Child& client = app.client;
    ClientLines& lines = app.lines;
    auto command = [&](const std::string& text) { return app.command(text); };
    auto send = [&](const std::string& line) { app.sendToTask(line); };
    std::optional<std::string> reply;
    const auto failure = app.connect(lab);
    ASSERT_FALSE(failure) << *failure;
    EXPECT_EQ(lab.runInClient({"ping", "-c", "1", "-W", "2", lab.value("SERVER_TUNNEL_ADDRESS")}), 0);
    EXPECT_EQ(lab.runInClient({"ping", "-c", "1", "-W", "2", lab.value("PUSHED_ROUTE_HOST")}), 0);

    // Full-tunnel DNS: the helper's DNS engine, started by the registration and dropped to the
    // daemon account, answers on loopback with what the pushed server says through the tunnel.
    std::string devices;
    lab.runInClient({"ip", "-o", "link", "show", "type", "tun"}, 5s, &devices);
    // "5: utun0: <...": the name between the first ": " and the next ":".
    const auto nameFrom = devices.find(": ");
    const auto nameTo = nameFrom == std::string::npos ? nameFrom : devices.find(':', nameFrom + 2);
    ASSERT_NE(nameTo, std::string::npos) << devices;
    const std::string interface = devices.substr(nameFrom + 2, nameTo - nameFrom - 2);
    const std::size_t registration = command("registerInterface " +
                 json(PropertyList(PropertyList::Dictionary{
                     {"interface", PropertyList(interface)},
                     {"dnsServers", PropertyList(PropertyList::Array{PropertyList(lab.value("PUSHED_DNS"))})},
                     {"winsServers", PropertyList(PropertyList::Array{})},
                     {"domain", PropertyList(lab.value("PUSHED_DOMAIN"))},
                     {"searchDomains", PropertyList(PropertyList::Array{PropertyList(lab.value("PUSHED_DOMAIN"))})},
                     {"fullDNS", PropertyList(true)},
                     {"proxies", PropertyList(PropertyList::Dictionary{})},
                     {"ipv4Gateway", PropertyList(lab.value("SERVER_TUNNEL_ADDRESS"))},
                     {"ipv6Gateway", PropertyList("")},
                     {"allowIPv4DefaultRouteOverride", PropertyList(false)},
                     {"allowIPv6DefaultRouteOverride", PropertyList(false)},
                     {"vpnServer", PropertyList(lab.value("SERVER_ADDRESS"))},
                     {"isRepair", PropertyList(false)},
                     {"dnsLogLevel", PropertyList("info")}})));
    reply = lines.replyTo(registration, 30s);
    ASSERT_TRUE(reply && reply->find("\"status\":\"OK\"") != std::string::npos) << lines.all();
    const std::string listening = "Listening on [127.0.0.1]:";
    auto listens = [&](const std::string& l) {
        return l.starts_with("PUSH dnsOutput ") && l.find(listening) != std::string::npos;
    };
    // The engine may have spoken before the reply came.
    std::optional<std::string> engine;
    if (auto said = std::find_if(lines.lines.begin(), lines.lines.end(), listens); said != lines.lines.end())
        engine = *said;
    else
        engine = lines.waitFor(listens, 10s);
    ASSERT_TRUE(engine) << lines.all();
    const auto portAt = engine->find(listening) + listening.size();
    const std::string port = engine->substr(portAt, engine->find_first_not_of("0123456789", portAt) - portAt);
    std::string answer;
    lab.runInClient({"dig", "+short", "+time=2", "+tries=2", "-p", port, "@127.0.0.1", lab.value("PUSHED_NAME")}, 10s,
                    &answer);
    EXPECT_EQ(answer, lab.value("PUSHED_ROUTE_HOST") + "\n") << lines.all();
    reply = lines.replyTo(
        command("unregisterInterface " + json(PropertyList(PropertyList::Dictionary{{"interface", PropertyList(interface)}}))),
        30s);
    ASSERT_TRUE(reply) << lines.all();
    // The engine is gone with the registration: nothing answers on its port.
    EXPECT_NE(lab.runInClient({"dig", "+short", "+time=1", "+tries=1", "-p", port, "@127.0.0.1",
                               lab.value("PUSHED_NAME")}, 10s),
              0);

    send("signal SIGTERM\n");
    command("terminateTask");
    ASSERT_TRUE(lines.waitFor([](const std::string& l) { return l.starts_with("PUSH taskTerminated"); }, 20s))
        << lines.all() << "helper status: "
        << [&] {
               auto status = helper.waitFor(0ms);
               return status ? std::to_string(*status) : std::string("still running");
           }();
    client.closeInput();
    EXPECT_EQ(client.waitFor(10s), 0);
    lines.waitFor([](const std::string&) { return false; }, 300ms);
    EXPECT_EQ(std::count_if(lines.lines.begin(), lines.lines.end(),
                            [](const std::string& l) { return l.starts_with("PUSH taskTerminated"); }),
              1)
        << lines.all();
    // With no client left the helper ends after its idle time.
    EXPECT_EQ(helper.waitFor(15s), 0);

    devices.clear();
    lab.runInClient({"ip", "-o", "link", "show", "type", "tun"}, 5s, &devices);
    EXPECT_EQ(devices, "");
    std::string routes;
    lab.runInClient({"ip", "route", "show", lab.value("PUSHED_ROUTE")}, 5s, &routes);
    EXPECT_EQ(routes, "");
    EXPECT_FALSE(processRunsFrom(adapter));
    EXPECT_FALSE(processRunsFrom(helperPath));
    for (const auto& entry : fs::directory_iterator(root.root() / "tmp"))
        EXPECT_NE(entry.path().filename().string().rfind("connection", 0), 0u) << entry.path();
}

// With all traffic through the tunnel the connection adds a host route to the server outside
// it. Whichever of the OpenVPN program, openvpn under it and the helper is killed, the next
// connection comes up at its first attempt; after the helper's restart no route, connection
// folder or key of ours is left.
TEST(HelperOpenVPNE2E, AfterAKillTheNextConnectionComesUpAndNothingIsLeft)
{
    if (!netns::isRoot()) GTEST_SKIP() << "needs root";
    PrivateEtc etc;
    ASSERT_TRUE(etc.error().empty()) << etc.error();
    e2e::Lab lab("udp", "kills");
    ASSERT_TRUE(lab.ready()) << lab.log();
    helperroot::HelperRoot root;
    const HelperTools tools = installHelperTools(root);
    ASSERT_EQ(lab.runInClient({"ip", "route", "add", "default", "via", lab.value("SERVER_ADDRESS")}), 0);
    auto helper = startHelper(lab, root, tools.helper, 60);
    ASSERT_TRUE(root.waitForSocket());

    const std::string redirect = "redirect-gateway def1\n";
    auto hostRoute = [&] {
        std::string shown;
        lab.runInClient({"ip", "route", "show", "exact", lab.value("SERVER_ADDRESS") + "/32"}, 5s, &shown);
        return shown;
    };
    auto eventually = [](const std::function<bool()>& condition, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    };
    // A helper that was killed leaves its socket file; the next one serves it again.
    auto helperServes = [&] {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, root.socketPath().c_str());
        const bool answers = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return answers;
    };
    // Files of ours in the temporary folder: connection folders, and anything holding a key.
    auto leftovers = [&] {
        std::vector<std::string> found;
        std::error_code error;
        for (auto it = fs::recursive_directory_iterator(root.root() / "tmp", error); it != fs::recursive_directory_iterator();
             it.increment(error)) {
            const std::string name = it->path().filename().string();
            if (name.starts_with("connection.") || name.starts_with("tamberlyn_openvpn.") ||
                (it->is_regular_file() && netns::readFile(it->path()).find("PRIVATE KEY") != std::string::npos))
                found.push_back(it->path().string());
        }
        return found;
    };

    enum class Victim { program, openvpn, helper };
    for (const Victim victim : {Victim::program, Victim::openvpn, Victim::helper}) {
        const char* name = victim == Victim::program ? "the OpenVPN program" : victim == Victim::openvpn ? "openvpn" : "the helper";
        SCOPED_TRACE(std::string("killing ") + name);
        AppSession app(root, tools.app);
        const auto failure = app.connect(lab, redirect);
        ASSERT_FALSE(failure) << "the first attempt: " << *failure;
        ASSERT_NE(hostRoute(), "") << "the server is routed past the tunnel";
        // The profile, key included, is for root and the daemon user only.
        const passwd* daemon = ::getpwnam("_tamberlyn");
        ASSERT_TRUE(daemon);
        for (const auto& folder : fs::directory_iterator(root.root() / "tmp")) {
            if (!folder.path().filename().string().starts_with("connection.")) continue;
            struct stat st {};
            ASSERT_EQ(::lstat(folder.path().c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_mode & 0777, 0700u) << folder.path();
            EXPECT_EQ(st.st_uid, daemon->pw_uid) << folder.path();
        }
        const auto program = processFrom(tools.adapter);
        ASSERT_TRUE(program);
        const auto openvpn = processFrom("/usr/sbin/openvpn", program);
        ASSERT_TRUE(openvpn);

        if (victim != Victim::helper) {
            ::kill(victim == Victim::program ? *program : *openvpn, SIGKILL);
            ASSERT_TRUE(app.waitForTermination(20s)) << app.lines.all();
            EXPECT_EQ(hostRoute(), "") << "gone before the application hears of the end";
        } else {
            ::kill(helper->pid(), SIGKILL);
            EXPECT_EQ(helper->waitFor(10s), -1);
            EXPECT_TRUE(eventually([&] { return !processRunsFrom(tools.adapter) && !processFrom("/usr/sbin/openvpn", program); }, 20s))
                << "the program and openvpn end with their helper";
            EXPECT_NE(hostRoute(), "") << "nobody was left to take the route away";
            helper = startHelper(lab, root, tools.helper, 60);
            ASSERT_TRUE(eventually(helperServes, 10s));
            EXPECT_EQ(hostRoute(), "");
            EXPECT_EQ(leftovers(), std::vector<std::string>{});
            EXPECT_FALSE(fs::exists(root.root() / "run/routes") && !fs::is_empty(root.root() / "run/routes"));
        }
        app.client.closeInput();
        EXPECT_EQ(app.client.waitFor(10s), 0);
    }

    AppSession last(root, tools.app);
    const auto failure = last.connect(lab, redirect);
    ASSERT_FALSE(failure) << "the first attempt after the helper's restart: " << *failure;
    last.sendToTask("signal SIGTERM\n");
    last.command("terminateTask");
    ASSERT_TRUE(last.waitForTermination(20s)) << last.lines.all();
    EXPECT_EQ(hostRoute(), "");
    last.client.closeInput();
    EXPECT_EQ(last.client.waitFor(10s), 0);
}
