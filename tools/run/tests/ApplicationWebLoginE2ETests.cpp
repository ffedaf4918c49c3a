// The connection's web logins through the whole application on the headless host, its web
// engine drawing on the suite's Xvfb: the lab's server holds the client in a pending or
// challenged authentication, and HTTPS login pages in the client's namespace
// (tools/e2e-lab/lab-login-pages.py) sign it in, as a web-auth page, an AWS identity provider
// or a WatchGuard firewall would. What the server was sent is read from the lab's auth.log;
// no sign-in secret may reach the connection's log.
#include "CorvantisCrypto/Certificates/ServerTrustPanel.hpp"
#include "tests/support/Child.hpp"
#include "tests/support/DesktopTree.hpp"
#include "tests/support/LiveHostFixture.hpp"
#include "tests/support/ServerProcess.hpp"
#include "tools/run/ApplicationRun.hpp"
#include "tools/run/tests/ApplicationRunTest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

namespace {

using namespace tamberlynrun::test;
using tamberlynrun::ConnectionReading;
using Lines = std::vector<std::string>;

const std::string name = ApplicationRun::connectionName;
const std::string loginWindow = "Tamberlyn - " + name;

std::string readAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

bool showing(const std::optional<Lines>& titles, const std::string& title)
{
    return titles && std::find(titles->begin(), titles->end(), title) != titles->end();
}

// The lab's CA (the inline configuration's "ca") as a web-ca bundle, so that pages whose
// certificate it signed load without a question.
Lines webCABundle(const std::string& configuration)
{
    Lines lines{"# OVPN_ACCESS_SERVER_WEB_CA_BUNDLE_START"};
    const auto begin = configuration.find("<ca>\n"), end = configuration.find("</ca>");
    if (begin == std::string::npos || end == std::string::npos) return {};
    std::istringstream pem(configuration.substr(begin + 5, end - begin - 5));
    for (std::string line; std::getline(pem, line);) lines.push_back("# " + line);
    lines.push_back("# OVPN_ACCESS_SERVER_WEB_CA_BUNDLE_STOP");
    return lines;
}

class ApplicationWebLoginE2E : public platform::testing::LiveHostTest {
protected:
    void SetUp() override
    {
        if (!rootWithoutSigpipe()) GTEST_SKIP() << "needs root";
        LiveHostTest::SetUp();
    }
    void TearDown() override
    {
        std::error_code ignored;
        if (!scratch.empty()) fs::remove_all(scratch, ignored);
    }
    // The server's lines for a client that sends no login of its own: its authentication
    // driver still decides.
    fs::path serverExtra()
    {
        char pattern[] = "/tmp/tmb-weblogin-XXXXXX";
        if (!::mkdtemp(pattern)) return {};
        scratch = pattern;
        std::ofstream(scratch / "server-extra.conf") << "auth-user-pass-optional\n";
        return scratch / "server-extra.conf";
    }

