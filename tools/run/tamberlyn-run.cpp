// The main job (`sudo tools/run.sh`): the build's application connects to the lab's OpenVPN
// server through the real helper, driven through its status menu, shows the connection and
// its details window, disconnects and quits; then everything it made is gone again.
//
//   tamberlyn-run [--proto udp|tcp] [--out DIR] [--hold SECONDS | --hold-idle SECONDS] [--live]
//
// Pictures of the status menu and the details window go to DIR (./tamberlyn-run), owned by the
// user who ran sudo. With a display (DISPLAY or WAYLAND_DISPLAY, or --live) the application
// runs on the live GTK host there, driven with xdotool; when the lab's namespace cannot reach
// that display it says why and runs headless. Ctrl-C stops the run; what was made is removed
// all the same.
#include "tools/run/ApplicationRun.hpp"
#include "tools/run/OutputFolder.hpp"

#include <algorithm>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <iostream>
#include <thread>
#include <tuple>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tamberlynrun::ApplicationRun;
using tamberlynrun::ConnectionReading;

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void requestStop(int)
{
    stopRequested = 1;
}

bool interrupted()
{
    return stopRequested != 0;
}

void say(const std::string& line)
{
    std::cout << line << std::endl;
}

// Waits `seconds`, less when the run is stopped.
void pause(int seconds)
{
    for (int i = 0; i < seconds * 10 && !interrupted(); ++i) std::this_thread::sleep_for(100ms);
}

void printConnection(const ConnectionReading& reading)
{
    say("  state:      " + reading.value("state") +
        (reading.value("reason").empty() ? "" : " (" + reading.value("reason") + ")"));
    say("  interface:  " + reading.value("interface"));
    say("  IPv4:       " + reading.value("ipv4"));
    if (!reading.value("ipv6").empty()) say("  IPv6:       " + reading.value("ipv6"));
    say("  DNS:        " + reading.value("dns") + "   domains: " + reading.value("domains"));
    say("  traffic:    " + reading.value("in") + " bytes in, " + reading.value("out") + " bytes out");
}

struct Options {
    std::string proto = "udp";
    fs::path out = "tamberlyn-run";
    int hold = 0;
    // The hold once connected, before any window opens: the application idle in its status item.
    bool holdIdle = false;
    bool live = false;
};

