// Tunnelled web requests through the real helper: a signed client standing in for the
// application brings a lab connection up and sends "sendWebRequestToTask"; the helper asks the
// OpenVPN program for its socket filter and runs itself as the web-request child, whose GET
// goes through the tunnel to the lab's web servers for the build's maker domain (names
// answered by the lab's 1.1.1.1 and 1.0.0.1, so nothing leaves the lab). The helper runs in a
// mount namespace of its own where the lab's test CA is the system bundle and the test root's
// tools folder is the installed one, since the child's environment can name no other.

#include "com_corvantis_TamberlynHelper/Helper/WebRequest.hpp"
#include "platform/foundation/PropertyListJSON.hpp"
#include "tests/e2e/E2EAppSession.hpp"
#include "tests/e2e/E2EHelperSupport.hpp"
#include "tests/e2e/E2ELab.hpp"
#include "tests/support/HelperRootSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using e2e::json;
using platform::PropertyList;

namespace {

// Where the installed helper lives when no path is moved: the child checks it runs from there.
const fs::path installedTools = "/usr/local/libexec/tamberlyn";

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// A folder of the test's, removed on every path out.
struct Scratch {
    Scratch()
    {
        char pattern[] = "/tmp/tmb-webreq-XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~Scratch()
    {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path path;
};

// The helper in the lab's client namespace, in a mount namespace where `ca` is the system's
// CA bundle and the root's tools folder is the installed one.
std::unique_ptr<helperroot::Child> startHelper(const e2e::Lab& lab, const helperroot::HelperRoot& root, const fs::path& ca)
{
    auto environment = root.environment(3);
    environment["TAMBERLYN_APPLY_SYSTEM_DNS"] = "0";
    environment["TAMBERLYN_PREFIX"] = installedTools.string();
    const std::string script = "set -e\n"
                               "mount --bind \"$1\" /etc/ssl/certs/ca-certificates.crt\n"
                               "[ -d " + installedTools.string() + " ] || mount -t tmpfs -o mode=0755 tamberlyn-test /usr/local\n"
                               "mkdir -p " + installedTools.string() + "\n"
                               "mount --bind \"$2\" " + installedTools.string() + "\n"
                               "exec " + (installedTools / "com.corvantis.TamberlynHelper").string() + "\n";
    return std::make_unique<helperroot::Child>(
        std::vector<std::string>{"/usr/sbin/ip", "netns", "exec", lab.clientNetns(), "/usr/bin/unshare", "-m",
                                 "--propagation", "private", "/bin/sh", "-c", script, "sh", ca.string(),
                                 (root.root() / "tools").string()},
        environment);
}

class WebRequestE2E : public testing::TestWithParam<std::string> {};

TEST_P(WebRequestE2E, FetchesBelowTheMakerDomainThroughTheTunnel)
{
    if (!netns::isRoot()) GTEST_SKIP() << "needs root";
    const std::string topology = GetParam();
    const std::string domain = tamberlyn::helper::makerDomain();
    e2e::PrivateEtc etc;
    ASSERT_TRUE(etc.error().empty()) << etc.error();
    Scratch scratch;
    const fs::path extra = scratch.path / "server-extra.conf";
    std::ofstream(extra) << "topology " << topology << "\n";
    e2e::Lab lab("udp", "web-" + topology, {.serverExtra = extra, .webDomain = domain});
    ASSERT_TRUE(lab.ready()) << lab.log();

    helperroot::HelperRoot root;
    const auto tools = e2e::installHelperAndApp(root);
    ASSERT_EQ(lab.runInClient({"ip", "route", "add", "default", "via", lab.value("SERVER_ADDRESS")}), 0);
    auto helper = startHelper(lab, root, lab.value("WEB_CA"));
    ASSERT_TRUE(root.waitForSocket()) << [&] {
        std::string said;
        while (auto line = helper->readLine(100ms)) said += *line + "\n";
        return said;
    }();

    e2e::AppSession app(root, tools.app);
    auto& lines = app.lines;
    auto command = [&](const std::string& text) { return app.command(text); };
    auto sendToTask = [&](const std::string& line) { app.sendToTask(line); };
    const auto notConnected = app.connect(lab);
    ASSERT_FALSE(notConnected) << *notConnected;

    // What the socket filter leaves in the client namespace: nft tables and packet sockets.
    auto filterTraces = [&] {
        std::string tables, packets;
        lab.runInClient({"nft", "list", "tables"}, 5s, &tables);
        lab.runInClient({"cat", "/proc/net/packet"}, 5s, &packets);
        return tables + "--\n" + packets;
    };
    const std::string traces = filterTraces();
    std::size_t givenBack = 0;
    auto pushFor = [](const std::string& uid) {
        return [uid](const std::string& l) {
            return l.starts_with("PUSH webResponse ") && l.find("\"uid\":\"" + uid + "\"") != std::string::npos;
        };
    };
    auto request = [&](const std::string& url, const std::string& uid) {
        const auto reply = lines.replyTo(
            command("sendWebRequestToTask " +
                    json(PropertyList(PropertyList::Dictionary{{"url", PropertyList(url)}, {"uid", PropertyList(uid)}}))),
            10s);
        EXPECT_TRUE(reply && reply->find("\"status\":\"OK\"") != std::string::npos) << url << "\n" << lines.all();
    };
    // The push for `uid`, once OpenVPN has given the filter back and its traces are gone.
    auto response = [&](const std::string& uid) -> PropertyList::Dictionary {
        const auto pushed = lines.waitFor(pushFor(uid), 20s);
        if (!pushed) {
            ADD_FAILURE() << "no webResponse for " << uid << "\n" << lines.all();
            return {};
        }
        ++givenBack;
        const bool back = lines.waitFor([&](const std::string& l) {
            return l.starts_with("PUSH taskOutput ") && l.find("m:>CLOSESF:") != std::string::npos;
        }, 10s).has_value();
        EXPECT_TRUE(back) << "the filter was not given back after " << uid;
        EXPECT_TRUE(eventually([&] { return filterTraces() == traces; }))
            << "left after " << uid << ":\n" << filterTraces() << "before:\n" << traces;
        const auto body = helperroot::parseJSON(pushed->substr(std::string("PUSH webResponse ").size()));
        return body.asDictionary() ? *body.asDictionary() : PropertyList::Dictionary{};
    };
    auto text = [](const PropertyList::Dictionary& d, const char* key) {
        const auto found = d.find(key);
        return found != d.end() && found->second.isString() ? *found->second.asString() : std::string("(none)");
    };

    const std::string www = "www." + domain, secure = "secure." + domain;
    request("http://" + www + "/page.txt", "plain");
    auto plain = response("plain");
    ASSERT_FALSE(plain.empty()) << "nothing came back: the rest would wait in vain";
    EXPECT_EQ(text(plain, "status"), "OK");
    EXPECT_EQ(text(plain, "url"), "http://" + www + "/page.txt");
    EXPECT_EQ(plain["statusCode"].asInt64(), 200);
    EXPECT_EQ(text(plain, "data"), lab.value("WEB_PAGE_TEXT"));
    ASSERT_TRUE(plain["headers"].asDictionary());
    EXPECT_EQ(text(*plain["headers"].asDictionary(), "Content-Length"), std::to_string(lab.value("WEB_PAGE_TEXT").size()));

    request("https://" + secure + "/final.txt", "tls");
    auto tls = response("tls");
    EXPECT_EQ(text(tls, "status"), "OK");
    EXPECT_EQ(text(tls, "url"), "https://" + secure + "/final.txt");
    EXPECT_EQ(tls["statusCode"].asInt64(), 200);
    EXPECT_EQ(text(tls, "data"), "the end of the chain");

    // Two redirects, the second to https: the third URL is the one reported.
    request("http://" + www + "/hop2", "chain");
    auto chain = response("chain");
    EXPECT_EQ(text(chain, "status"), "OK");
    EXPECT_EQ(text(chain, "url"), "https://" + secure + "/final.txt");
    EXPECT_EQ(text(chain, "data"), "the end of the chain");

    // An empty body, and a redirect out of the domain, fail.
    for (const char* path : {"/empty.txt", "/away"}) {
        const std::string uid = std::string("fails") + (path[1] == 'e' ? "-empty" : "-away");
        request("http://" + www + path, uid);
        EXPECT_EQ(text(response(uid), "status"), "FAIL") << path;
    }

    // Refused without a push: the bare domain, hosts outside it, and a request while one runs.
    request("http://" + domain + "/page.txt", "bare");
    request("http://" + lab.value("WEB_ADDRESS") + "/page.txt", "outside");
    request("http://www.example.org/", "elsewhere");
    request("http://" + www + "/slow", "slow");
    request("http://" + www + "/page.txt", "second");
    EXPECT_EQ(text(response("slow"), "data"), lab.value("WEB_PAGE_TEXT"));
    request("http://" + www + "/page.txt", "again");
    EXPECT_EQ(text(response("again"), "status"), "OK") << "the task takes requests again";
    for (const char* uid : {"bare", "outside", "elsewhere", "second"})
        EXPECT_TRUE(std::none_of(lines.lines.begin(), lines.lines.end(), pushFor(uid))) << uid;
    EXPECT_EQ(std::count_if(lines.lines.begin(), lines.lines.end(),
                            [](const std::string& l) { return l.starts_with("PUSH webResponse "); }),
              7)
        << lines.all();

    sendToTask("signal SIGTERM\n");
    command("terminateTask");
    EXPECT_TRUE(lines.waitFor([](const std::string& l) { return l.starts_with("PUSH taskTerminated"); }, 20s)) << lines.all();
    app.client.closeInput();
    EXPECT_EQ(app.client.waitFor(10s), 0);
    EXPECT_EQ(helper->waitFor(15s), 0);
}

INSTANTIATE_TEST_SUITE_P(Topologies, WebRequestE2E, testing::Values("subnet", "net30"));

// On a TAP connection the OpenVPN program has no socket filter to give: each request is
// answered FAIL at once, and the task takes the next one.
TEST(WebRequestTapE2E, ARequestOnATapConnectionFailsAtOnce)
{
    if (!netns::isRoot()) GTEST_SKIP() << "needs root";
    e2e::PrivateEtc etc;
    ASSERT_TRUE(etc.error().empty()) << etc.error();
    e2e::Lab lab("udp", "webtap", {.device = "tap"});
    ASSERT_TRUE(lab.ready()) << lab.log();
    helperroot::HelperRoot root;
    const auto tools = e2e::installHelperAndApp(root);
    auto environment = root.environment();
    environment["TAMBERLYN_APPLY_SYSTEM_DNS"] = "0";
    helperroot::Child helper({"/usr/sbin/ip", "netns", "exec", lab.clientNetns(), root.helperPath().string()}, environment);
    ASSERT_TRUE(root.waitForSocket());
    e2e::AppSession app(root, tools.app);
    auto& lines = app.lines;
    auto command = [&](const std::string& text) { return app.command(text); };
    auto sendToTask = [&](const std::string& line) { app.sendToTask(line); };
    const auto notConnected = app.connect(lab);
    ASSERT_FALSE(notConnected) << *notConnected;

    const std::string url = "http://www." + tamberlyn::helper::makerDomain() + "/page.txt";
    for (const char* uid : {"first", "next"}) {
        SCOPED_TRACE(uid);
        const auto asked = std::chrono::steady_clock::now();
        const auto reply = lines.replyTo(
            command("sendWebRequestToTask " +
                    json(PropertyList(PropertyList::Dictionary{{"url", PropertyList(url)}, {"uid", PropertyList(uid)}}))),
            10s);
        EXPECT_TRUE(reply && reply->find("\"status\":\"OK\"") != std::string::npos) << lines.all();
        const auto pushed = lines.waitFor([&](const std::string& l) {
            return l.starts_with("PUSH webResponse ") && l.find(std::string("\"uid\":\"") + uid + "\"") != std::string::npos;
        }, 10s);
        ASSERT_TRUE(pushed) << lines.all();
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
        EXPECT_NE(pushed->find("\"status\":\"FAIL\""), std::string::npos) << *pushed;
    }
    EXPECT_TRUE(std::any_of(lines.lines.begin(), lines.lines.end(), [](const std::string& l) {
        return l.find("ERROR: socket filter: not built for TAP devices") != std::string::npos;
    })) << lines.all();

    sendToTask("signal SIGTERM\n");
    command("terminateTask");
    EXPECT_TRUE(lines.waitFor([](const std::string& l) { return l.starts_with("PUSH taskTerminated"); }, 20s)) << lines.all();
    app.client.closeInput();
    EXPECT_EQ(app.client.waitFor(10s), 0);
    ::kill(helper.pid(), SIGTERM);
    EXPECT_EQ(helper.waitFor(15s), 0);
    root.killProgramsRunFromRoot();
}

} // namespace