    // The pages' folder and certificate for 127.0.0.1: signed by the lab's CA, or by itself.
    static bool makePages(const e2e::Lab& lab, const fs::path& folder, bool labSigned)
    {
        fs::create_directories(folder);
        const std::string f = folder.string();
        std::ofstream(folder / "ext") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                                         "extendedKeyUsage=serverAuth\n";
        if (!run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out " + f + "/page.key 2>/dev/null"))
            return false;
        if (labSigned)
            return run("openssl req -new -key " + f + "/page.key -subj /CN=127.0.0.1 -out " + f + "/page.csr 2>/dev/null") &&
                   run("openssl x509 -req -in " + f + "/page.csr -CA " + (lab.folder() / "ca.crt").string() + " -CAkey " +
                       (lab.folder() / "ca.key").string() + " -CAcreateserial -days 1 -extfile " + f + "/ext -out " + f +
                       "/page.crt 2>/dev/null");
        return run("openssl req -x509 -new -key " + f + "/page.key -subj /CN=127.0.0.1 -days 1 -addext "
                   "subjectAltName=IP:127.0.0.1 -out " + f + "/page.crt 2>/dev/null");
    }
    // The pages in the lab's client namespace, started once the lab is up (the application's
    // connection is written then): the profile with the lines `more` gives for the pages' port.
    std::function<std::optional<std::string>(const std::string&)>
    withPages(const std::unique_ptr<ApplicationRun>& app, bool labSigned,
              std::function<Lines(const std::string& inlineConfiguration, const std::string& port)> more)
    {
        return [this, &app, labSigned, more](const std::string& configuration) -> std::optional<std::string> {
            const auto& lab = app->lab();
            pages = lab.folder().parent_path() / "pages";
            if (!makePages(lab, pages, labSigned)) return std::nullopt;
            pageServer = std::make_unique<testsupport::ServerProcess>(std::vector<std::string>{
                "ip", "netns", "exec", lab.clientNetns(), "python3",
                (fs::path(TAMBERLYN_SOURCE_DIR) / "tools/e2e-lab/lab-login-pages.py").string(),
                (pages / "page.crt").string(), (pages / "page.key").string(), pages.string()});
            port = pageServer->firstLine();
            if (port.empty()) return std::nullopt;
            std::string profile = configuration;
            for (const auto& line : more(configuration, port)) profile += line + "\n";
            return profile;
        };
    }
    std::string page(const std::string& path) const { return "https://127.0.0.1:" + port + path; }
    Lines requests() const
    {
        Lines lines;
        std::istringstream in(readAll(pages / "requests.log"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // The plan's next steps, after one accept for every decision made so far.
    static void planNext(const e2e::Lab& lab, const std::vector<std::string>& steps)
    {
        std::string plan = "[";
        for (std::size_t i = 0; i < lab.authLog().size(); ++i) plan += "{\"action\": \"accept\"}, ";
        for (const auto& step : steps) plan += step + ", ";
        plan += "{\"action\": \"accept\"}]";
        lab.setAuthPlan(plan);
    }
    static std::optional<ConnectionReading> waitForEnd(const ApplicationRun& app, const std::string& state)
    {
        return app.waitForState(name, state, 30s);
    }
    static void disconnect(ApplicationRun& app)
    {
        if (app.connection(name).value_or(ConnectionReading{}).value("state") == "Disconnected") return;
        ASSERT_EQ(app.control("disconnect " + name), ok);
        auto ended = app.waitForState(name, "Disconnected", 30s);
        ASSERT_TRUE(ended && ended->value("state") == "Disconnected");
    }

    fs::path scratch, pages;
    std::unique_ptr<testsupport::ServerProcess> pageServer;
    std::string port;
};

// The server holds the client until the login page's server has written its marker: the
// page signs in and posts CONNECT_SUCCESS, and the login window goes; a window closed by the
// user while it connects ends the attempt.
TEST_F(ApplicationWebLoginE2E, APendingWebLoginOpensTheWindowWhosePageSignsInAndItsCloseCancels)
{
    std::vector<std::string> leftovers;
    {
        helperroot::PrivateEtc etc({"/tmp/.X11-unix"});
        ASSERT_TRUE(etc.error().empty()) << etc.error();
        std::unique_ptr<ApplicationRun> app;
        app = std::make_unique<ApplicationRun>(tamberlynrun::Settings{
            .labName = labName("webauth"),
            .lab = {.serverExtra = serverExtra(), .mode = "client-auth"},
            .connectionProfile = withPages(app, true, [](const std::string& configuration, const std::string&) {
                return webCABundle(configuration);
            }),
            .applicationEnvironment = engineEnvironment()});
        ASSERT_TRUE(app->start()) << app->error();
        const auto& lab = app->lab();

        struct Case {
            const char* name;
            std::string extra; // what the server sends with its pending authentication
            bool closed;       // the user closes the window
        };
        for (const Case& c : {Case{"web auth", "WEB_AUTH:internal:" + page("/login"), false},
                              Case{"open url", "OPEN_URL:" + page("/login"), false},
                              Case{"closed", "WEB_AUTH:internal:" + page("/wait"), true}}) {
            SCOPED_TRACE(c.name);
            for (const char* file : {"signed-in", "go"}) fs::remove(pages / file);
            planNext(lab, {"{\"action\": \"pending\", \"extra\": \"" + c.extra + "\", \"timeout\": 30, \"until\": \"" +
                           (pages / "signed-in").string() + "\"}"});
            ASSERT_EQ(app->control("click " + name), ok);
            auto windows = app->waitForReply("windows", [](const Lines& titles) { return showing(titles, loginWindow); }, 30s);
            ASSERT_TRUE(showing(windows, loginWindow))
                << text(windows.value_or(Lines{})) << text(app->connection(name).value_or(ConnectionReading{}).log)
                << lab.log();
            if (c.closed) {
                ASSERT_EQ(app->control("close " + loginWindow), ok);
                auto ended = waitForEnd(*app, "Disconnected");
                ASSERT_TRUE(ended);
                EXPECT_EQ(ended->value("state"), "Disconnected") << text(ended->log);
                EXPECT_TRUE(contains(ended->log, "State changed to Disconnecting (Web Auth User Cancel)")) << text(ended->log);
            } else {
                // The page waits for the word to sign in; meanwhile the server holds the client.
                std::this_thread::sleep_for(300ms);
                EXPECT_NE(app->connection(name).value_or(ConnectionReading{}).value("state"), "Connected");
                std::ofstream(pages / "go") << "go\n";
                auto connected = waitForEnd(*app, "Connected");
                ASSERT_TRUE(connected);
                EXPECT_EQ(connected->value("state"), "Connected") << text(connected->log) << lab.log();
                EXPECT_TRUE(contains(connected->log, "Authentication URL successfully loaded.")) << text(connected->log);
            }
            windows = app->waitForReply("windows", [](const Lines& titles) { return !showing(titles, loginWindow); }, 10s);
            EXPECT_FALSE(showing(windows, loginWindow)) << text(windows.value_or(Lines{}));
            disconnect(*app);
        }
        EXPECT_TRUE(contains(requests(), "\"path\": \"/signed-in\"")) << text(requests());
        app->finish();
        leftovers = app->leftovers();
    }
    EXPECT_TRUE(leftovers.empty()) << ::testing::PrintToString(leftovers);
}

// An AWS Client VPN login: the first login's placeholder answer, then a CRV1 challenge that
// names the identity provider's page, whose form posts the SAML response to the local listener's
// address.
std::string awsChallenge(const std::string& url)
{
    // "CRV1:R:<state>:<base64 of the user>:<url>"
    return "{\"action\": \"deny\", \"reason\": \"challenge\", \"client_reason\": \"CRV1:R:aws-state-1:TiFB:" + url + "\"}";
}

// Base64 of a SAML 2.0 response, the least the AWS listener takes for one.
const std::string samlResponse = "PHNhbWxwOlJlc3BvbnNlIHhtbG5zOnNhbWxwPSJ1cm46b2FzaXM6bmFtZXM6dGM6U0FNTDoyLjA6cHJvdG9jb2wiIElEPSJsYWIiLz4=";

// Nothing of the sign-in is in the connection's log.
void expectNoSecrets(const Lines& log, const std::vector<std::string>& secrets)
{
    for (const auto& secret : secrets) EXPECT_FALSE(contains(log, secret)) << secret << " is in the log\n" << text(log);
}

// Whether anything in the client's namespace listens on the AWS client's port.
bool listenerPortTaken(const e2e::Lab& lab)
{
    std::string out;
    lab.runInClient({"ss", "-Htln", "sport = :35001"}, 10s, &out);
    return out.find("35001") != std::string::npos;
}

TEST_F(ApplicationWebLoginE2E, AnAWSLoginInTheWindowAnswersTheChallengeWithTheFormsSAMLResponse)
{
    std::vector<std::string> leftovers;
    {
        helperroot::PrivateEtc etc({"/tmp/.X11-unix"});
        ASSERT_TRUE(etc.error().empty()) << etc.error();
        std::unique_ptr<ApplicationRun> app;
        app = std::make_unique<ApplicationRun>(tamberlynrun::Settings{
            .labName = labName("aws"),
            .lab = {.mode = "client-auth"},
            .connectionProfile = withPages(app, true, [](const std::string& configuration, const std::string&) {
                Lines lines = webCABundle(configuration);
                for (const char* line : {"auth-user-pass", "#tamberlyn web-authentication-custom aws",
                                         "#tamberlyn web-authentication-method internal"})
                    lines.push_back(line);
                return lines;
            }),
            .applicationEnvironment = engineEnvironment()});
        ASSERT_TRUE(app->start()) << app->error();
        const auto& lab = app->lab();
        std::ofstream(pages / "saml-response") << samlResponse << "\n";

        // The identity provider's page signs in at once: the window shows only briefly.
        planNext(lab, {awsChallenge(page("/aws-idp"))});
        ASSERT_EQ(app->control("click " + name), ok);
        auto connected = waitForEnd(*app, "Connected");
        ASSERT_TRUE(connected);
        ASSERT_EQ(connected->value("state"), "Connected") << text(connected->log) << lab.log();
        const auto log = lab.authLog();
        ASSERT_EQ(log.size(), 2u) << text(log);
        EXPECT_TRUE(contains({log[0]}, "\"username\": \"N/A\", \"password\": \"EFT::66240\"")) << log[0];
        EXPECT_TRUE(contains({log[1]}, "\"password\": \"CRV1::aws-state-1::" + samlResponse + "\"")) << log[1];
        EXPECT_TRUE(contains(connected->log, "AWS Client VPN SAML response received")) << text(connected->log);
        EXPECT_TRUE(contains(requests(), "\"path\": \"/aws-idp\"")) << text(requests());
        // The window caught the form: no listener was started.
        EXPECT_FALSE(listenerPortTaken(lab));
        EXPECT_FALSE(contains(connected->log, "Web authentication browser started")) << text(connected->log);
        expectNoSecrets(connected->log, {samlResponse, "aws-state-1::"});
        disconnect(*app);

        // The longest answer Debian's openvpn passes on: 256 characters.
        planNext(lab, {awsChallenge(page("/aws-idp?size=237"))});
        ASSERT_EQ(app->control("click " + name), ok);
        connected = waitForEnd(*app, "Connected");
        ASSERT_TRUE(connected);
        ASSERT_EQ(connected->value("state"), "Connected") << text(connected->log) << lab.log();
        std::string longest;
        while (longest.size() < 237) longest += "PHNhbWw+";
        longest.resize(237);
        EXPECT_TRUE(contains({lab.authLog().back()}, "\"password\": \"CRV1::aws-state-1::" + longest + "\""))
            << lab.authLog().back();
        disconnect(*app);

        struct Case {
            const char* name;
            std::string url;
            std::string line; // in the connection's log
        };
        for (const Case& c :
             {Case{"an http page", "http://127.0.0.1:" + port + "/aws-idp", "Error: Invalid URL in information request received from server."},
              Case{"an oversize response", page("/aws-idp?size=238"),
                   "Error: The AWS Client VPN SAML response is too long for OpenVPN's management interface."}}) {
            SCOPED_TRACE(c.name);
            planNext(lab, {awsChallenge(c.url)});
            ASSERT_EQ(app->control("click " + name), ok);
            std::optional<ConnectionReading> ended;
            for (int i = 0; i < 300; ++i) {
                ended = app->connection(name);
                if (ended && contains(ended->log, c.line) && ended->value("state") == "Disconnected")
                    break;
                std::this_thread::sleep_for(100ms);
            }
            ASSERT_TRUE(ended);
            EXPECT_EQ(ended->value("state"), "Disconnected") << text(ended->log);
            EXPECT_TRUE(contains(ended->log, c.line)) << text(ended->log);
            EXPECT_TRUE(contains(ended->log, "State changed to Disconnecting (Web Auth URL Error)")) << text(ended->log);
            expectNoSecrets(ended->log, {"PHNhbWw+PHNhbWw+"});
            disconnect(*app);
        }
        app->finish();
        leftovers = app->leftovers();
    }
    EXPECT_TRUE(leftovers.empty()) << ::testing::PrintToString(leftovers);
}

// Reads the connection until its log has the line and it is disconnected, answering the trust
// panel with `button` whenever it shows; the last reading.
std::optional<ConnectionReading> untilDisconnectedWith(ApplicationRun& app, const std::string& line, const std::string& panel,
                                                       int button)
{
    std::optional<ConnectionReading> reading;
    for (int i = 0; i < 300; ++i) {
        if (showing(app.control("windows"), panel)) app.control("alert " + panel + "\t" + std::to_string(button));
        reading = app.connection(name);
        if (reading && contains(reading->log, line) && reading->value("state") == "Disconnected") break;
        std::this_thread::sleep_for(100ms);
    }
    return reading;
}

// A WatchGuard firewall with a self-signed certificate: its logon status decides whether the
// SAML login runs, the trust panel whether it is reached at all; the success page's user and
// token log in, and the disconnect logs the firewall's session out with its cookie.
TEST_F(ApplicationWebLoginE2E, AWatchGuardLoginFollowsTheFirewallsStatusAndTrustAndLogsOutWithItsCookie)
{
    std::vector<std::string> leftovers;
    {
        helperroot::PrivateEtc etc({"/tmp/.X11-unix"});
        ASSERT_TRUE(etc.error().empty()) << etc.error();
        std::unique_ptr<ApplicationRun> app;
        app = std::make_unique<ApplicationRun>(tamberlynrun::Settings{
            .labName = labName("wg"),
            .lab = {.mode = "client-auth"},
            .connectionProfile = withPages(app, false, [](const std::string&, const std::string& port) {
                return Lines{"auth-user-pass", "#tamberlyn web-authentication-custom watchguard 127.0.0.1:" + port};
            }),
            .applicationEnvironment = engineEnvironment()});
        ASSERT_TRUE(app->start()) << app->error();
        const auto& lab = app->lab();
        const std::string panel = corvantis::crypto::serverTrustPanelMessage("Tamberlyn", "127.0.0.1");
        std::ofstream(pages / "watchguard") << "kim wg-token-5150 wg-session-7788\n";

        struct Case {
            const char* name;
            std::optional<std::string> status; // the logon status reply: code, line feed, body
            int button;                        // the trust panel's answer
            std::string line;
        };
        const std::string idp = "<saml_idp_name>LabIdP</saml_idp_name>";
        for (const Case& c :
             {Case{"cancelled trust", std::nullopt, 1, "Error: Watchguard SAML Authentication Login URL could not be accessed."},
              Case{"\"true\"", "200\n<resp><saml_enabled>true</saml_enabled>" + idp + "</resp>", 0,
                   "Error: SAML Authentication is not enabled on the Watchguard server."},
              Case{"invalid XML", "200\n<resp><saml_enabled>1</saml_enabled>", 0,
                   "Error: Watchguard SAML Authentication Login URL returned invalid XML."},
              Case{"not 200", "503\n<resp><saml_enabled>1</saml_enabled>" + idp + "</resp>", 0,
                   "Error: Watchguard SAML Authentication Login URL returned failure."}}) {
            SCOPED_TRACE(c.name);
            if (c.status)
                std::ofstream(pages / "status") << *c.status;
            else
                fs::remove(pages / "status");
            ASSERT_EQ(app->control("click " + name), ok);
            auto ended = untilDisconnectedWith(*app, c.line, panel, c.button);
            ASSERT_TRUE(ended);
            EXPECT_TRUE(contains(ended->log, c.line)) << text(ended->log);
            EXPECT_TRUE(contains(ended->log, "State changed to Disconnecting (Web Auth URL Error)")) << text(ended->log);
            EXPECT_FALSE(showing(app->control("windows"), loginWindow));
            disconnect(*app);
        }
        EXPECT_TRUE(lab.authLog().empty()) << text(lab.authLog());

        // Enabled: the chain accepted above also loads the login page, without a question (an
        // unanswered panel would hold the login).
        fs::remove(pages / "status");
        ASSERT_EQ(app->control("click " + name), ok);
        auto connected = waitForEnd(*app, "Connected");
        ASSERT_TRUE(connected);
        ASSERT_EQ(connected->value("state"), "Connected") << text(connected->log) << lab.log() << text(requests());
        ASSERT_FALSE(lab.authLog().empty());
        EXPECT_TRUE(contains({lab.authLog().back()}, "\"username\": \"LabIdP\\\\kim\", \"password\": \"wg-token-5150\""))
            << lab.authLog().back();
        EXPECT_TRUE(contains(requests(), "\"path\": \"/auth/saml/login?from=sslvpn_client\"")) << text(requests());
        EXPECT_TRUE(contains(connected->log, "Web authentication browser completed successfully.")) << text(connected->log);

        disconnect(*app);
        for (int i = 0; i < 100 && !contains(requests(), "/auth/saml/logout"); ++i) std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(contains(requests(), "{\"method\": \"GET\", \"path\": \"/auth/saml/logout?from=sslvpn_client\", "
                                         "\"cookie\": \"wg_samld_session_id=wg-session-7788\"}"))
            << text(requests());
        auto ended = app->connection(name);
        ASSERT_TRUE(ended);
        EXPECT_TRUE(contains(ended->log, "Performing Watchguard SAML session logout...")) << text(ended->log);
        expectNoSecrets(ended->log, {"wg-token-5150", "wg-session-7788"});
        app->finish();
        leftovers = app->leftovers();
    }
    EXPECT_TRUE(leftovers.empty()) << ::testing::PrintToString(leftovers);
}

// The desktop's browser for the application: a private XDG tree whose https handler records
// the link and posts a SAML response to the AWS client's listener with curl, as the identity
// provider's form would.
struct TestBrowser {
    platform::webtest::DesktopTree desktop;
    fs::path program = [this] {
        const fs::path made = desktop.root() / "bin/test-browser";
        std::ofstream(made) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$0.log\"\n"
                               "exec curl -s --data-urlencode 'SAMLResponse=" << samlResponse
                            << "' --data-urlencode RelayState=lab http://127.0.0.1:35001/ >> \"$0.log\" 2>&1\n";
        fs::permissions(made, fs::perms(0755));
        return made;
    }();
    bool ready = desktop.makeDefault("test-browser.desktop", program, "x-scheme-handler/https");
    std::map<std::string, std::string> environment() const
    {
        auto all = engineEnvironment();
        for (const auto& [key, value] : desktop.environment())
            if (key != "HOME") all[key] = value;
        return all;
    }
    std::string log() const { return desktop.log(program); }
};

// Clicks the connection and expects the attempt to end in the browser's failure, saying `why`;
// `panel` is a trust panel answered with button 0 should it show.
void expectBrowserFail(ApplicationRun& app, const std::string& panel, const std::string& why)
{
    const std::string failed = "State changed to Disconnecting (Web Auth Browser Fail)";
    ASSERT_EQ(app.control("click " + name), ok);
    auto ended = untilDisconnectedWith(app, failed, panel, 0);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->value("state"), "Disconnected") << text(ended->log);
    EXPECT_TRUE(contains(ended->log, why)) << text(ended->log);
    EXPECT_TRUE(contains(ended->log, failed)) << text(ended->log);
}

// "external": the login goes to the desktop's browser, whose post to the local listener
// answers the challenge; with the listener's port taken there is no browser and the login fails.
TEST_F(ApplicationWebLoginE2E, AnAWSLoginInTheBrowserIsAnsweredThroughTheListenerUnlessItsPortIsTaken)
{
    std::vector<std::string> leftovers;
    {
        helperroot::PrivateEtc etc({"/tmp/.X11-unix"});
        ASSERT_TRUE(etc.error().empty()) << etc.error();
        TestBrowser browser;
        ASSERT_TRUE(browser.ready);
        std::unique_ptr<ApplicationRun> app;
        app = std::make_unique<ApplicationRun>(tamberlynrun::Settings{
            .labName = labName("awsx"),
            .lab = {.mode = "client-auth"},
            .connectionProfile = withPages(app, true, [](const std::string&, const std::string&) {
                return Lines{"auth-user-pass", "#tamberlyn web-authentication-custom aws",
                             "#tamberlyn web-authentication-method external"};
            }),
            .applicationEnvironment = browser.environment()});
        ASSERT_TRUE(app->start()) << app->error();
        const auto& lab = app->lab();

        planNext(lab, {awsChallenge(page("/aws-idp"))});
        ASSERT_EQ(app->control("click " + name), ok);
        auto connected = waitForEnd(*app, "Connected");
        ASSERT_TRUE(connected);
        ASSERT_EQ(connected->value("state"), "Connected") << text(connected->log) << browser.log() << lab.log();
        EXPECT_EQ(browser.log().rfind(page("/aws-idp") + "\n", 0), 0u) << browser.log();
        EXPECT_TRUE(contains({lab.authLog().back()}, "\"password\": \"CRV1::aws-state-1::" + samlResponse + "\""))
            << text(lab.authLog());
        EXPECT_TRUE(contains(connected->log, "Web authentication browser started...")) << text(connected->log);
        EXPECT_FALSE(showing(app->control("windows"), loginWindow));
        // The listener is gone with the login.
        for (int i = 0; i < 50 && listenerPortTaken(lab); ++i) std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(listenerPortTaken(lab));
        expectNoSecrets(connected->log, {samlResponse});
        disconnect(*app);

        testsupport::Child socat(
            {"ip", "netns", "exec", lab.clientNetns(), "socat", "TCP-LISTEN:35001,reuseaddr,bind=127.0.0.1", "-"});
        for (int i = 0; i < 100 && !listenerPortTaken(lab); ++i) std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(listenerPortTaken(lab));
        const auto opened = browser.log();
        planNext(lab, {awsChallenge(page("/aws-idp"))});
        ASSERT_NO_FATAL_FAILURE(expectBrowserFail(*app, "", "AWS Client VPN SAML Response Listener failed to start."));
        EXPECT_EQ(browser.log(), opened) << "no browser";
        app->finish();
        leftovers = app->leftovers();
    }
    EXPECT_TRUE(leftovers.empty()) << ::testing::PrintToString(leftovers);
}

// WatchGuard in the browser cannot finish on this system: the login fails, and no browser opens.
TEST_F(ApplicationWebLoginE2E, AWatchGuardLoginInTheBrowserFails)
{
    std::vector<std::string> leftovers;
    {
        helperroot::PrivateEtc etc({"/tmp/.X11-unix"});
        ASSERT_TRUE(etc.error().empty()) << etc.error();
        TestBrowser browser;
        ASSERT_TRUE(browser.ready);
        std::unique_ptr<ApplicationRun> app;
        app = std::make_unique<ApplicationRun>(tamberlynrun::Settings{
            .labName = labName("wgx"),
            .lab = {.mode = "client-auth"},
            .connectionProfile = withPages(app, false, [](const std::string&, const std::string& port) {
                return Lines{"auth-user-pass", "#tamberlyn web-authentication-custom watchguard 127.0.0.1:" + port,
                             "#tamberlyn web-authentication-method external"};
            }),
            .applicationEnvironment = browser.environment()});
        ASSERT_TRUE(app->start()) << app->error();
        const std::string panel = corvantis::crypto::serverTrustPanelMessage("Tamberlyn", "127.0.0.1");
        ASSERT_NO_FATAL_FAILURE(expectBrowserFail(*app, panel,
                                                  "Web authentication browser failed: WatchGuard logins cannot finish "
                                                  "in a web browser on this system. Please use Tamberlyn for web "
                                                  "authentication instead."));
        EXPECT_TRUE(browser.log().empty()) << browser.log();
        EXPECT_TRUE(app->lab().authLog().empty()) << text(app->lab().authLog());
        app->finish();
        leftovers = app->leftovers();
    }
    EXPECT_TRUE(leftovers.empty()) << ::testing::PrintToString(leftovers);
}

} // namespace
