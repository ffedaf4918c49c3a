// A tunnel through the real helper: a signed client standing in for the application sends
// "startOpenVPN" for the lab's client configuration, drives the management handshake with
// "sendManagementStringToTask", sees the "taskOutput" pushes up to the connected state, sends
// traffic across, registers the tunnel for full-tunnel DNS and asks the helper's DNS proxy for a
// name the pushed server knows, and ends the task with "terminateTask". The helper runs in the
// lab's client namespace, from a test root with its tools installed.

#include "com_corvantis_TamberlynHelper/Helper/tests/root/HelperRootSupport.hpp"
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
#include <sys/inotify.h>
#include <sys/mount.h>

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
        if (::mount("tamberlyn-test-tmp", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
            error_ = std::string("no private /tmp: ") + std::strerror(errno);
            return;
        }
        tmp_ = true;
        const fs::path copy = "/tmp/etc";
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

bool processRunsFrom(const fs::path& program)
{
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::error_code error;
        const auto exe = fs::read_symlink(entry.path() / "exe", error);
        if (!error && exe == program) return true;
    }
    return false;
}

// The helper in the lab's client namespace, from a test root with its tools installed, and a
// signed client standing in for the application.
class HelperInTheLab {
public:
    // With a script, that script stands in for OpenVPN instead of the adapter.
    explicit HelperInTheLab(const std::optional<std::string>& openvpnScript = std::nullopt) : lab("udp", "helper")
    {
        if (!lab.ready()) return;
        helperPath = root.installHelper(root.helperPath());
        fs::path openvpn = TAMBERLYN_OPENVPN_PROGRAM;
        if (openvpnScript) {
            openvpn = root.root() / "elsewhere/openvpn";
            std::ofstream(openvpn) << *openvpnScript;
            fs::permissions(openvpn, fs::perms(0755));
        }
        // The tools: the adapter under both names and the tools list in the system folder, the
        // route and ifconfig shims beside the helper.
        adapter = root.copy(openvpn, root.root() / "system/tamberlyn_openvpn");
        root.copy(openvpn, root.root() / "system/tamberlyn_openvpn_aws");
        std::ofstream(root.root() / "system/TamberlynTools.plist")
            << platform::PropertyListSerialization::xmlString(PropertyList(PropertyList::Dictionary{{"Version", PropertyList(std::int64_t{3})}}));
        fs::permissions(root.root() / "system/TamberlynTools.plist", fs::perms(0644));
        root.copy(TAMBERLYN_ROUTE_SHIM, root.root() / "tools/tamberlyn-route");
        root.copy(TAMBERLYN_IFCONFIG_SHIM, root.root() / "tools/tamberlyn-ifconfig");
        app = root.signedCopy(TAMBERLYN_E2E_APP_CLIENT, root.root() / "bin/Tamberlyn", "com.tamberlynvpn.Tamberlyn",
                              helperroot::team, {{"CFBundleVersion", PropertyList("1744")}});

        // The client's way out is the veth towards the server: the primary service a full-DNS
        // registration builds on.
        if (lab.runInClient({"ip", "route", "add", "default", "via", lab.value("SERVER_ADDRESS")}) != 0) return;
        // The resolver is not the test's to change; the DNS proxy runs all the same.
        auto helperEnvironment = root.environment(3);
        helperEnvironment["TAMBERLYN_APPLY_SYSTEM_DNS"] = "0";
        helper.emplace(std::vector<std::string>{"/usr/sbin/ip", "netns", "exec", lab.clientNetns(), helperPath.string()},
                       helperEnvironment);
        if (!root.waitForSocket()) return;
        client.emplace(std::vector<std::string>{app.string(), "com.corvantis.TamberlynHelper"}, root.environment());
        lines.emplace(*client);
        ready = true;
    }

    // Writes one command line to the client; its number, for ClientLines::replyTo.
    std::size_t command(const std::string& text)
    {
        client->write(text);
        return ++commands;
    }
    void sendToManagement(const std::string& line)
    {
        command("sendManagementStringToTask " + json(PropertyList(PropertyList::Dictionary{{"data", PropertyList(line)}})));
    }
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
        return lines->replyTo(command("startOpenVPN " + json(start)), 20s);
    }
    // Drives the management handshake up to the connected state.
    bool connect()
    {
        if (!lines->waitForOutput("Connected to management interface.", 20s)) return false;
        for (const char* line : {"version 3\n", "pid\n", "log on\n", "state on\n", "echo on\n", "hold release\n"})
            sendToManagement(line);
        if (!lines->waitForOutput("m:>REMOTE:", 20s)) return false;
        sendToManagement("remote ACCEPT\n");
        return lines->waitFor([](const std::string& l) {
            return l.starts_with("PUSH taskOutput ") && l.find("m:>STATE:") != std::string::npos &&
                   l.find(",CONNECTED,SUCCESS") != std::string::npos;
        }, 30s).has_value();
    }

    // The order of these members is the order of clean-up, backwards: the client and the
    // helper end before the root and the lab go, and the private /etc goes last.
    PrivateEtc etc;
    e2e::Lab lab;
    helperroot::HelperRoot root;
    fs::path helperPath, adapter, app;
    std::optional<helperroot::Child> helper;
    std::optional<helperroot::Child> client;
    std::optional<ClientLines> lines;
    bool ready = false;

private:
    std::size_t commands = 0;
};

std::string okReply()
{
    return "REPLY " + json(PropertyList(PropertyList::Dictionary{{"output", PropertyList(PropertyList::Array{})}, {"status", PropertyList("OK")}}));
}

} // namespace

TEST(HelperOpenVPNE2E, TunnelThroughTheHelper)
{
    if (!netns::isRoot()) GTEST_SKIP() << "needs root";
    HelperInTheLab in;
    ASSERT_TRUE(in.etc.error().empty()) << in.etc.error();
    ASSERT_TRUE(in.ready) << in.lab.log();
    auto& lab = in.lab;
    auto& root = in.root;
    auto& lines = *in.lines;
    auto& helper = *in.helper;
    auto& client = *in.client;
    const auto& adapter = in.adapter;
    const auto& helperPath = in.helperPath;
    auto command = [&](const std::string& text) { return in.command(text); };
    auto send = [&](const std::string& line) { in.sendToManagement(line); };

    auto reply = in.startOpenVPN(netns::readFile(lab.folder() / "client.conf"));
    ASSERT_TRUE(reply) << lines.all();
    ASSERT_EQ(*reply, okReply()) << lines.all();
    ASSERT_TRUE(in.connect()) << lines.all();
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

// OpenVPN reads "setenv opt ca F" as "ca F" and, started as root, would open F. The file here is
// a root-only copy of the lab's own CA, so a tunnel that comes up proves nothing either way;
// only an open of the file, seen by inotify, tells.
TEST(HelperOpenVPNE2E, AWrappedFileOptionNeverOpensItsFile)
{
    if (!netns::isRoot()) GTEST_SKIP() << "needs root";
    HelperInTheLab in;
    ASSERT_TRUE(in.etc.error().empty()) << in.etc.error();
    ASSERT_TRUE(in.ready) << in.lab.log();
    auto& lines = *in.lines;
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
    auto& lines = *in.lines;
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
    ::kill(in.client->pid(), SIGKILL);
    in.client->waitFor(5s);
    ASSERT_TRUE(in.client->write("ping")) << "the client is gone";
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