// The steps through the status menu; false when one failed.
bool drive(ApplicationRun& run, const Options& options, int outFolder, const fs::path& outPath,
           const std::optional<tamberlynrun::User>& user, bool liveHost)
{
    const std::string name = ApplicationRun::connectionName;
    auto failed = [](const std::string& what) {
        std::cerr << "tamberlyn-run: " << what << std::endl;
        return false;
    };
    say("Starting the lab, the helper in " + std::string("the lab's client namespace") + " and the application ...");
    if (!run.start()) return failed(run.error());
    say("The application imported " + std::string(name) + ".conf; its status menu:");
    for (const auto& row : run.control("rows").value_or(std::vector<std::string>{})) say("  | " + row);

    say("Clicking \"" + name + "\" in the status menu ...");
    if (!run.click(name)) return failed("no row to click");
    auto reading = run.waitForState(name, "Connected", 45s);
    if (!reading || reading->value("state") != "Connected")
        return failed("the connection did not connect (state " + (reading ? reading->value("state") : "unknown") + ")");
    say("Connected.");

    const auto& lab = run.lab();
    std::string ping;
    const int pinged = lab.runInClient({"ping", "-c", "3", "-i", "0.2", "-W", "2", lab.value("PUSHED_ROUTE_HOST")}, 15s, &ping);
    for (std::size_t at = 0; at < ping.size();) {
        const auto end = std::min(ping.find('\n', at), ping.size());
        const std::string line = ping.substr(at, end - at);
        if (line.find("packets transmitted") != std::string::npos || line.starts_with("rtt"))
            say("  ping " + lab.value("PUSHED_ROUTE_HOST") + ": " + line);
        at = end + 1;
    }
    if (pinged != 0) return failed("no answer through the tunnel from " + lab.value("PUSHED_ROUTE_HOST"));

    // Through the namespace's resolver file, which the helper pointed at its DNS engine.
    std::string answer;
    for (int i = 0; i < 25 && answer != lab.value("PUSHED_ROUTE_HOST") && !interrupted(); ++i) {
        answer = run.resolve(lab.value("PUSHED_NAME"));
        if (answer != lab.value("PUSHED_ROUTE_HOST")) std::this_thread::sleep_for(200ms);
    }
    say("  DNS (" + run.resolverFile().string() + "): " + lab.value("PUSHED_NAME") + " is " +
        (answer.empty() ? "not answered" : answer));
    if (answer != lab.value("PUSHED_ROUTE_HOST")) return failed("the resolver did not answer the pushed name");

    // The traffic counters are read once a second.
    for (int i = 0; i < 30 && !interrupted(); ++i) {
        reading = run.connection(name);
        if (reading && reading->value("in") != "0" && !reading->value("in").empty()) break;
        std::this_thread::sleep_for(200ms);
    }
    if (!reading) return failed("the connection cannot be read");
    say("The connection:");
    printConnection(*reading);
    say("  log:");
    for (const auto& line : reading->log) say("    " + line);

    if (options.hold > 0 && options.holdIdle) {
        say("Holding for " + std::to_string(options.hold) + " seconds, the menu closed and no window open ...");
        pause(options.hold);
    }

    std::vector<std::pair<fs::path, std::string>> pictures;
    if (auto menu = run.picture("", "status-menu.png")) pictures.emplace_back(*menu, "status-menu.png");
    say("Opening the details window from the status menu ...");
    if (!run.click("Details…"))
        return failed("no \"Details…\" row to click");
    auto windows = run.waitForReply("windows", [](const auto& titles) { return !titles.empty(); }, 5s);
    if (!windows || windows->empty()) return failed("no details window opened");
    auto details = run.picture(windows->front(), "details-window.png");
    if (!details) return failed("the details window could not be drawn");
    pictures.emplace_back(*details, "details-window.png");
    say("Opening the settings window from the status menu ...");
    if (!run.click("Settings…")) return failed("no \"Settings…\" row to click");
    auto settings = run.waitForReply("windows", [](const auto& titles) {
        return std::find(titles.begin(), titles.end(), "Settings") != titles.end();
    }, 5s);
    if (!settings) return failed("no settings window opened");
    auto connections = run.picture("Settings", "settings-connections.png");
    if (!connections) return failed("the settings window could not be drawn");
    pictures.emplace_back(*connections, "settings-connections.png");
    // The delete and sort questions of the list's context menu, each pictured and cancelled; the
    // live host takes no scripted clicks.
    using Question = std::tuple<const char*, const char*, const char*>;
    std::vector<Question> questions;
    if (!liveHost)
        questions = {{"Delete", "Delete", "settings-delete-sheet.png"}, {"Sort All...", "Sort All Items", "settings-sort-sheet.png"}};
    for (const auto& [choice, sheet, file] : questions) {
        // The first row's name cell: the list starts 48 points up and 20 in, rows are 30 high.
        if (!run.nextMenuChoice("Connections", choice) || !run.mouse("Settings", "right", 60, 343))
            return failed(std::string("no context menu on the connection's row"));
        auto shown = run.waitForReply("windows", [&](const auto& titles) {
            return std::find(titles.begin(), titles.end(), sheet) != titles.end();
        }, 5s);
        auto drawn = shown ? run.picture(sheet, file) : std::nullopt;
        if (!drawn) return failed(std::string("the \"") + sheet + "\" sheet could not be drawn");
        pictures.emplace_back(*drawn, file);
        if (run.control(std::string("press ") + sheet + "\tCancel") != std::optional(std::vector<std::string>{"OK"}))
            return failed(std::string("the \"") + sheet + "\" sheet took no Cancel");
    }
    for (const auto& [from, file] : pictures) {
        const auto owner = user ? std::optional(std::pair(user->uid, user->gid)) : std::nullopt;
        if (!tamberlynrun::copyOut(from, outFolder, file, owner)) return failed("cannot write " + (outPath / file).string());
        say("  wrote " + (outPath / file).string());
    }
    if (options.hold > 0 && !options.holdIdle) {
        say("Holding for " + std::to_string(options.hold) + " seconds ...");
        pause(options.hold);
    }

    say("Disconnecting through the status menu ...");
    if (!run.click(name)) return failed("no row to click");
    reading = run.waitForState(name, "Disconnected", 30s);
    if (!reading || reading->value("state") != "Disconnected") return failed("the connection did not disconnect");
    std::string changes;
    for (const auto& line : reading->log)
        if (auto at = line.find("State changed to "); at != std::string::npos)
            changes += (changes.empty() ? "" : " -> ") + line.substr(at + 17);
    say("  " + changes);

    say("Quitting the application ...");
    if (!run.click("Quit Tamberlyn"))
        return failed("no \"Quit Tamberlyn\" row to click");
    if (run.waitForApplication(20s) != std::optional(0)) return failed("the application did not quit cleanly");
    if (!run.endHelper()) return failed("the helper did not end on SIGTERM");
    return !interrupted();
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--live") {
            options.live = true;
        } else if ((word == "--proto" || word == "--out" || word == "--hold" || word == "--hold-idle") && i + 1 < argc) {
            const std::string value = argv[++i];
            if (word == "--proto") options.proto = value;
            if (word == "--out") options.out = value;
            if (word == "--hold" || word == "--hold-idle") options.hold = std::atoi(value.c_str());
            options.holdIdle = options.holdIdle || word == "--hold-idle";
        } else {
            std::cerr << "usage: tamberlyn-run [--proto udp|tcp] [--out DIR] [--hold SECONDS | --hold-idle SECONDS] [--live]"
                      << std::endl;
            return 2;
        }
    }
    if (::geteuid() != 0) {
        std::cerr << "tamberlyn-run needs root (network namespaces and a TUN device): run it with sudo." << std::endl;
        return 1;
    }
    struct sigaction action {};
    action.sa_handler = requestStop;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    const auto user = tamberlynrun::invokingUser();
    // The display is looked at before the private /tmp hides the real one.
    std::optional<tamberlynrun::LiveDisplay> live;
    if (options.live || std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY")) {
        std::map<std::string, std::string> environment;
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "HOME"})
            if (const char* value = std::getenv(name)) environment[name] = value;
        std::string why;
        live = tamberlynrun::findLiveDisplay(environment, user, why);
        if (live) {
            say("On the live GTK3 host, display " + live->display + ".");
            for (const auto& note : live->notes) say("  Note: " + note + ".");
        } else {
            say("The live host is not used: " + why + ". Running on the headless host.");
        }
    }
    // The output folder is opened before the private /tmp hides anything under the real one.
    std::error_code error;
    const int outFolder = tamberlynrun::openOutputFolder(options.out);
    const fs::path outPath = fs::absolute(options.out, error);
    if (outFolder < 0) {
        std::cerr << "tamberlyn-run: cannot open " << options.out << ": " << std::strerror(errno) << std::endl;
        return 1;
    }
    if (user && ::fchown(outFolder, user->uid, user->gid) != 0) {
        std::cerr << "tamberlyn-run: cannot give " << outPath << " to " << user->name << std::endl;
        return 1;
    }

    bool succeeded = false;
    std::vector<std::string> leftovers;
    const std::string accounts = tamberlynrun::accountFiles();
    {
        // The X server's sockets stay in sight in the private /tmp.
        helperroot::PrivateEtc etc(live ? std::vector<fs::path>{live->socketFolder} : std::vector<fs::path>{});
        if (!etc.error().empty()) {
            std::cerr << "tamberlyn-run: " << etc.error() << std::endl;
            return 1;
        }
        ApplicationRun run({.proto = options.proto, .user = user, .interrupted = interrupted, .live = live});
        succeeded = drive(run, options, outFolder, outPath, user, live.has_value());
        say("Ending the helper, taking the lab down and removing the test root ...");
        run.finish();
        leftovers = run.leftovers();
    }
    ::close(outFolder);
    if (tamberlynrun::accountFiles() != accounts) leftovers.push_back("a change to the account files in /etc");
    for (const auto& leftover : leftovers) std::cerr << "tamberlyn-run: left behind: " << leftover << std::endl;
    if (interrupted()) {
        if (leftovers.empty()) say("Stopped; everything it made is removed.");
        return 130;
    }
    if (!succeeded || !leftovers.empty()) return 1;
    say("Done: nothing it made is left.");
    return 0;
}
