// Click → Connected, side by side, against the end-to-end lab (root). Run by hand:
//
//   build/tools/run/connect-latency [--runs 5] [--proto udp]
//
// Each road connects --runs times, one after another, and its median is printed:
//   openvpn, hold           Debian's openvpn with the lab's client configuration, --management-hold
//                           released at once: from its start to its CONNECTED state line
//   openvpn, hold + remote  the same with --management-query-remote, each >REMOTE: answered ACCEPT
//   ... + empty line        and an empty line sent just after the second the query began in, as
//                           the OpenVPN program does (RemoteQueryNudge)
//   helper                  the helper in the lab's client namespace, asked by a stand-in for the
//                           application as the e2e tests ask it: from "startOpenVPN" to the
//                           CONNECTED state line the helper relays
//   application             the build's application on the headless host (the main job's run, tools/run): from
//                           the click on the connection's row to its state "Connected"
// and the ratios of the helper and the application to the first road. openvpn's wait after a
// remote query ends on a wall-clock second, so run i of N starts i/N into a second: every road
// meets that second alike, and the mean is what a click at any moment costs.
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
std::vector<double> helperRoad(int runs, const std::string& proto, std::string& why)
{
    std::vector<double> took;
    e2e::Lab lab(proto, "cl-helper");
    if (!lab.ready()) return took;
    helperroot::HelperRoot root;
    const fs::path helperProgram = root.installHelper(root.helperPath());
    e2e::installHelperTools(root);
    const fs::path app = root.signedCopy(TAMBERLYN_E2E_APP_CLIENT, root.root() / "bin/Tamberlyn", "com.tamberlynvpn.Tamberlyn",
                                         helperroot::team, {{"CFBundleVersion", PropertyList("1744")}});
    if (lab.runInClient({"ip", "route", "add", "default", "via", lab.value("SERVER_ADDRESS")}) != 0) return took;
    auto environment = root.environment(30);
    environment["TAMBERLYN_APPLY_SYSTEM_DNS"] = "0";
    helperroot::Child helper({"/usr/sbin/ip", "netns", "exec", lab.clientNetns(), helperProgram.string()}, environment);
    if (!root.waitForSocket()) return took;
    const PropertyList request(PropertyList::Dictionary{
        {"configuration", PropertyList(netns::readFile(lab.folder() / "client.conf"))},
        {"configDir", PropertyList(lab.folder().string())},
        {"fileData", PropertyList(PropertyList::Dictionary{{"ca", PropertyList(base64OfFile(lab.folder() / "ca.crt"))},
                                                           {"cert", PropertyList(base64OfFile(lab.folder() / "client.crt"))},
                                                           {"key", PropertyList(base64OfFile(lab.folder() / "client.key"))}})},
        {"version", PropertyList("2.6")},
        {"guiVersion", PropertyList("1.0")}});
    for (int run = 0; run < runs; ++run) {
        // A stand-in of its own each time, as each launch of the application is.
        helperroot::Child client({app.string(), "com.corvantis.TamberlynHelper"}, root.environment());
        e2e::ClientLines lines(client);
        std::size_t commands = 0;
        auto command = [&](const std::string& text) {
            client.write(text);
            return ++commands;
        };
        auto toTask = [&](const std::string& line) {
            command("sendManagementStringToTask " + json(PropertyList(PropertyList::Dictionary{{"data", PropertyList(line)}})));
        };
        startAtPhase(static_cast<double>(run) / runs);
        const auto start = Clock::now();
        const auto reply = lines.replyTo(command("startOpenVPN " + json(request)), 20s);
        if (!reply || reply->find("\"OK\"") == std::string::npos) {
            why = "not started: " + reply.value_or("no reply");
            break;
        }
        if (!lines.waitForOutput("Connected to management interface.", 20s)) {
            why = "no management interface";
            break;
        }
        for (const char* line : {"version 3\n", "pid\n", "log on\n", "state on\n", "echo on\n", "hold release\n"}) toTask(line);
        bool connected = false;
        while (auto line = lines.waitFor([](const std::string& l) { return l.starts_with("PUSH taskOutput "); }, 30s)) {
            if (line->find("m:>REMOTE:") != std::string::npos) toTask("remote ACCEPT\n");
            if (line->find("m:>STATE:") != std::string::npos && connectedLine(*line)) {
                connected = true;
                break;
            }
        }
        if (!connected) {
            why = "not connected";
            break;
        }
        took.push_back(milliseconds(Clock::now() - start));
        toTask("signal SIGTERM\n");
        command("terminateTask");
        if (!lines.waitFor([](const std::string& l) { return l.starts_with("PUSH taskTerminated"); }, 20s)) {
            why = "the task did not end";
            break;
        }
        client.closeInput();
        client.waitFor(10s);
    }
    ::kill(helper.pid(), SIGTERM);
    if (!helper.waitFor(10s)) ::kill(helper.pid(), SIGKILL);
    return took;
}

