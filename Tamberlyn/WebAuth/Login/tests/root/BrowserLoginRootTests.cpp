// The browser login with the desktop's own opener (xdg-open with a private XDG tree whose https
// handler is a test browser), in a network namespace of this test program's own for the SAML
// listener's fixed port: what each mode logs and reports, the AWS response's way to the
// connection, and the completion handlers called as the browser session would.
#include "Tamberlyn/WebAuth/Login/WebAuthenticationBrowserController.hpp"
#include "Tamberlyn/WebAuth/Login/tests/WebLoginTestSupport.hpp"
#include "Tamberlyn/WebAuth/Login/tests/root/ListenerPort.hpp"
#include "tests/support/Child.hpp"
#include "tests/support/DesktopTree.hpp"
#include "tests/support/PrivateLoopback.hpp"

#include "platform/ui/Application.hpp"
#include "platform/ui/HeadlessWindowHost.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace {

using namespace weblogintest;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using Mode = WebAuthenticationMode;
using Error = WebAuthenticationBrowserController::Error;
namespace fs = std::filesystem;

const bool privateLoopback = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return testsupport::enterPrivateLoopback();
}();

const std::string started = "log:info:Web authentication browser started...";
const std::string browserFail = "failed:Web Auth Browser Fail";

using tamberlyn::test::portIsFree;

bool runMainUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s)
{
    return platform::RunLoop::main().runUntil(condition, limit);
}

class BrowserLoginTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!privateLoopback) GTEST_SKIP() << "needs root for a network namespace of its own";
        platform::Application::shared().setHost(host);
        // xdg-open hands a link to its handler only with a display named; nothing draws here.
        const char* display = std::getenv("DISPLAY");
        savedDisplay = display ? std::optional<std::string>(display) : std::nullopt;
        setenv("DISPLAY", ":tamberlyn-test-none", 1);
        ASSERT_TRUE(desktop.makeDefault("browser.desktop", browser, "x-scheme-handler/https"));
    }
    void TearDown() override
    {
        drainMainQueue();
        if (savedDisplay)
            setenv("DISPLAY", savedDisplay->c_str(), 1);
        else
            unsetenv("DISPLAY");
    }

    std::shared_ptr<RecordingConnection> connection(State state = State::connecting)
    {
        auto made = requesters.connection(state);
        made->journal->windowState = [] {
            return std::string(platform::DispatchQueue::isMainThread() ? " (main thread)" : " (other thread)");
        };
        return made;
    }
    // What the test browser was given, one URL a line.
    std::string browserLog() { return desktop.log(browser); }

    platform::webtest::DesktopTree desktop;
    // The test browser: records its URL, then posts a SAML response to the listener as an
    // identity provider's page would, and records the answer.
    fs::path browser = [this] {
        const fs::path program = desktop.root() / "bin/saml-browser";
        std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$0.log\"\n"
                                  "case \"$1\" in *post-saml*) exec python3 -c '\n"
                                  "import urllib.parse, urllib.request\n"
                                  "body = urllib.parse.urlencode({\"RelayState\": \"r\", \"SAMLResponse\": \"PHNhbWw+PC9zYW1sPg==\"})\n"
                                  "print(urllib.request.urlopen(\"http://127.0.0.1:35001/\", body.encode()).read().decode())\n"
                                  "' >> \"$0.log\" 2>&1;; esac\n";
        fs::permissions(program, fs::perms(0755));
        return program;
    }();
    std::optional<std::string> savedDisplay;
    std::shared_ptr<platform::HeadlessWindowHost> host = std::make_shared<platform::HeadlessWindowHost>();
    Requesters requesters;
};

