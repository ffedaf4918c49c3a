// Click → Connected, side by side, against the end-to-end lab (root). Run by hand, in a Release
// build:
//
//   build-rel/tools/run/connect-latency [--runs 5] [--proto udp]
//
// Every road is set up first; then each round connects once on each road, one after another:
//   openvpn, hold           Debian's openvpn with the lab's client configuration, --management-hold
//                           released at once: from its start to its CONNECTED state line
//   openvpn, hold + remote  the same with --management-query-remote, each >REMOTE: answered ACCEPT
//                           (the helper's management flags)
//   ... + empty line        and an empty line sent just after the second the query began in, as
//                           the OpenVPN program does (RemoteQueryNudge)
//   helper                  the helper in the lab's client namespace, asked by a stand-in for the
//                           application as the e2e tests ask it: from "startOpenVPN" to the
//                           CONNECTED state line the helper relays
//   application             the build's application on the headless host (the main job's run, tools/run): from
//                           the click on the connection's row to its state "Connected"
// It prints each road's median and the ratios of the helper and the application to the first two
// roads. openvpn's wait after a remote query ends on a wall-clock second, so round i of N starts
// each road i/N into a second: every road meets that second alike, and the mean is what a click at
// any moment costs. The roads take turns within a round, from a different one each round, so the
// machine's load over the run falls on all of them alike.
#include "tools/run/ApplicationRun.hpp"

#include "platform/foundation/Base64.hpp"
#include "platform/foundation/PropertyListJSON.hpp"
#include "tests/e2e/E2EHelperSupport.hpp"
#include "tests/e2e/E2ELab.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using platform::PropertyList;

namespace {

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Sleeps until `fraction` into the next wall-clock second.
void startAtPhase(double fraction)
{
    const auto now = std::chrono::system_clock::now();
    const auto next = std::chrono::floor<std::chrono::seconds>(now) + std::chrono::seconds(1) +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(fraction));
    std::this_thread::sleep_until(next);
}

double median(std::vector<double> values)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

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