// The application road: the click on the row, then the state read until it is "Connected".
std::vector<double> applicationRoad(int runs, const std::string& proto, std::string& why)
{
    std::vector<double> took;
    tamberlynrun::Settings settings;
    settings.proto = proto;
    tamberlynrun::ApplicationRun run(settings);
    if (!run.start()) {
        why = run.error();
        return took;
    }
    const std::string name = tamberlynrun::ApplicationRun::connectionName;
    auto waitFor = [&](const std::string& state, std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            if (auto reading = run.connection(name); reading && reading->value("state") == state) return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    };
    for (int i = 0; i < runs; ++i) {
        startAtPhase(static_cast<double>(i) / runs);
        const auto start = Clock::now();
        if (!run.click(name) || !waitFor("Connected", 45s)) {
            why = "the connection did not connect";
            break;
        }
        took.push_back(milliseconds(Clock::now() - start));
        if (!run.click(name) || !waitFor("Disconnected", 30s)) {
            why = "the connection did not disconnect";
            break;
        }
    }
    run.finish();
    return took;
}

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
    std::printf("click -> Connected, %d runs a road, %s, median\n", runs, proto.c_str());
    std::vector<double> hold, holdRemote, holdRemoteNudged;
    {
        e2e::Lab lab(proto, "cl-plain");
        if (!lab.ready()) {
            std::fprintf(stderr, "the lab did not come up: %s\n", lab.log().c_str());
            return 1;
        }
        for (int run = 0; run < runs; ++run) {
            const double phase = static_cast<double>(run) / runs;
            startAtPhase(phase);
            if (auto took = plainOpenVPN(lab, Remote::none, run)) hold.push_back(*took);
            startAtPhase(phase);
            if (auto took = plainOpenVPN(lab, Remote::query, run)) holdRemote.push_back(*took);
            startAtPhase(phase);
            if (auto took = plainOpenVPN(lab, Remote::queryNudged, run)) holdRemoteNudged.push_back(*took);
        }
    }
    printRow("openvpn, hold", hold, runs);
    printRow("openvpn, hold + remote", holdRemote, runs);
    printRow("  ... + empty line", holdRemoteNudged, runs);
    std::string why;
    const auto helper = helperRoad(runs, proto, why);
    printRow("helper", helper, runs);
    if (!why.empty()) std::printf("  helper: %s\n", why.c_str());
    why.clear();
    const auto application = applicationRoad(runs, proto, why);
    printRow("application", application, runs);
    if (!why.empty()) std::printf("  application: %s\n", why.c_str());
    if (!hold.empty()) {
        const double base = median(hold);
        if (!helper.empty()) std::printf("  helper / openvpn, hold        %.2fx\n", median(helper) / base);
        if (!application.empty()) std::printf("  application / openvpn, hold   %.2fx\n", median(application) / base);
    }
    std::fflush(stdout);
    return hold.empty() || helper.empty() || application.empty() ? 1 : 0;
}
