// Full-tunnel DNS against the lab: once the OpenVPN task reports CONNECTED, "registerInterface"
// starts the DNS proxy on the helper's own address with the server's pushed DNS server behind
// it, publishes it for the full-DNS service and names it in the resolver file, through which
// the pushed name then resolves by the tunnel; "unregisterInterface" puts the original back.
//
// The scenario runs in a forked child that enters the lab's client namespace and a private
// mount namespace before any thread exists. /etc is an overlay there, so the resolver file the
// helper rewrites is the child's own and the machine's stays untouched.

#include "CorvantisCore/Core/ToolPaths.hpp"
#include "CorvantisCore/IP/HelperDNSAddress.hpp"
#include "com_corvantis_TamberlynHelper/Helper/DNSProxyTask.hpp"
#include "com_corvantis_TamberlynHelper/Helper/HelperSystemStore.hpp"
#include "com_corvantis_TamberlynHelper/Helper/OpenVPNStart.hpp"
#include "com_corvantis_TamberlynHelper/Helper/OpenVPNTask.hpp"
#include "com_corvantis_TamberlynHelper/Helper/ResolverApplier.hpp"
#include "com_corvantis_TamberlynHelper/Helper/TamberlynHelper.hpp"
#include "platform/foundation/Base64.hpp"
#include "platform/sysconfig/DynamicStore.hpp"
#include "tests/e2e/E2ELab.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using namespace tamberlyn::helper;
namespace fs = std::filesystem;
using platform::PropertyList;

