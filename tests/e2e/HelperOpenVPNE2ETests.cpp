// A tunnel through the real helper: a signed client standing in for the application sends
// "startOpenVPN" for the lab's client configuration, drives the management handshake with
// "sendManagementStringToTask", sees the "taskOutput" pushes up to the connected state, sends
// traffic across, registers the tunnel for full-tunnel DNS and asks the helper's DNS proxy for a
// name the pushed server knows, and ends the task with "terminateTask". The helper runs in the
// lab's client namespace, from a test root with its tools installed.

#include "CorvantisCore/IP/HelperDNSAddress.hpp"
#include "tests/support/HelperRootSupport.hpp"
#include "CorvantisCore/Core/Platform.hpp"
#include "platform/foundation/Base64.hpp"
#include "platform/foundation/PropertyListJSON.hpp"
#include "tests/e2e/E2EAppSession.hpp"
#include "tests/e2e/E2EHelperSupport.hpp"
#include "tests/e2e/E2ELab.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <grp.h>
#include <pwd.h>
#include <cerrno>
#include <cstring>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using e2e::AppSession;
using e2e::base64OfFile;
using e2e::ClientLines;
using e2e::HelperTools;
using e2e::json;
using e2e::PrivateEtc;
using platform::PropertyList;

namespace {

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

// Whether `pid` runs still; an ended daemon may stay a zombie of init for a while.
bool processRuns(pid_t pid)
{
    const std::string status = netns::readFile("/proc/" + std::to_string(pid) + "/status");
    return !status.empty() && status.find("\nState:\tZ") == std::string::npos;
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

// The helper in the lab's client namespace, from a test root with its tools installed, and a
// signed client standing in for the application.
class HelperInTheLab {
public:
    // With a script, that script stands in for OpenVPN instead of the adapter.
    explicit HelperInTheLab(const std::optional<std::string>& openvpnScript = std::nullopt) : lab("udp", "helper")
    {
        if (!lab.ready()) return;
        fs::path openvpn = TAMBERLYN_OPENVPN_PROGRAM;
        if (openvpnScript) {
            openvpn = root.root() / "elsewhere/openvpn";
            fs::create_directories(openvpn.parent_path());
            std::ofstream(openvpn) << *openvpnScript;
            fs::permissions(openvpn, fs::perms(0755));
        }
        tools = e2e::installHelperAndApp(root, openvpn);
        if (lab.runInClient({"ip", "route", "add", "default", "via", lab.value("SERVER_ADDRESS")}) != 0) return;
        helper = startHelper(lab, root, tools.helper, 3);
        if (!root.waitForSocket()) return;
        session.emplace(root, tools.app);
        ready = true;
    }

    std::size_t command(const std::string& text) { return session->command(text); }
    void sendToManagement(const std::string& line) { session->sendToTask(line); }
    std::optional<std::string> startOpenVPN(const std::string& configuration)
    {
        const PropertyList start(PropertyList::Dictionary{
            {"configuration", PropertyList(configuration)},
            {"configDir", PropertyList(lab.folder().string())},
            {"fileData", PropertyList(PropertyList::Dictionary{{"ca", PropertyList(base64OfFile(lab.folder() / "ca.crt"))},
                                                               {"cert", PropertyList(base64OfFile(lab.folder() / "client.crt"))},
                                                               {"key", PropertyList(base64OfFile(lab.folder() / "client.key"))}})},
            {"version", PropertyList("2.6")},
            {"guiVersion", PropertyList("1.0")}});
        return session->lines.replyTo(command("startOpenVPN " + json(start)), 20s);
    }
    // Drives the management handshake up to the connected state.
    bool connect()
    {
        auto& lines = session->lines;
        if (!lines.waitForOutput("Connected to management interface.", 20s)) return false;
        for (const char* line : {"version 3\n", "pid\n", "log on\n", "state on\n", "echo on\n", "hold release\n"})
            sendToManagement(line);
        if (!lines.waitForOutput("m:>REMOTE:", 20s)) return false;
        sendToManagement("remote ACCEPT\n");
        return lines.waitFor([](const std::string& l) {
            return l.starts_with("PUSH taskOutput ") && l.find("m:>STATE:") != std::string::npos &&
                   l.find(",CONNECTED,SUCCESS") != std::string::npos;
        }, 30s).has_value();
    }
    ClientLines& lines() { return session->lines; }
    helperroot::Child& client() { return session->client; }

    // The order of these members is the order of clean-up, backwards: the client and the
    // helper end before the root and the lab go, and the private /etc goes last.
    PrivateEtc etc;
    e2e::Lab lab;
    helperroot::HelperRoot root;
    HelperTools tools;
    std::unique_ptr<helperroot::Child> helper;
    std::optional<AppSession> session;
    bool ready = false;
};

std::string okReply()
{
    return "REPLY " + json(PropertyList(PropertyList::Dictionary{{"output", PropertyList(PropertyList::Array{})}, {"status", PropertyList("OK")}}));
}

// The name of the lab client's tunnel device; empty when there is none.
std::string tunnelInterface(const e2e::Lab& lab)
{
    std::string devices;
    lab.runInClient({"ip", "-o", "link", "show", "type", "tun"}, 5s, &devices);
    // "5: utun0: <...": the name between the first ": " and the next ":".
    const auto nameFrom = devices.find(": ");
    const auto nameTo = nameFrom == std::string::npos ? nameFrom : devices.find(':', nameFrom + 2);
    if (nameTo == std::string::npos) return {};
    return devices.substr(nameFrom + 2, nameTo - nameFrom - 2);
}

// "registerInterface" for the lab's tunnel with the pushed DNS server and domain.
std::string registration(const e2e::Lab& lab, const std::string& interface, bool fullDNS)
{
    return "registerInterface " +
           json(PropertyList(PropertyList::Dictionary{
               {"interface", PropertyList(interface)},
               {"dnsServers", PropertyList(PropertyList::Array{PropertyList(lab.value("PUSHED_DNS"))})},
               {"winsServers", PropertyList(PropertyList::Array{})},
               {"domain", PropertyList(lab.value("PUSHED_DOMAIN"))},
               {"searchDomains", PropertyList(PropertyList::Array{PropertyList(lab.value("PUSHED_DOMAIN"))})},
               {"fullDNS", PropertyList(fullDNS)},
               {"proxies", PropertyList(PropertyList::Dictionary{})},
               {"ipv4Gateway", PropertyList(lab.value("SERVER_TUNNEL_ADDRESS"))},
               {"ipv6Gateway", PropertyList("")},
               {"allowIPv4DefaultRouteOverride", PropertyList(false)},
               {"allowIPv6DefaultRouteOverride", PropertyList(false)},
               {"vpnServer", PropertyList(lab.value("SERVER_ADDRESS"))},
               {"isRepair", PropertyList(false)},
               {"dnsLogLevel", PropertyList("info")}}));
}

} // namespace

TEST(HelperOpenVPNE2E, TunnelThroughTheHelper)
{
    if (!netns::isRoot()) GTEST_SKIP() << "needs root";
    PrivateEtc etc;
    ASSERT_TRUE(etc.error().empty()) << etc.error();
    e2e::Lab lab("udp", "helper");
    ASSERT_TRUE(lab.ready()) << lab.log();

    helperroot::HelperRoot root;
    const HelperTools tools = e2e::installHelperAndApp(root);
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
    const std::string interface = tunnelInterface(lab);
    ASSERT_NE(interface, "");
    const std::size_t registered = command(registration(lab, interface, true));
    reply = lines.replyTo(registered, 30s);
    ASSERT_TRUE(reply && reply->find("\"status\":\"OK\"") != std::string::npos) << lines.all();
    const std::string listening = std::string("Listening on [") + corvantis::helperDNSAddress + "]:";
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
    lab.runInClient({"dig", "+short", "+time=2", "+tries=2", "-p", port, std::string("@") + corvantis::helperDNSAddress, lab.value("PUSHED_NAME")}, 10s,
                    &answer);
    EXPECT_EQ(answer, lab.value("PUSHED_ROUTE_HOST") + "\n") << lines.all();
    reply = lines.replyTo(
        command("unregisterInterface " + json(PropertyList(PropertyList::Dictionary{{"interface", PropertyList(interface)}}))),
        30s);
    ASSERT_TRUE(reply) << lines.all();
    // The engine is gone with the registration: nothing answers on its port.
    EXPECT_NE(lab.runInClient({"dig", "+short", "+time=1", "+tries=1", "-p", port, std::string("@") + corvantis::helperDNSAddress,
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

    std::string devices;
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
// connection comes up at its first attempt; a killed helper's route goes with it, and after its
// restart no route, connection folder or key of ours is left.
TEST(HelperOpenVPNE2E, AfterAKillTheNextConnectionComesUpAndNothingIsLeft)
{
    if (!netns::isRoot()) GTEST_SKIP() << "needs root";
    PrivateEtc etc;
    ASSERT_TRUE(etc.error().empty()) << etc.error();
    e2e::Lab lab("udp", "kills");
    ASSERT_TRUE(lab.ready()) << lab.log();
    helperroot::HelperRoot root;
    const HelperTools tools = e2e::installHelperAndApp(root);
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
            // The profile with its key goes with the helper, not only at the next start's sweep.
            EXPECT_TRUE(eventually([&] { return leftovers().empty(); }, 1500ms)) << ::testing::PrintToString(leftovers());
            EXPECT_TRUE(eventually([&] { return !processRunsFrom(tools.adapter) && !processFrom("/usr/sbin/openvpn", program); }, 20s))
                << "the program and openvpn end with their helper";
            EXPECT_TRUE(eventually([&] { return hostRoute().empty(); }, 2s)) << "the helper's guard takes the route away at once";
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

// Killed with SIGKILL while connected with full or with split DNS: within two seconds, with no
// helper running, the client's resolver file is its original byte for byte, the machine's own
// server answers the outside name and the pushed one, and nothing of the helper's program runs.
class HelperKilledWhileConnectedE2E : public ::testing::TestWithParam<bool> {};

TEST_P(HelperKilledWhileConnectedE2E, TheResolverFileComesBackAtOnce)
{
    if (!netns::isRoot()) GTEST_SKIP() << "needs root";
    const bool fullDNS = GetParam();
    PrivateEtc etc;
    ASSERT_TRUE(etc.error().empty()) << etc.error();
    e2e::Lab lab("udp", fullDNS ? "killfull" : "killsplit", {.originalDNS = true});
    ASSERT_TRUE(lab.ready()) << lab.log();
    helperroot::HelperRoot root;
    const HelperTools tools = e2e::installHelperAndApp(root);
    ASSERT_EQ(lab.runInClient({"ip", "route", "add", "default", "via", lab.value("SERVER_ADDRESS")}), 0);
    const fs::path resolver = lab.value("RESOLVER_FILE");
    const std::string original = netns::readFile(resolver);
    ASSERT_NE(original, "");
    auto resolve = [&](const std::string& name) {
        std::string output;
        lab.runInClient({"getent", "hosts", name}, 10s, &output);
        return output.substr(0, output.find_first_of(" \t\n"));
    };
    ASSERT_EQ(resolve(lab.value("PUSHED_NAME")), lab.value("ORIGINAL_PUSHED_ADDRESS"));

    // This helper changes the namespace's resolver file, which the private /etc holds.
    auto helper = std::make_unique<helperroot::Child>(
        std::vector<std::string>{"/usr/sbin/ip", "netns", "exec", lab.clientNetns(), tools.helper.string()},
        root.environment(60));
    ASSERT_TRUE(root.waitForSocket());
    AppSession app(root, tools.app);
    const auto failure = app.connect(lab);
    ASSERT_FALSE(failure) << *failure;
    const std::string interface = tunnelInterface(lab);
    ASSERT_NE(interface, "");
    const auto reply = app.lines.replyTo(app.command(registration(lab, interface, fullDNS)), 30s);
    ASSERT_TRUE(reply && reply->find("\"status\":\"OK\"") != std::string::npos) << app.lines.all();
    ASSERT_NE(netns::readFile(resolver).find(std::string("nameserver ") + corvantis::helperDNSAddress + "\n"),
              std::string::npos)
        << netns::readFile(resolver);
    ASSERT_EQ(resolve(lab.value("PUSHED_NAME")), lab.value("PUSHED_ROUTE_HOST")) << "through the tunnel's server";

    ASSERT_EQ(::kill(helper->pid(), SIGKILL), 0);
    const auto killed = std::chrono::steady_clock::now();
    EXPECT_EQ(helper->waitFor(10s), -1);
    EXPECT_TRUE(netns::waitFor([&] { return netns::readFile(resolver) == original; }, 2s)) << netns::readFile(resolver);
    EXPECT_TRUE(netns::waitFor([&] { return !processRunsFrom(tools.helper); }, 2s)) << "the engine and the guard are gone";
    EXPECT_LE(std::chrono::steady_clock::now() - killed, 2s);
    EXPECT_EQ(resolve(lab.value("OTHER_NAME")), lab.value("ORIGINAL_OTHER_ADDRESS"));
    EXPECT_EQ(resolve(lab.value("PUSHED_NAME")), lab.value("ORIGINAL_PUSHED_ADDRESS"));
    app.client.closeInput();
    app.client.waitFor(10s);
}

INSTANTIATE_TEST_SUITE_P(DNSModes, HelperKilledWhileConnectedE2E, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "full" : "split"); });

// OpenVPN reads "setenv opt ca F" as "ca F" and, started as root, would open F. The file here is
// a root-only copy of the lab's own CA, so a tunnel that comes up proves nothing either way;
// only an open of the file, seen by inotify, tells.
TEST(HelperOpenVPNE2E, AWrappedFileOptionNeverOpensItsFile)
{
    if (!netns::isRoot()) GTEST_SKIP() << "needs root";
    HelperInTheLab in;
    ASSERT_TRUE(in.etc.error().empty()) << in.etc.error();
    ASSERT_TRUE(in.ready) << in.lab.log();
    auto& lines = in.lines();
    // Beside the lab's folder, so it goes with the lab.
    const fs::path rootOnly = in.lab.folder().parent_path() / "root-only" / "ca.crt";
    fs::create_directories(rootOnly.parent_path());
    fs::permissions(rootOnly.parent_path(), fs::perms(0700));
    fs::copy_file(in.lab.folder() / "ca.crt", rootOnly);
    fs::permissions(rootOnly, fs::perms(0600));
    struct Watch {
        int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ~Watch() { if (fd >= 0) ::close(fd); }
    } watch;
    ASSERT_GE(watch.fd, 0);
    ASSERT_GE(::inotify_add_watch(watch.fd, rootOnly.c_str(), IN_OPEN), 0);

    const auto reply = in.startOpenVPN(netns::readFile(in.lab.folder() / "client.conf") + "setenv opt ca " + rootOnly.string() + "\n");
    ASSERT_TRUE(reply) << lines.all();
    ASSERT_EQ(*reply, okReply()) << lines.all();
    // Once the tunnel is up OpenVPN has read its whole configuration and loaded its CA.
    EXPECT_TRUE(in.connect()) << lines.all();
    in.sendToManagement("signal SIGTERM\n");
    in.command("terminateTask");
    EXPECT_TRUE(lines.waitFor([](const std::string& l) { return l.starts_with("PUSH taskTerminated"); }, 20s)) << lines.all();

    char events[4096];
    EXPECT_LT(::read(watch.fd, events, sizeof events), 0) << "OpenVPN opened " << rootOnly;
}

// A connection script runs as root with openvpn's script variables and the helper's PATH, even
// where the configuration sets the loader's and the shell's variables for it.
TEST(HelperOpenVPNE2E, ConnectionScriptsGetOnlyOpenVPNsScriptVariables)
{
    if (!netns::isRoot()) GTEST_SKIP() << "needs root";
    HelperInTheLab in;
    ASSERT_TRUE(in.etc.error().empty()) << in.etc.error();
    ASSERT_TRUE(in.ready) << in.lab.log();
    auto& lines = in.lines();
    // Any script and any setenv: the folder for safe scripts would have to lie outside /tmp.
    const fs::path settings = in.root.root() / "system/TamberlynTools.plist";
    std::ofstream(settings) << platform::PropertyListSerialization::xmlString(PropertyList(PropertyList::Dictionary{
        {"Version", PropertyList(std::int64_t{3})}, {"AllowUnsafeCommands", PropertyList(true)}}));
    fs::permissions(settings, fs::perms(0644));
    const fs::path script = in.root.root() / "elsewhere/up.py";
    const fs::path written = in.root.root() / "elsewhere/up.environment";
    std::ofstream(script) << "#!/usr/bin/python3\nimport os\nwith open('" << written.string()
                          << "', 'w') as out:\n    out.write(''.join(k + '=' + v + '\\n' for k, v in os.environ.items()))\n";
    fs::permissions(script, fs::perms(0755));

    const auto reply = in.startOpenVPN(netns::readFile(in.lab.folder() / "client.conf") +
                                       "script-security 2\nsetenv LD_PRELOAD /nonexistent/preload.so\n"
                                       "setenv BASH_ENV /nonexistent/env.sh\nsetenv PATH /evil\nup " + script.string() + "\n");
    ASSERT_TRUE(reply) << lines.all();
    ASSERT_EQ(*reply, okReply()) << lines.all();
    EXPECT_TRUE(in.connect()) << lines.all();
    const std::string environment = "\n" + netns::readFile(written);
    EXPECT_NE(environment.find("\nscript_type=up\n"), std::string::npos) << environment;
    EXPECT_NE(environment.find("\ndev=utun"), std::string::npos) << environment;
    EXPECT_NE(environment.find("\nPATH=/usr/sbin:/usr/bin:/sbin:/bin\n"), std::string::npos) << environment;
    for (const char* name : {"LD_PRELOAD=", "BASH_ENV=", "PATH=/evil"})
        EXPECT_EQ(environment.find(std::string("\n") + name), std::string::npos) << name << " in" << environment;
    in.sendToManagement("signal SIGTERM\n");
    in.command("terminateTask");
    EXPECT_TRUE(lines.waitFor([](const std::string& l) { return l.starts_with("PUSH taskTerminated"); }, 20s)) << lines.all();
}

// A line of OpenVPN's output holding control characters reaches the application as it is, and
// the helper goes on serving. OpenVPN is a stand-in here that says such a line on its
// management socket (without a NUL: the management interface speaks C strings, and the line
// reader ends a line's text at one).
TEST(HelperOpenVPNE2E, ControlCharactersInOpenVPNOutputReachTheApplication)
{
    if (!netns::isRoot()) GTEST_SKIP() << "needs root";
    const std::string fake = "#!/usr/bin/python3\n"
                             "import socket\n"
                             "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
                             "s.bind('manage.socket')\n"
                             "s.listen(1)\n"
                             "s.settimeout(30)\n"
                             "c, _ = s.accept()\n"
                             "c.settimeout(30)\n"
                             "controls = bytes(b for b in range(1, 32) if b not in (10, 13))\n"
                             "c.sendall(b'>INFO:OpenVPN Management Interface Version 5\\r\\n>LOG:start' + controls + b'end\\r\\n')\n"
                             "try:\n"
                             "    while c.recv(4096): pass\n"
                             "except OSError:\n"
                             "    pass\n";
    HelperInTheLab in(fake);
    ASSERT_TRUE(in.etc.error().empty()) << in.etc.error();
    ASSERT_TRUE(in.ready) << in.lab.log();
    auto& lines = in.lines();
    const auto reply = in.startOpenVPN(netns::readFile(in.lab.folder() / "client.conf"));
    ASSERT_TRUE(reply) << lines.all();
    ASSERT_EQ(*reply, okReply()) << lines.all();
    const auto said = lines.waitForOutput(">LOG:start", 20s);
    ASSERT_TRUE(said) << lines.all();
    EXPECT_NE(said->find("start\\u0001\\u0002"), std::string::npos) << *said;
    EXPECT_NE(said->find("\\u001f" "end"), std::string::npos) << *said;
    const auto pong = lines.replyTo(in.command("ping"), 10s);
    ASSERT_TRUE(pong) << lines.all();
    EXPECT_NE(pong->find("pong"), std::string::npos) << *pong;
    in.command("terminateTask");
    EXPECT_TRUE(lines.waitFor([](const std::string& l) { return l.starts_with("PUSH taskTerminated"); }, 20s)) << lines.all();
}

// Test support outlives a stand-in client that dies: the next command to it fails the test
// (no SIGPIPE ends the test process), and everything the test made goes. Run as a child of
// the test below, which checks how it ended.
TEST(HelperOpenVPNE2E, AKilledClientFailsTheTestCleanlyChild)
{
    if (!std::getenv("TAMBERLYN_TEST_KILLED_CLIENT_CHILD")) GTEST_SKIP() << "runs only as the child of the test below";
    HelperInTheLab in;
    ASSERT_TRUE(in.etc.error().empty()) << in.etc.error();
    ASSERT_TRUE(in.ready) << in.lab.log();
    std::printf("ROOT %s\nLAB %s\n", in.root.root().c_str(), in.lab.folder().c_str());
    std::fflush(stdout);
    ::kill(in.client().pid(), SIGKILL);
    in.client().waitFor(5s);
    ASSERT_TRUE(in.client().write("ping")) << "the client is gone";
}

TEST(HelperOpenVPNE2E, AKilledClientFailsTheTestCleanly)
{
    if (!netns::isRoot()) GTEST_SKIP() << "needs root";
    if (std::getenv("TAMBERLYN_TEST_KILLED_CLIENT_CHILD")) GTEST_SKIP();
    std::string output;
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const auto ended = corvantis::Platform::runProcess(
        "/usr/bin/env",
        std::vector<std::string>{"TAMBERLYN_TEST_KILLED_CLIENT_CHILD=1", self.string(),
                                 "--gtest_filter=HelperOpenVPNE2E.AKilledClientFailsTheTestCleanlyChild"},
        std::nullopt, std::nullopt, 60);
    for (const auto& line : ended.output.value_or(std::vector<std::string>{})) output += line + "\n";
    // A test failure (status 1), not a death by signal.
    EXPECT_EQ(ended.status, 1) << output;
    EXPECT_NE(output.find("the client is gone"), std::string::npos) << output;
    for (const char* key : {"ROOT ", "LAB "}) {
        const auto at = output.find(key);
        ASSERT_NE(at, std::string::npos) << output;
        const fs::path made = output.substr(at + std::strlen(key), output.find('\n', at) - at - std::strlen(key));
        EXPECT_FALSE(fs::exists(made)) << made << " outlived the test";
    }
}

// IPv6 blocking over an IPv4-only tunnel: the three reject routes stand in the client
// namespace while it is up and are gone after.
TEST(HelperOpenVPNE2E, IPv6BlockingRoutesStandWhileAnIPv4OnlyTunnelIsUp)
{
    if (!netns::isRoot()) GTEST_SKIP() << "needs root";
    HelperInTheLab in;
    ASSERT_TRUE(in.etc.error().empty()) << in.etc.error();
    ASSERT_TRUE(in.ready) << in.lab.log();
    auto& lines = in.lines();
    const auto reply = in.startOpenVPN(netns::readFile(in.lab.folder() / "client.conf"));
    ASSERT_TRUE(reply) << lines.all();
    ASSERT_EQ(*reply, okReply()) << lines.all();
    ASSERT_TRUE(in.connect()) << lines.all();

    auto blockRoutes = [&] {
        std::string shown;
        in.lab.runInClient({"ip", "-6", "route", "show", "table", "all"}, 5s, &shown);
        std::vector<std::string> found;
        for (const char* prefix : {"2000::/4", "3000::/4", "fc00::/7"})
            if (shown.find(prefix) != std::string::npos) found.push_back(prefix);
        return found;
    };
    const std::vector<std::string> all{"2000::/4", "3000::/4", "fc00::/7"};
    ASSERT_TRUE(blockRoutes().empty());
    auto added = lines.replyTo(in.command("addBlockIPv6Routes"), 10s);
    ASSERT_TRUE(added) << lines.all();
    EXPECT_NE(added->find("\"OK\""), std::string::npos) << *added;
    EXPECT_EQ(blockRoutes(), all);
    std::string shown;
    in.lab.runInClient({"ip", "-6", "route", "get", "2001:db8::1"}, 5s, &shown);
    EXPECT_EQ(shown.find("dev tun"), std::string::npos) << "blocked, not routed: " << shown;

    auto removed = lines.replyTo(in.command("removeBlockIPv6Routes"), 10s);
    ASSERT_TRUE(removed) << lines.all();
    EXPECT_NE(removed->find("\"OK\""), std::string::npos) << *removed;
    EXPECT_TRUE(blockRoutes().empty());
    in.command("terminateTask");
    EXPECT_TRUE(lines.waitFor([](const std::string& l) { return l.starts_with("PUSH taskTerminated"); }, 20s)) << lines.all();
}

// OpenVPN over TCP through the helper's obfuscation service and a bridge in front of the server
// (obfs4proxy's, or our ScrambleSuit fixture): the key as the connection editor writes it (the
// bridge arguments split at ","), the service's lines as "obfsOutput" pushes, and nothing left
// once the task ends and the lab is down.
class HelperObfuscationE2E : public testing::TestWithParam<std::string> {};

TEST_P(HelperObfuscationE2E, TunnelThroughTheBridge)
{
    if (!netns::isRoot()) GTEST_SKIP() << "needs root";
    const std::string transport = GetParam();
    PrivateEtc etc;
    ASSERT_TRUE(etc.error().empty()) << etc.error();
    std::optional<e2e::Lab> labHolder(std::in_place, "tcp", transport, e2e::LabOptions{.obfuscation = transport});
    const e2e::Lab& lab = *labHolder;
    ASSERT_TRUE(lab.ready()) << lab.log() << netns::readFile(lab.folder() / "obfs.out");
    helperroot::HelperRoot root;
    const HelperTools tools = e2e::installHelperAndApp(root);
    ASSERT_EQ(lab.runInClient({"ip", "route", "add", "default", "via", lab.value("SERVER_ADDRESS")}), 0);
    auto helper = startHelper(lab, root, tools.helper, 3);
    ASSERT_TRUE(root.waitForSocket());
    AppSession app(root, tools.app);

    std::string key = lab.value("OBFS_ARGS");
    std::replace(key.begin(), key.end(), ',', ' ');
    std::string more = "#tamberlyn obfuscation " + transport + "\n";
    if (!key.empty()) more += "#tamberlyn obfuscationkey " + key + "\n";
    const auto failure = app.connect(lab, more);
    ASSERT_FALSE(failure) << *failure << netns::readFile(lab.folder() / "server.log");
    EXPECT_EQ(lab.runInClient({"ping", "-c", "1", "-W", "2", lab.value("SERVER_TUNNEL_ADDRESS")}), 0);

    // Any such push so far, or the next one.
    auto obfsLine = [&](const std::string& part) -> std::optional<std::string> {
        const auto matches = [&](const std::string& l) { return l.starts_with("PUSH obfsOutput ") && l.find(part) != std::string::npos; };
        if (auto said = std::find_if(app.lines.lines.begin(), app.lines.lines.end(), matches); said != app.lines.lines.end()) return *said;
        return app.lines.waitFor(matches, 5s);
    };
    const std::string listening = "listening on 127.0.0.1:";
    const auto listens = obfsLine(listening);
    ASSERT_TRUE(listens) << app.lines.all();
    const auto portAt = listens->find(listening) + listening.size();
    const std::string port = listens->substr(portAt, listens->find_first_not_of("0123456789", portAt) - portAt);
    EXPECT_NE(listens->find(" for " + transport), std::string::npos) << *listens;
    EXPECT_TRUE(obfsLine(transport + " connect succeeded for " + lab.value("SERVER_ADDRESS") + ":" + lab.value("OBFS_PORT")))
        << app.lines.all();
    const std::vector<std::string> probe = {"bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/" + port};
    EXPECT_EQ(lab.runInClient(probe), 0);

    app.sendToTask("signal SIGTERM\n");
    app.command("terminateTask");
    ASSERT_TRUE(app.waitForTermination(20s)) << app.lines.all();
    EXPECT_TRUE(obfsLine("VPN Exit")) << app.lines.all();
    EXPECT_NE(lab.runInClient(probe), 0);
    app.client.closeInput();
    EXPECT_EQ(app.client.waitFor(10s), 0);
    EXPECT_EQ(helper->waitFor(15s), 0);
    EXPECT_FALSE(processRunsFrom(tools.adapter));
    EXPECT_FALSE(processRunsFrom(tools.helper));

    // The lab's own teardown leaves no bridge, server or namespace behind.
    const std::vector<std::string> namespaces = {lab.serverNetns(), lab.clientNetns()};
    std::vector<pid_t> labProcesses;
    for (const char* key : {"OBFS_PID", "SERVER_PID", "DNS_PID"}) labProcesses.push_back(std::stoi(lab.value(key)));
    labHolder.reset();
    for (const auto& name : namespaces) EXPECT_FALSE(fs::exists("/run/netns/" + name)) << name;
    for (const pid_t pid : labProcesses) EXPECT_FALSE(processRuns(pid)) << pid;
}

INSTANTIATE_TEST_SUITE_P(Transports, HelperObfuscationE2E, testing::Values("obfs2", "obfs3", "obfs4", "scramblesuit"));