// A line reader on openvpn's management socket.
class Management {
public:
    explicit Management(const fs::path& path, Clock::time_point deadline)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        while (Clock::now() < deadline) {
            fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return;
            ::close(fd_);
            fd_ = -1;
            std::this_thread::sleep_for(1ms);
        }
    }
    ~Management()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    void send(const std::string& text) { (void)!::write(fd_, text.data(), text.size()); }
    std::optional<std::string> line(Clock::time_point deadline)
    {
        for (;;) {
            if (auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
            char chunk[4096];
            const auto n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_ = -1;
    std::string buffer_;
};

bool connectedLine(const std::string& line) { return line.find(",CONNECTED,SUCCESS") != std::string::npos; }

// openvpn as the lab's client; milliseconds from its start to CONNECTED.
enum class Remote { none, query, queryNudged };

std::optional<double> plainOpenVPN(const e2e::Lab& lab, Remote remote, int run)
{
    const fs::path socket = lab.folder() / ("plain-" + std::to_string(run) + ".socket");
    std::vector<std::string> argv = {"/usr/sbin/ip", "netns", "exec", lab.clientNetns(), "/usr/sbin/openvpn", "--cd",
                                     lab.folder().string(), "--config", "client.conf", "--management", socket.string(),
                                     "unix", "--management-hold"};
    if (remote != Remote::none) argv.push_back("--management-query-remote");
    const auto start = Clock::now();
    helperroot::Child openvpn(argv, {});
    const auto deadline = start + 30s;
    std::optional<double> took;
    {
        Management management(socket, deadline);
        if (management.ok()) {
            management.send("state on\nhold release\n");
            std::optional<Clock::time_point> nudge;
            while (Clock::now() < deadline) {
                auto line = management.line(nudge ? std::min(*nudge, deadline) : deadline);
                if (!line) {
                    if (!nudge) break;
                    management.send("\n");
                    nudge.reset();
                    continue;
                }
                if (line->rfind(">REMOTE:", 0) == 0) {
                    management.send("remote ACCEPT\n");
                    if (remote == Remote::queryNudged) {
                        const auto wall = std::chrono::system_clock::now();
                        nudge = Clock::now() + (std::chrono::floor<std::chrono::seconds>(wall) + 1s + 10ms - wall);
                    }
                }
                if (connectedLine(*line)) {
                    took = milliseconds(Clock::now() - start);
                    break;
                }
            }
            management.send("signal SIGTERM\n");
        }
    }
    if (!openvpn.waitFor(10s)) ::kill(openvpn.pid(), SIGKILL);
    openvpn.waitFor(5s);
    fs::remove(socket);
    return took;
}

// The helper road: one helper, a signed stand-in for the application, one task per run.
class HelperRoad {
public:
    HelperRoad(const std::string& proto) : lab_(proto, "cl-helper") {}
    ~HelperRoad()
    {
        if (!helper_) return;
        ::kill(helper_->pid(), SIGTERM);
        if (!helper_->waitFor(10s)) ::kill(helper_->pid(), SIGKILL);
    }

    bool start(std::string& why)
    {
        if (!lab_.ready()) {
            why = "the lab did not come up: " + lab_.log();
            return false;
        }
        helperProgram_ = root_.installHelper(root_.helperPath());
        e2e::installHelperTools(root_);
        app_ = root_.signedCopy(TAMBERLYN_E2E_APP_CLIENT, root_.root() / "bin/Tamberlyn", "com.tamberlynvpn.Tamberlyn",
                                helperroot::team, {{"CFBundleVersion", PropertyList("1744")}});
        if (lab_.runInClient({"ip", "route", "add", "default", "via", lab_.value("SERVER_ADDRESS")}) != 0) {
            why = "no default route in the lab";
            return false;
        }
        // It stays up through the other roads' turns and the application's start.
        auto environment = root_.environment(3600);
        environment["TAMBERLYN_APPLY_SYSTEM_DNS"] = "0";
        helper_ = std::make_unique<helperroot::Child>(
            std::vector<std::string>{"/usr/sbin/ip", "netns", "exec", lab_.clientNetns(), helperProgram_.string()}, environment);
        if (!root_.waitForSocket()) {
            why = "the helper did not listen";
            return false;
        }
        request_ = PropertyList(PropertyList::Dictionary{
            {"configuration", PropertyList(netns::readFile(lab_.folder() / "client.conf"))},
            {"configDir", PropertyList(lab_.folder().string())},
            {"fileData", PropertyList(PropertyList::Dictionary{{"ca", PropertyList(base64OfFile(lab_.folder() / "ca.crt"))},
                                                               {"cert", PropertyList(base64OfFile(lab_.folder() / "client.crt"))},
                                                               {"key", PropertyList(base64OfFile(lab_.folder() / "client.key"))}})},
            {"version", PropertyList("2.6")},
            {"guiVersion", PropertyList("1.0")}});
        return true;
    }

    // From "startOpenVPN" to the CONNECTED state line; the task ended again after it.
    std::optional<double> once(std::string& why)
    {
        // A stand-in of its own each time, as each launch of the application is.
        helperroot::Child client({app_.string(), "com.corvantis.TamberlynHelper"}, root_.environment());
        e2e::ClientLines lines(client);
        std::size_t commands = 0;
        auto command = [&](const std::string& text) {
            client.write(text);
            return ++commands;
        };
        auto toTask = [&](const std::string& line) {
            command("sendManagementStringToTask " + json(PropertyList(PropertyList::Dictionary{{"data", PropertyList(line)}})));
        };
        const auto start = Clock::now();
        const auto reply = lines.replyTo(command("startOpenVPN " + json(request_)), 20s);
        if (!reply || reply->find("\"OK\"") == std::string::npos) {
            why = "not started: " + reply.value_or("no reply");
            return std::nullopt;
        }
        if (!lines.waitForOutput("Connected to management interface.", 20s)) {
            why = "no management interface";
            return std::nullopt;
        }
        for (const char* line : {"version 3\n", "pid\n", "log on\n", "state on\n", "echo on\n", "hold release\n"}) toTask(line);
        std::optional<double> took;
        while (auto line = lines.waitFor([](const std::string& l) { return l.starts_with("PUSH taskOutput "); }, 30s)) {
            if (line->find("m:>REMOTE:") != std::string::npos) toTask("remote ACCEPT\n");
            if (line->find("m:>STATE:") != std::string::npos && connectedLine(*line)) {
                took = milliseconds(Clock::now() - start);
                break;
            }
        }
        if (!took) why = "not connected";
        toTask("signal SIGTERM\n");
        command("terminateTask");
        if (!lines.waitFor([](const std::string& l) { return l.starts_with("PUSH taskTerminated"); }, 20s)) {
            why = "the task did not end";
            took.reset();
        }
        client.closeInput();
        client.waitFor(10s);
        return took;
    }

private:
    e2e::Lab lab_;
    helperroot::HelperRoot root_;
    fs::path helperProgram_;
    fs::path app_;
    std::unique_ptr<helperroot::Child> helper_;
    PropertyList request_;
};

// The application road: the click on the row, then the state read until it is "Connected".
class ApplicationRoad {
public:
    explicit ApplicationRoad(const std::string& proto) : run_(settingsFor(proto)) {}

    bool start(std::string& why)
    {
        if (run_.start()) return true;
        why = run_.error();
        return false;
    }

    std::optional<double> once(std::string& why)
    {
        const auto start = Clock::now();
        if (!run_.click(name_) || !waitFor("Connected", 45s)) {
            why = "the connection did not connect";
            return std::nullopt;
        }
        const double took = milliseconds(Clock::now() - start);
        if (!run_.click(name_) || !waitFor("Disconnected", 30s)) {
            why = "the connection did not disconnect";
            return std::nullopt;
        }
        return took;
    }

private:
    static tamberlynrun::Settings settingsFor(const std::string& proto)
    {
        tamberlynrun::Settings settings;
        settings.proto = proto;
        return settings;
    }

    bool waitFor(const std::string& state, std::chrono::milliseconds limit)
    {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            if (auto reading = run_.connection(name_); reading && reading->value("state") == state) return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

    tamberlynrun::ApplicationRun run_;
    const std::string name_ = tamberlynrun::ApplicationRun::connectionName;
};

void printRow(const char* road, const std::vector<double>& took, int runs)
{
    if (took.empty()) {
        std::printf("  %-24s no run completed\n", road);
        return;
    }
    double sum = 0;
    for (double t : took) sum += t;
    std::printf("  %-24s median %7.1f ms   mean %7.1f   min %7.1f   max %7.1f   (%zu of %d runs)\n", road,
                median(took), sum / static_cast<double>(took.size()), *std::min_element(took.begin(), took.end()),
                *std::max_element(took.begin(), took.end()), took.size(), runs);
}

} // namespace

int main(int argc, char** argv)
{
    int runs = 5;
    std::string proto = "udp";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--runs")) runs = std::max(1, std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--proto")) proto = argv[i + 1];
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "connect-latency needs root: the lab's network namespaces and the helper\n");
        return 1;
    }
    // The helper may add its daemon account; it goes into a private copy of /etc.
    e2e::PrivateEtc etc;
    std::printf("click -> Connected, %d rounds, %s, the roads interleaved\n", runs, proto.c_str());
    e2e::Lab lab(proto, "cl-plain");
    if (!lab.ready()) {
        std::fprintf(stderr, "the lab did not come up: %s\n", lab.log().c_str());
        return 1;
    }
    std::string why;
    HelperRoad helper(proto);
    if (!helper.start(why)) {
        std::fprintf(stderr, "helper: %s\n", why.c_str());
        return 1;
    }
    ApplicationRoad application(proto);
    if (!application.start(why)) {
        std::fprintf(stderr, "application: %s\n", why.c_str());
        return 1;
    }
    struct Road {
        const char* name;
        std::function<std::optional<double>(int run, std::string& why)> once;
        std::vector<double> took;
        std::string why;
    };
    std::vector<Road> roads = {
        {"openvpn, hold", [&](int run, std::string&) { return plainOpenVPN(lab, Remote::none, run); }, {}, {}},
        {"openvpn, hold + remote", [&](int run, std::string&) { return plainOpenVPN(lab, Remote::query, run); }, {}, {}},
        {"  ... + empty line", [&](int run, std::string&) { return plainOpenVPN(lab, Remote::queryNudged, run); }, {}, {}},
        {"helper", [&](int, std::string& why) { return helper.once(why); }, {}, {}},
        {"application", [&](int, std::string& why) { return application.once(why); }, {}, {}},
    };
    // Each round runs every road once, from a road further on each time, so that neither the
    // machine's load over time nor the order favours one road.
    for (int run = 0; run < runs; ++run) {
        const double phase = static_cast<double>(run) / runs;
        for (std::size_t k = 0; k < roads.size(); ++k) {
            Road& road = roads[(k + static_cast<std::size_t>(run)) % roads.size()];
            startAtPhase(phase);
            std::string failed;
            if (auto took = road.once(run, failed)) road.took.push_back(*took);
            else if (road.why.empty()) road.why = "round " + std::to_string(run + 1) + ": " + (failed.empty() ? "failed" : failed);
        }
    }
    for (const Road& road : roads) {
        printRow(road.name, road.took, runs);
        if (!road.why.empty()) std::printf("    %s\n", road.why.c_str());
    }
    bool complete = true;
    for (const Road& road : roads) complete = complete && !road.took.empty();
    if (complete) {
        for (const std::size_t base : {std::size_t{0}, std::size_t{1}})
            for (const std::size_t ours : {std::size_t{3}, std::size_t{4}})
                std::printf("  %-12s / %-24s %.2fx\n", roads[ours].name, roads[base].name,
                            median(roads[ours].took) / median(roads[base].took));
    }
    std::fflush(stdout);
    return complete ? 0 : 1;
}