namespace {

// Stands in the child's /etc before the helper runs. Its address must vanish from the file while
// the interface is registered, and the whole text must come back byte for byte afterwards, so both
// checks in the scenario depend on this value.
const std::string originalResolver = "nameserver 192.0.2.53\nsearch machine.example\n";

// Reads the whole file and encodes its bytes, because the start handler is given each certificate
// and key as base64 text under its short name.
std::string base64OfFile(const fs::path& path)
{
    const std::string text = netns::readFile(path);
    return platform::base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Gathers the task's output across threads: the output handler appends while the scenario waits
// for markers. Searches cover everything received so far, so a marker that came before the wait,
// or arrived split over two chunks, is still found. For the same reason a marker once seen keeps
// matching, and a second occurrence cannot be awaited.
class Outputs {
public:
    void add(const std::string& text)
    {
        std::lock_guard lock(mutex_);
        all_ += text;
        changed_.notify_all();
    }
    bool waitFor(const std::string& piece, std::chrono::milliseconds limit)
    {
        std::unique_lock lock(mutex_);
        // The predicate is tested before sleeping and after each wake-up, so earlier text counts
        // at once; at the limit the result is false.
        return changed_.wait_for(lock, limit, [&] { return all_.find(piece) != std::string::npos; });
    }
    std::string text()
    {
        std::lock_guard lock(mutex_);
        return all_;
    }

private:
    // Guards all_; every access goes through it, and text() returns a copy so that no reference
    // escapes the lock.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string all_;
};

// A private mount namespace whose /etc is the machine's, with writes kept on a tmpfs.
bool privateEtc(const fs::path& scratch, std::string& why)
{
    // The order matters: leave the shared mount namespace, stop propagation, then mount. On
    // failure the step's name goes into "why" and the function returns at once, leaving errno for
    // the caller's message.
    fs::create_directories(scratch);
    if (::unshare(CLONE_NEWNS) != 0) return why = "unshare", false;
    // A new mount namespace can still share propagation with its parent. Without this step the
    // mounts below could spread to the machine's own tree.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return why = "private /", false;
    if (::mount("tmpfs", scratch.c_str(), "tmpfs", 0, "size=4m") != 0) return why = "tmpfs", false;
    // overlayfs needs its upper and work directories on the same filesystem, so both are created
    // on the tmpfs, after it is mounted.
    fs::create_directories(scratch / "upper");
    fs::create_directories(scratch / "work");
    const std::string options = "lowerdir=/etc,upperdir=" + (scratch / "upper").string() +
                                ",workdir=" + (scratch / "work").string();
    if (::mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0) return why = "overlay on /etc", false;
    // A link would point into the machine's /run; our file stands in its place.
    ::unlink("/etc/resolv.conf");
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // anything reads it.
    std::ofstream("/etc/resolv.conf") << originalResolver;
    return true;
}

// Builds the request the helper gets for a full-DNS tunnel. Server, domain and gateway come from
// the lab's values, so the checks later compare against what the lab really pushes.
IPCDictionary registration(const std::string& interface, const e2e::Lab& lab)
{
    return IPCDictionary{{"interface", interface},
                         {"dnsServers", PropertyList::Array{lab.value("PUSHED_DNS")}},
                         {"winsServers", PropertyList::Array{}},
                         {"domain", lab.value("PUSHED_DOMAIN")},
                         {"searchDomains", PropertyList::Array{lab.value("PUSHED_DOMAIN")}},
                         {"fullDNS", true},
                         {"proxies", IPCDictionary{}},
                         {"ipv4Gateway", lab.value("SERVER_TUNNEL_ADDRESS")},
                         {"ipv6Gateway", ""},
                         {"allowIPv4DefaultRouteOverride", false},
                         {"allowIPv6DefaultRouteOverride", false},
                         {"vpnServer", lab.value("SERVER_ADDRESS")},
                         {"isRepair", false},
                         {"dnsLogLevel", "info"}};
}

// Runs the whole connection and collects failures as text rather than asserting, since it executes
// in the forked child. Only a missing launch or task returns early; later failures skip the steps
// that depend on them but still reach the termination at the end.
void scenario(const e2e::Lab& lab, const fs::path& work, std::vector<std::string>& failures)
{
    Outputs outputs;
    // Returns its condition so that a stage can guard the next one. The task output is appended
    // only on failure and only when asked for.
    auto check = [&](bool ok, const std::string& what, bool withOutput = false) {
        if (!ok) failures.push_back(what + (withOutput ? "\n--- task output:\n" + outputs.text() : ""));
        return ok;
    };
    corvantis::ToolPaths::set("/sbin/route", fs::path(TAMBERLYN_ROUTE_SHIM));
    corvantis::ToolPaths::set("/sbin/ifconfig", fs::path(TAMBERLYN_IFCONFIG_SHIM));
    // The client's way out is the veth towards the server: the system's primary service.
    check(netns::run({"ip", "route", "add", "default", "via", lab.value("SERVER_ADDRESS")}) == 0, "no default route");

    // Starts from the standard services and replaces those tied to an installed helper. No account
    // is created on the machine: creation merely answers true.
    OpenVPNStartServices services = OpenVPNStartServices::standard();
    services.installedToolsValid = [] { return true; };
    services.daemonUserExists = [] { return false; };
    services.daemonGroupExists = [] { return false; };
    services.createDaemonUserAndGroup = [] { return true; };
    services.daemonAccount = [] { return DaemonAccount{0, 0}; };
    services.makeTemporaryDirectory = [work]() -> std::optional<fs::path> {
        // mkdtemp overwrites the X's in place, so it needs a writable string of its own.
        std::string pattern = (work / "connectionXXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
        return fs::path(pattern);
    };
    services.toolsFolder = [] { return fs::path(TAMBERLYN_OPENVPN_PROGRAM).parent_path(); };
    const std::map<std::string, std::string> fileData{{"ca", base64OfFile(lab.folder() / "ca.crt")},
                                                      {"cert", base64OfFile(lab.folder() / "client.crt")},
                                                      {"key", base64OfFile(lab.folder() / "client.key")}};
    auto start = OpenVPNStart(services).handleStartOpenVPN(netns::readFile(lab.folder() / "client.conf"), fileData, "1.0");
    if (!check(start.launch.has_value(), "the start prepared no launch")) return;
    OpenVPNLaunch& launch = *start.launch;
    // Copied now because the directory is removed at the very end, long after the launch has been
    // handed over.
    const fs::path directory = launch.configurationDirectory;
    auto task = OpenVPNTask::create(launch.programURL, launch.arguments, launch.configurationDirectory,
                                    launch.managementURL, launch.environment);
    if (!check(task != nullptr, "no task")) return;
    launch.handOver();
    std::mutex mutex;
    std::condition_variable ended;
    bool terminated = false;
    // Both handlers are set before the launch, so early output or an early exit is not missed.
    // They refer to locals of this function, so the termination has to arrive before it returns.
    task->setOutputHandler([&](const std::string& text) { outputs.add(text); });
    task->setTerminationHandler([&] {
        std::lock_guard lock(mutex);
        terminated = true;
        ended.notify_all();
    });
    task->process()->launch();
    task->startManagementThread();

    if (check(outputs.waitFor("Connected to management interface.", 15s), "never connected", true)) {
        // Log, state and echo notifications are switched on before the hold is released; OpenVPN
        // then starts connecting with its state changes already being reported.
        for (const char* line : {"version 3\n", "pid\n", "log on\n", "state on\n", "echo on\n", "hold release\n"})
            task->sendApplicationString(line);
        // OpenVPN pauses at this query until it is answered, so without the reply the connection
        // would not proceed.
        if (check(outputs.waitFor("m:>REMOTE:", 15s), "no remote to accept", true))
            task->sendApplicationString("remote ACCEPT\n");
        if (check(outputs.waitFor(",CONNECTED,SUCCESS", 30s), "never connected to the server", true)) {
            std::string device = netns::capture({"ip", "-o", "link", "show", "type", "tun"});
            // "5: utun0: <...": the name between the first ": " and the next ":".
            auto from = device.find(": ");
            // For "5: utun0: <" the first ": " is at 1, the next colon searched from 3 is at 8,
            // and the name is the 5 characters from 3: "utun0". Empty output gives npos, which the
            // next line turns into an empty name.
            auto to = device.find(':', from + 2);
            std::string interface = from == std::string::npos ? "" : device.substr(from + 2, to - from - 2);
            check(!interface.empty(), "no tunnel device");

            // The helper runs inside this process without an IPC server or sleep observer;
            // commands go straight to processCommand.
            HelperServiceEnvironment environment;
            environment.makeServer = [](std::shared_ptr<corvantis::TamberlynIPCDelegate>) { return nullptr; };
            environment.observeSleep = [](std::function<void()>) { return std::shared_ptr<void>(); };
            environment.dynamicStore = systemDynamicStoreFactory();
            environment.captureCrashes = false;
            auto settings = ResolverApplier::systemSettings();
            settings.enabled = true;
            settings.useResolved = false;
            environment.resolverApplier = std::make_shared<ResolverApplier>(settings);
            // The engine on its own: the helper's engine mode insists on the installed helper.
            DNSProxyTaskSettings proxy;
            proxy.engineExecutable = TAMBERLYN_DNS_ENGINE;
            // The proxy and the helper get the same store factory, so the engine sees what the
            // registration publishes.
            proxy.dynamicStore = environment.dynamicStore;
            environment.dnsProxyTask = DNSProxyTask::create(proxy);
            auto helper = TamberlynHelper::create(environment);

            auto reply = helper->processCommand("registerInterface", registration(interface, lab), nullptr);
            check(reply && reply->at("status") == PropertyList("OK"), "registration failed: " +
                  (reply ? PropertyList(*reply).debugDescription() : std::string("no reply")));
            const std::string resolver = netns::readFile("/etc/resolv.conf");
            // The trailing newline makes the address match in full, not as a prefix of a longer
            // one. The original server must be gone too, or lookups could bypass the proxy.
            check(resolver.find(std::string("nameserver ") + corvantis::helperDNSAddress + "\n") != std::string::npos &&
                      resolver.find("192.0.2.53") == std::string::npos,
                  "the resolver does not name the DNS proxy:\n" + resolver);
            auto store = platform::DynamicStore::create("check");
            auto global = store->copyValue("State:/Network/Global/IPv4");
            const PropertyList* primary = global ? global->find("PrimaryService") : nullptr;
            check(primary && *primary == PropertyList(TamberlynHelper::fullServiceId),
                  "the full-DNS service is not primary");
            // The store publishes the proxy for the full-DNS service, and a name resolved
            // through the file reaches the pushed server through the tunnel.
            auto dns = store->copyValue(std::string("State:/Network/Service/") + TamberlynHelper::fullServiceId + "/DNS");
            const PropertyList* port = dns ? dns->find("ServerPort") : nullptr;
            const PropertyList* addresses = dns ? dns->find("ServerAddresses") : nullptr;
            // The array is compared whole, so an additional address fails as well as a missing
            // one.
            check(port && port->asInt64() == corvantis::helperDNSPort && addresses &&
                      *addresses == PropertyList(PropertyList::Array{PropertyList(corvantis::helperDNSAddress)}),
                  "the full-DNS service does not name the proxy: " + (dns ? dns->debugDescription() : ""));
            const std::string answer = netns::capture({"getent", "hosts", lab.value("PUSHED_NAME")});
            check(answer.starts_with(lab.value("PUSHED_ROUTE_HOST") + " "),
                  "the pushed name did not resolve through the file: " + answer + "\n" + resolver);

            // The reply is not examined; the restored file and the absent store keys are the
            // evidence.
            helper->processCommand("unregisterInterface", IPCDictionary{{"interface", interface}}, nullptr);
            check(netns::readFile("/etc/resolv.conf") == originalResolver,
                  "the resolver was not restored:\n" + netns::readFile("/etc/resolv.conf"));
            check(store->copyKeyList("(State|Setup):/Network/Service/com\\.corvantis\\..*").empty(),
                  "service keys left behind");
        }
        task->sendApplicationString("signal SIGTERM\n");
    }
    // Reached on every path past the launch, including when the management interface never
    // connected and no signal could be sent through it.
    task->terminateProcess(std::nullopt);
    {
        std::unique_lock lock(mutex);
        // The flag is tested first, so a task that ended before this wait passes immediately.
        check(ended.wait_for(lock, 20s, [&] { return terminated; }), "the task never ended", true);
    }
    // With an error code remove_all does not throw, so a failed cleanup leaves the test's result
    // alone.
    std::error_code ignored;
    fs::remove_all(directory, ignored);
}

} // namespace

TEST(InterfaceRegistrationE2E, FullDNSResolvesThroughTheProxyToThePushedServer)
{
    if (!netns::isRoot()) GTEST_SKIP() << "needs root";
    e2e::Lab lab("udp", "ifreg");
    ASSERT_TRUE(lab.ready()) << lab.log();
    const fs::path work = lab.folder() / "work";
    fs::create_directories(work / "run");
    // Lies beside the scratch directory, not in it: the tmpfs mounted there exists only in the
    // child's namespace, and the parent could not read a report from it.
    const fs::path report = work / "report.txt";

    // The limit leaves room for the scenario's own waits, which add up to at most 15 + 15 + 30 +
    // 20 = 80 seconds, so a stalled stage can still report itself.
    const auto run = netns::runForkedIn("/run/netns/" + lab.clientNetns(), report, 100s, [&](auto& failures) {
        std::string why;
        ::setenv("TAMBERLYN_RUN_DIR", (work / "run").c_str(), 1);
        ::setenv("TAMBERLYN_SYSTEM_DIR", (work / "system").c_str(), 1);
        if (!privateEtc(work / "scratch", why))
            failures.push_back("no private /etc: " + why + ": " + strerror(errno));
        else
            scenario(lab, work, failures);
    });
    EXPECT_TRUE(run.passed) << run.report << "\n--- lab:\n" << lab.log();
}