TEST_F(BrowserLoginTest, OpenVPNOpensTheBrowserAndItsCallbackLinkCompletesTheLogin)
{
    const std::string login = "https://vpn.example.com/auth?session=1";
    auto requester = connection();
    auto controller = WebAuthenticationBrowserController::create(requester, *platform::URL::parse(login), true,
                                                                 Mode::openvpn, std::nullopt);
    EXPECT_EQ(requester->journal->events(), Strings{started});
    ASSERT_TRUE(controller->authSession);
    EXPECT_TRUE(controller->authSession->prefersEphemeralWebBrowserSession);
    ASSERT_TRUE(controller->presentationAnchorWindow);
    EXPECT_FALSE(controller->presentationAnchorWindow->isVisible());
    EXPECT_EQ(controller->presentationAnchor(), controller->presentationAnchorWindow);
    EXPECT_TRUE(runMainUntil([&] { return browserLog() == login + "\n"; }, 10s)) << browserLog();

    platform::Application::shared().deliverUrl("openvpn://done?state=1");
    EXPECT_TRUE(runMainUntil([&] { return requester->journal->events().size() == 2; }));
    EXPECT_EQ(requester->journal->events(),
              (Strings{started, "log:info:Web authentication browser completed successfully."}));

    // Ended by its owner while it runs: nothing is reported, the cancel neither.
    auto endedRequester = connection();
    auto ended = WebAuthenticationBrowserController::create(endedRequester, *platform::URL::parse(login), false,
                                                            Mode::openvpn, std::nullopt);
    ended->end();
    drainMainQueue();
    ended.reset();
    drainMainQueue();
    EXPECT_EQ(endedRequester->journal->events(), Strings{started});
}

