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
#include "tests/e2e/E2EHelperSupport.hpp"
#include "tests/e2e/E2ELab.hpp"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <cerrno>
#include <cstring>
#include <sched.h>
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

bool processRunsFrom(const fs::path& program)
{
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::error_code error;
        const auto exe = fs::read_symlink(entry.path() / "exe", error);
        if (!error && exe == program) return true;
    }
    return false;
}

} // namespace

TEST(HelperOpenVPNE2E, TunnelThroughTheHelper)
{
    if (!netns::isRoot()) GTEST_SKIP() << "needs root";
    e2e::PrivateEtc etc;
    ASSERT_TRUE(etc.error().empty()) << etc.error();
    e2e::Lab lab("udp", "helper");
    ASSERT_TRUE(lab.ready()) << lab.log();

    helperroot::HelperRoot root;
    const fs::path helperPath = root.installHelper(root.helperPath());
    const fs::path adapter = e2e::installHelperTools(root);
    const fs::path app = root.signedCopy(TAMBERLYN_E2E_APP_CLIENT, root.root() / "bin/Tamberlyn",
                                         "com.tamberlynvpn.Tamberlyn", helperroot::team,
                                         {{"CFBundleVersion", PropertyList("1744")}});

    // The client's way out is the veth towards the server: the primary service a full-DNS
    // registration builds on.
    ASSERT_EQ(lab.runInClient({"ip", "route", "add", "default", "via", lab.value("SERVER_ADDRESS")}), 0);
    // The resolver is not the test's to change; the DNS proxy runs all the same.
    auto helperEnvironment = root.environment(3);
    helperEnvironment["TAMBERLYN_APPLY_SYSTEM_DNS"] = "0";
    helperroot::Child helper({"/usr/sbin/ip", "netns", "exec", lab.clientNetns(), helperPath.string()},
                             helperEnvironment);
    ASSERT_TRUE(root.waitForSocket());
    helperroot::Child client({app.string(), "com.corvantis.TamberlynHelper"}, root.environment());
    e2e::ClientLines lines(client);
    std::size_t commands = 0;
    auto command = [&](const std::string& text) {
        client.write(text);
        return ++commands;
    };

    const PropertyList start(PropertyList::Dictionary{
        {"configuration", PropertyList(netns::readFile(lab.folder() / "client.conf"))},
        {"configDir", PropertyList(lab.folder().string())},
        {"fileData", PropertyList(PropertyList::Dictionary{{"ca", PropertyList(base64OfFile(lab.folder() / "ca.crt"))},
                                                           {"cert", PropertyList(base64OfFile(lab.folder() / "client.crt"))},
                                                           {"key", PropertyList(base64OfFile(lab.folder() / "client.key"))}})},
        {"version", PropertyList("2.6")},
        {"guiVersion", PropertyList("1.0")}});
    auto reply = lines.replyTo(command("startOpenVPN " + json(start)), 20s);
    ASSERT_TRUE(reply) << lines.all();
    ASSERT_EQ(*reply, "REPLY " + json(PropertyList(PropertyList::Dictionary{
                                     {"output", PropertyList(PropertyList::Array{})}, {"status", PropertyList("OK")}})))
        << lines.all();

    auto send = [&](const std::string& line) {
        command("sendManagementStringToTask " + json(PropertyList(PropertyList::Dictionary{{"data", PropertyList(line)}})));
    };
    ASSERT_TRUE(lines.waitForOutput("Connected to management interface.", 20s)) << lines.all();
    for (const char* line : {"version 3\n", "pid\n", "log on\n", "state on\n", "echo on\n", "hold release\n"}) send(line);
    ASSERT_TRUE(lines.waitForOutput("m:>REMOTE:", 20s)) << lines.all();
    send("remote ACCEPT\n");
    ASSERT_TRUE(lines.waitFor([](const std::string& l) {
        return l.starts_with("PUSH taskOutput ") && l.find("m:>STATE:") != std::string::npos &&
               l.find(",CONNECTED,SUCCESS") != std::string::npos;
    }, 30s)) << lines.all();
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
