// The OpenVPN task with the real adapter and Debian's openvpn against the lab server: the start
// prepares the launch, the task answers the adapter's tunnel, address and route requests, the
// application's handshake lines bring the tunnel up, traffic crosses it, and the task ends once.
//
// The scenario runs in a forked child that has entered the lab's client namespace before any
// thread exists, so that every thread of the task, and the tunnel device, live there.

#include "CorvantisCore/Core/ToolPaths.hpp"
#include "com_corvantis_TamberlynHelper/Helper/OpenVPNStart.hpp"
#include "com_corvantis_TamberlynHelper/Helper/OpenVPNTask.hpp"
#include "platform/foundation/Base64.hpp"
#include "tests/e2e/E2ELab.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

using namespace std::chrono_literals;
using namespace tamberlyn::helper;
namespace fs = std::filesystem;

namespace {

// Gives the file's bytes as the base64 text that the start takes for its file data. The text stays
// in a named local because the span only points into it.
std::string base64OfFile(const fs::path& path)
{
    const std::string text = netns::readFile(path);
    return platform::base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Gathers what the output handler delivers while the scenario waits for certain pieces. The mutex
// guards all_, and nothing is ever cleared, so a piece that arrived before the wait began still
// counts.
class Outputs {
public:
    void add(const std::string& text)
    {
        std::lock_guard lock(mutex_);
        all_ += text;
        // Ends each delivery with a newline so that two of them cannot run together: "a" then "b"
        // is stored as "a\nb\n". An empty text adds a blank line.
        if (text.empty() || text.back() != '\n') all_ += '\n';
        changed_.notify_all();
    }
    bool waitFor(const std::string& piece, std::chrono::milliseconds limit)
    {
        std::unique_lock lock(mutex_);
        // The predicate is tested before sleeping and once more at the limit, so false means the
        // piece was absent for the whole wait.
        return changed_.wait_for(lock, limit, [&] { return all_.find(piece) != std::string::npos; });
    }
    std::string text()
    {
        std::lock_guard lock(mutex_);
        return all_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string all_;
};

// The child's scenario; each failed step adds a line to `failures`.
void scenario(const e2e::Lab& lab, const fs::path& work, std::vector<std::string>& failures)
{
    Outputs outputs;
    // The task's output so far, taken when a step has failed.
    auto check = [&](bool ok, const std::string& what, bool withOutput = false) {
        // A failure is recorded without stopping the scenario, so the shutdown steps still run.
        // Returning ok lets a caller skip the steps that depend on this one.
        if (!ok) failures.push_back(what + (withOutput ? "\n--- task output:\n" + outputs.text() : ""));
        return ok;
    };
    corvantis::ToolPaths::set("/sbin/route", fs::path(TAMBERLYN_ROUTE_SHIM));
    corvantis::ToolPaths::set("/sbin/ifconfig", fs::path(TAMBERLYN_IFCONFIG_SHIM));

    OpenVPNStartServices services = OpenVPNStartServices::standard();
    services.installedToolsValid = [] { return true; };
    // These answers walk the start through creating an account without touching the machine's user
    // database: none exists, creation reports success, and both ids come back as 0.
    services.daemonUserExists = [] { return false; };
    services.daemonGroupExists = [] { return false; };
    services.createDaemonUserAndGroup = [] { return true; };  // openvpn then stays root
    services.daemonAccount = [] { return DaemonAccount{0, 0}; };
    services.makeTemporaryDirectory = [work]() -> std::optional<fs::path> {
        std::string pattern = (work / "connectionXXXXXX").string();
        // mkdtemp replaces the six X characters in place, so pattern must be writable and holds
        // the real folder name afterwards.
        if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
        return fs::path(pattern);
    };
    services.toolsFolder = [] { return fs::path(TAMBERLYN_OPENVPN_PROGRAM).parent_path(); };

    const std::string configuration = netns::readFile(lab.folder() / "client.conf");
    const std::map<std::string, std::string> fileData{{"ca", base64OfFile(lab.folder() / "ca.crt")},
                                                      {"cert", base64OfFile(lab.folder() / "client.crt")},
                                                      {"key", base64OfFile(lab.folder() / "client.key")}};
    auto start = OpenVPNStart(services).handleStartOpenVPN(configuration, fileData, "1.0");
    if (!check(start.launch.has_value(), "the start prepared no launch")) return;
    OpenVPNLaunch& launch = *start.launch;
    const fs::path directory = launch.configurationDirectory;

    auto task = OpenVPNTask::create(launch.programURL, launch.arguments, launch.configurationDirectory,
                                    launch.managementURL, launch.environment);
    if (!check(task != nullptr, "no task")) return;
    launch.handOver();
    std::mutex mutex;
    std::condition_variable ended;
    // A count under the mutex rather than a flag, so that a second termination call can be
    // noticed.
    int terminations = 0;
    // Both handlers are in place before the launch, so early output or an early end is not missed.
    task->setOutputHandler([&](const std::string& text) { outputs.add(text); });
    task->setTerminationHandler([&] {
        std::lock_guard lock(mutex);
        ++terminations;
        ended.notify_all();
    });
    task->process()->launch();
    task->startManagementThread();

    if (check(outputs.waitFor("Connected to management interface.", 15s), "never connected", true)) {
        // The hold is released last, so that log, state and echo notifications are already on when
        // OpenVPN starts connecting.
        for (const char* line : {"version 3\n", "pid\n", "log on\n", "state on\n", "echo on\n", "hold release\n"})
            check(task->sendApplicationString(line), std::string("could not write ") + line);
        // The application accepts the server OpenVPN offers.
        if (check(outputs.waitFor("m:>REMOTE:", 15s), "no remote to accept", true))
            task->sendApplicationString("remote ACCEPT\n");
        if (check(outputs.waitFor(",CONNECTED,SUCCESS", 30s), "never connected to the server", true)) {
            check(outputs.text().find("m:>STATE:") != std::string::npos, "no state lines", true);
            check(outputs.text().find("Sent control-response 0") != std::string::npos, "no route or ifconfig ran", true);
            for (const char* key : {"SERVER_TUNNEL_ADDRESS", "PUSHED_ROUTE_HOST"}) {
                // Sends one echo request and waits up to two seconds; ping exits with 0 only if a
                // reply came. Each target has its own check, so the report names the one that
                // failed.
                check(netns::run({"ping", "-c", "1", "-W", "2", lab.value(key)}) == 0, std::string("no traffic to ") + key,
                      true);
            }
        }
        task->sendApplicationString("signal SIGTERM\n");
    }
    // Reached even when the management connection never came up, so a failed run also tears the
    // task down.
    task->terminateProcess(std::nullopt);
    {
        std::unique_lock lock(mutex);
        // The count is tested first, so an end that came before this wait is accepted at once.
        check(ended.wait_for(lock, 20s, [&] { return terminations > 0; }), "the task never ended", true);
    }
    // Leaves time for a wrong second termination call to arrive; without it the count could be
    // read as 1 too early.
    std::this_thread::sleep_for(300ms);
    {
        std::lock_guard lock(mutex);
        check(terminations == 1, "the task ended " + std::to_string(terminations) + " times");
    }
    check(!task->process()->isRunning(), "the adapter still runs");
    // ip lists one line per device and sees only the current network namespace, so empty output
    // means no tunnel device remains there.
    const std::string devices = netns::capture({"ip", "-o", "link", "show", "type", "tun"});
    check(devices.empty(), "devices left: " + devices);
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the scenario.
    fs::remove_all(directory, ignored);
}

} // namespace

class OpenVPNTaskE2E : public ::testing::TestWithParam<std::string> {};

TEST_P(OpenVPNTaskE2E, TunnelThroughTheTask)
{
    if (!netns::isRoot()) GTEST_SKIP() << "needs root";
    // The transport is part of the lab's name, giving "taskudp" and "tasktcp", so the two cases do
    // not share one.
    e2e::Lab lab(GetParam(), "task" + GetParam());
    ASSERT_TRUE(lab.ready()) << lab.log();
    const fs::path work = lab.folder() / "work";
    fs::create_directories(work);
    const fs::path report = work / "report.txt";

    // The lambda runs in the forked child on its copy of this memory. Assertions made there would
    // not reach this test runner, so failures travel as strings through the report file.
    const auto run = netns::runForkedIn("/run/netns/" + lab.clientNetns(), report, 75s,
                                        [&](auto& failures) { scenario(lab, work, failures); });
    EXPECT_TRUE(run.passed) << run.report << "\n--- lab:\n" << lab.log();
}

INSTANTIATE_TEST_SUITE_P(Transports, OpenVPNTaskE2E, ::testing::Values("udp", "tcp"));