TEST_F(BrowserLoginTest, AWSWithThePortTakenFailsWithoutABrowser)
{
    testsupport::Child socat({"socat", "TCP-LISTEN:35001,reuseaddr,bind=127.0.0.1", "-"});
    for (int i = 0; i < 100 && portIsFree(); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(portIsFree());
    auto requester = connection();
    auto controller = WebAuthenticationBrowserController::create(
        requester, *platform::URL::parse("https://idp.example.com/post-saml"), true, Mode::aws, std::nullopt);
    EXPECT_EQ(requester->journal->events(),
              (Strings{std::string("log:error:") + WebAuthenticationBrowserController::listenerFailedMessage, browserFail}));
    EXPECT_FALSE(controller->authSession);
    ASSERT_TRUE(controller->awsSAMLResponseListener);
    EXPECT_FALSE(controller->awsSAMLResponseListener->isListening());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(browserLog(), "");
}

TEST_F(BrowserLoginTest, AWSHandsThePostedResponseToTheConnectionOnTheMainThreadAndFreesThePort)
{
    auto requester = connection();
    auto controller = WebAuthenticationBrowserController::create(
        requester, *platform::URL::parse("https://idp.example.com/post-saml?app=1"), false, Mode::aws, std::nullopt);
    EXPECT_FALSE(portIsFree());
    const std::string handedOver = "aws:PHNhbWw+PC9zYW1sPg== (main thread)";
    EXPECT_TRUE(runMainUntil([&] { return requester->journal->events().size() >= 2; }));
    EXPECT_EQ(requester->journal->events(), (Strings{started, handedOver}));
    EXPECT_TRUE(controller->endSession);
    EXPECT_TRUE(runMainUntil([] { return portIsFree(); }, 10s));
    EXPECT_TRUE(runMainUntil([&] { return browserLog().find("\nOK\n") != std::string::npos; }, 10s)) << browserLog();
    EXPECT_EQ(browserLog(), "https://idp.example.com/post-saml?app=1\nOK\n");
    // The cancelled browser session that follows reports nothing.
    drainMainQueue();
    std::this_thread::sleep_for(200ms);
    drainMainQueue();
    EXPECT_EQ(requester->journal->events(), (Strings{started, handedOver}));
}

TEST_F(BrowserLoginTest, WatchGuardFailsAtOnceWithoutABrowser)
{
    for (const auto& callbackHost : {std::optional<std::string>(), std::optional<std::string>("wg.example.com")}) {
        auto requester = connection();
        auto controller = WebAuthenticationBrowserController::create(
            requester, *platform::URL::parse("https://wg.example.com/saml"), true, Mode::watchguard, callbackHost);
        EXPECT_EQ(requester->journal->events(),
                  (Strings{std::string("log:info:") + WebAuthenticationBrowserController::watchguardUnsupportedMessage,
                           browserFail}));
        EXPECT_FALSE(controller->authSession);
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(browserLog(), "");
}

TEST_F(BrowserLoginTest, TheCompletionHandlersReportByStateAndNothingOnceEnded)
{
    const Error cancelled{Error::canceledLogin, "The login was cancelled."};
    const Error broken{2, "The browser went away."};
    const std::string success = "https://wg.example.com/sslvpn_success.shtml?id=7";
    enum class Requester { connecting, connected, ended, plain };
    enum class Call { openvpnCancel, watchguardCancel, openvpnError, watchguardError, openvpnDone, watchguardDone,
                      watchguardNoURL };
    struct Case {
        Requester requester;
        Call call;
        Strings journal;
    };
    const Strings userCancel = {"log:info:Web authentication browser error occured: Cancelled", "failed:Web Auth User Cancel"};
    const Strings browserError = {"log:info:Web authentication browser error occured: The browser went away.",
                                  "failed:Web Auth Browser Error"};
    const Strings manuallyClosed = {"log:info:Web Auth manually closed, session allowed to continue."};
    const Strings wgFail = {"log:info:Web authentication browser failed", browserFail};
    Strings wgCancel = {"log:info:Web authentication browser error: The login was cancelled."};
    wgCancel.insert(wgCancel.end(), userCancel.begin(), userCancel.end());
    const std::vector<Case> cases = {
        {Requester::connecting, Call::openvpnCancel, userCancel},
        {Requester::connecting, Call::watchguardCancel, wgCancel},
        {Requester::connecting, Call::openvpnError, browserError},
        {Requester::connecting, Call::watchguardError, browserError},
        {Requester::connecting, Call::openvpnDone, {"log:info:Web authentication browser completed successfully."}},
        {Requester::connecting, Call::watchguardDone, {"watchguard:" + success + "|<none> (main thread)"}},
        {Requester::connecting, Call::watchguardNoURL, wgFail},
        {Requester::connected, Call::openvpnCancel, manuallyClosed},
        {Requester::connected, Call::watchguardCancel, manuallyClosed},
        {Requester::connected, Call::openvpnError, browserError},
        {Requester::connected, Call::watchguardError, browserError},
        {Requester::ended, Call::openvpnCancel, {}},
        {Requester::ended, Call::watchguardCancel, {}},
        {Requester::ended, Call::openvpnError, {}},
        {Requester::ended, Call::watchguardError, {}},
        {Requester::plain, Call::watchguardDone, wgFail},
        {Requester::plain, Call::openvpnCancel, userCancel},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        std::shared_ptr<WebAuthenticationDelegate> requester;
        std::shared_ptr<Journal> journal;
        if (c.requester == Requester::plain) {
            auto plain = std::make_shared<RecordingRequester>();
            journal = plain->journal;
            requester = plain;
        } else {
            auto made = connection(c.requester == Requester::connected ? State::connected : State::connecting);
            journal = made->journal;
            requester = made;
        }
        // WatchGuard fails at creation and opens no browser: what follows is the handlers' alone.
        auto controller = WebAuthenticationBrowserController::create(
            requester, *platform::URL::parse("https://wg.example.com/saml"), true, Mode::watchguard, std::nullopt);
        journal->clear();
        if (c.requester == Requester::ended) controller->end();
        switch (c.call) {
        case Call::openvpnCancel: controller->sessionCompleted(std::nullopt, cancelled); break;
        case Call::watchguardCancel: controller->watchguardSessionCompleted(std::nullopt, cancelled); break;
        case Call::openvpnError: controller->sessionCompleted(std::nullopt, broken); break;
        case Call::watchguardError: controller->watchguardSessionCompleted(std::nullopt, broken); break;
        case Call::openvpnDone: controller->sessionCompleted("openvpn://done", std::nullopt); break;
        case Call::watchguardDone: controller->watchguardSessionCompleted(success, std::nullopt); break;
        case Call::watchguardNoURL: controller->watchguardSessionCompleted(std::nullopt, std::nullopt); break;
        }
        EXPECT_EQ(journal->events(), c.journal) << "case " << i;
    }
}

TEST_F(BrowserLoginTest, AResponseAfterTheEndIsDropped)
{
    for (bool ended : {false, true}) {
        auto requester = connection();
        auto controller = WebAuthenticationBrowserController::create(
            requester, *platform::URL::parse("https://wg.example.com/saml"), true, Mode::watchguard, std::nullopt);
        requester->journal->clear();
        if (ended) controller->end();
        std::atomic<bool> done{false};
        std::thread listenerQueue([&] {
            controller->samlResponseReceived("late");
            done = true;
        });
        EXPECT_TRUE(runMainUntil([&] { return done.load(); }));
        listenerQueue.join();
        EXPECT_EQ(requester->journal->events(), ended ? Strings{} : Strings{"aws:late (main thread)"}) << ended;
        EXPECT_TRUE(controller->endSession);
    }
}

} // namespace
