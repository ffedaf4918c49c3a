// The login window with the real engine on the suite's Xvfb: a loopback HTTPS login page whose
// CA only the tests know, trusted through the requester's "web-ca" file or through the trust
// panel (answered on the headless host), and pages that post to the window.
#include "Tamberlyn/WebAuth/Login/tests/WebLoginTestSupport.hpp"
#include "Tamberlyn/Windows/SystemPrompts.hpp"
#include "tests/support/WebTestSupport.hpp"

#include "CorvantisCrypto/Certificates/Certificate.hpp"
#include "CorvantisCrypto/Certificates/ServerTrustPanel.hpp"

#include <algorithm>

using namespace platform::webtest;
using namespace weblogintest;

// Fontconfig and GLib keep their caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libglib-2.0.so\n"; }

namespace {

using Strings = std::vector<std::string>;

// The text has to match the panel's question exactly, since the scripted answer is looked up by
// it. It names the host without the port, although the pages come from a loopback port.
const std::string trustQuestion = "Tamberlyn can't verify the identity of the server \"127.0.0.1\".";
// Expected as the first and, after a quiet login, the sole entry of a requester's journal.
const std::string loaded = "log:info:Authentication URL successfully loaded.";

// Each test starts a real login window for a recording connection, runs the main loop until the
// window or the journal shows what is awaited, and then checks both. The headless window host is
// shared by a test's windows, so its count of trust panels grows over the whole test.
class WebLoginE2ETest : public WebTest {
protected:
    void SetUp() override
    {
        WebTest::SetUp();
        if (IsSkipped()) return;
        // Panels go to the headless host, which answers them from a script or with their default,
        // so a trust question does not wait for a user. The next line sends certificate questions
        // to the panel under test. TearDown takes that prompt out again, as it is set for the
        // whole process.
        platform::Application::shared().setHost(headless);
        corvantis::crypto::setServerTrustPrompt(presentServerTrustPanel);
        char pattern[] = "/tmp/web-login-XXXXXX";
        // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array
        // and not a string literal.
        ASSERT_TRUE(mkdtemp(pattern));
        scratch = pattern;
    }
    void TearDown() override
    {
        // The windows go first, while the host, the prompt and the base class's set-up that they
        // use are still there.
        windows.clear();
        corvantis::crypto::setServerTrustPrompt({});
        std::error_code ignored;
        // The path is empty if the set-up was skipped, and then there is nothing to remove. An
        // error while removing is ignored and does not fail the test.
        if (!scratch.empty()) fs::remove_all(scratch, ignored);
        WebTest::TearDown();
    }

    // A connection whose configuration names the suite's CA under "web-ca" (or not).
    std::shared_ptr<RecordingConnection> connection(State state, bool withWebCA)
    {
        std::string text = "client\nremote vpn.example.com\n";
        if (withWebCA) {
            // The configuration names the CA by a relative name, so the copy is put next to the
            // path given for the configuration file. That file itself is not written, as the text
            // is passed directly. Overwriting is allowed because some tests make more than one
            // connection in the same directory.
            fs::copy_file(folder() / "ca.pem", scratch / "web-ca.pem", fs::copy_options::overwrite_existing);
            text += "web-ca web-ca.pem\n";
        }
        return requesters.connection(state, text, scratch / "config.conf");
    }
    std::shared_ptr<CountingWindowController> startedWindow(const std::shared_ptr<WebAuthenticationDelegate>& requester,
                                                            const platform::URL& url, bool hidden = false,
                                                            WebAuthenticationMode mode = WebAuthenticationMode::openvpn)
    {
        auto window = std::make_shared<CountingWindowController>();
        // The fixture keeps the window until TearDown, so a test need not hold on to it while its
        // page is loading.
        windows.push_back(window);
        window->start(url, requester, hidden, mode);
        return window;
    }
    // Returns false if the time runs out. With a condition that is never true it serves as a plain
    // wait during which the window goes on working.
    static bool until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 15s)
    {
        return platform::RunLoop::main().runUntil(done, timeout);
    }
    static bool has(const Journal& journal, const std::string& event)
    {
        // Kept in a variable because events() returns a new copy on each call, and begin and end
        // must belong to the same one.
        const auto events = journal.events();
        return std::find(events.begin(), events.end(), event) != events.end();
    }
    std::size_t trustPanels() const
    {
        // Other modal requests of the host are left out, so the counts in the tests stand for
        // certificate questions alone.
        return std::count_if(headless->modalRequests().begin(), headless->modalRequests().end(),
                             [](const platform::ModalRequest& r) { return r.kind == platform::ModalRequest::Kind::trustPanel; });
    }

    std::shared_ptr<platform::HeadlessWindowHost> headless = std::make_shared<platform::HeadlessWindowHost>();
    Requesters requesters;
    fs::path scratch;
    std::vector<std::shared_ptr<CountingWindowController>> windows;
};

// The connection is still connecting and its configuration names the CA, so the page must appear
// without a panel. The page's CONNECT_SUCCESS then ends the session and closes the window.
TEST_F(WebLoginE2ETest, AWebCAPageLoadsWithoutAQuestionFloatsAndClosesSilentlyOnConnectSuccess)
{
    auto requester = connection(State::connecting, true);
    auto window = startedWindow(requester, page("<title>login</title>"));
    ASSERT_TRUE(window->webView);
    ASSERT_TRUE(until([&] { return window->window()->isVisible(); }));
    EXPECT_EQ(trustPanels(), 0u);
    EXPECT_EQ(window->window()->level(), platform::WindowLevel::floating);
    EXPECT_EQ(window->window()->title(), "Tamberlyn - Office");
    EXPECT_EQ(requester->journal->events(), Strings{loaded});
    EXPECT_NE(evaluateText(*window->webView, "navigator.userAgent").find(" Tamberlyn/"), std::string::npos);
    // The page's own message goes through the relay.
    evaluate(*window->webView, "window.postMessage({type: 'CONNECT_SUCCESS'}, '*')");
    // Hiding the window is the last step waited for. The session must then have ended with a
    // single stop, and the journal still holds just the load entry, which is what closing silently
    // means here.
    ASSERT_TRUE(until([&] { return !window->window()->isVisible(); }));
    EXPECT_TRUE(window->endSession);
    EXPECT_EQ(window->stops, 1);
    EXPECT_EQ(requester->journal->events(), Strings{loaded});
}

TEST_F(WebLoginE2ETest, WithoutAWebCAThePanelAsksOnceForTheHostAndAgainForAnotherHostOrWindow)
{
    headless->scriptAlert(trustQuestion, {platform::ModalResponse::alertFirstButtonReturn, false, {}, {}});
    auto requester = connection(State::connecting, false);
    auto window = startedWindow(requester, page("<title>first</title>"));
    ASSERT_TRUE(until([&] { return window->window()->isVisible(); }));
    EXPECT_EQ(trustPanels(), 1u);
    // Each entry pairs a certificate with the host it was accepted for. The chain has to hold the
    // server's own certificate first and then the CA that signed it.
    const auto trusted = window->trustedCertificates();
    ASSERT_EQ(trusted.size(), 1u);
    EXPECT_EQ(trusted[0].second, "127.0.0.1");
    EXPECT_EQ(trusted[0].first->derChain(), (std::vector<platform::Data>{leafDER(), caDER()}));
    // Remembered for the host ...
    EXPECT_TRUE(window->isTrusted(trusted[0].first, "127.0.0.1"));
    EXPECT_EQ(trustPanels(), 1u);
    // ... but not for another one (the panel's default answer there is Cancel).
    EXPECT_FALSE(window->isTrusted(trusted[0].first, "localhost"));
    EXPECT_EQ(trustPanels(), 2u);

    // A new window starts with no accepted certificates, even for the same requester and host, so
    // it asks again. The total goes from two to three: one for the first load, one for "localhost"
    // and one for this window.
    auto second = startedWindow(requester, page("<title>second</title>"));
    ASSERT_TRUE(until([&] { return second->window()->isVisible(); }));
    EXPECT_EQ(trustPanels(), 3u);
    EXPECT_EQ(evaluateText(*second->webView, "document.title"), "second");
}

// No answer is scripted, so the panel gives its default, Cancel, and the load fails.
TEST_F(WebLoginE2ETest, ARefusedCertificateFailsTheLoadWithTheWarning)
{
    auto requester = connection(State::connecting, false);
    auto window = startedWindow(requester, page("<title>refused</title>"));
    ASSERT_TRUE(until([&] { return has(*requester->journal, "failed:Open URL Failed"); }));
    EXPECT_EQ(trustPanels(), 1u);
    EXPECT_FALSE(window->window()->isVisible());
    const auto events = requester->journal->events();
    // The three expected entries are the certificate warning, the load error and the failure. The
    // code is 0 because the connection was refused before there was any HTTP response.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[0], "log:warning:Warning: Invalid certificate for the Authentication URL or one of its sub-URLs.");
    // Searching backwards from position 0 can match just at the start, so this is a test for a
    // prefix. The rest of the line is left open, and is printed if the check fails.
    EXPECT_EQ(events[1].rfind("log:error:Error: Authentication URL failed to load. Server returned HTTP code 0.", 0), 0u)
        << events[1];
}

TEST_F(WebLoginE2ETest, ActionRequiredShowsAWindowStartedHidden)
{
    auto requester = connection(State::connecting, true);
    // The page waits 500 milliseconds before it asks for action. That leaves time to see that the
    // load has finished while the window is still hidden, and the window must then appear because
    // of the message and not because of the load.
    auto window = startedWindow(
        requester,
        page("<script>setTimeout(function() { window.postMessage({type: 'ACTION_REQUIRED'}, '*'); }, 500);</script>"), true);
    ASSERT_TRUE(until([&] { return has(*requester->journal, loaded); }));
    EXPECT_FALSE(window->window()->isVisible());
    ASSERT_TRUE(until([&] { return window->window()->isVisible(); }));
    EXPECT_EQ(window->window()->level(), platform::WindowLevel::floating);
}

// The same frame closes itself in both rounds, and the connection's state alone decides what
// happens. While connecting, the login is not done yet and the window must stay. Once connected,
// it closes and the journal says that the session goes on.
TEST_F(WebLoginE2ETest, AnIframesWindowCloseClosesOnlyAConnectedConnectionsWindow)
{
    const std::string frame = pageText("<script>setTimeout(function() { window.close(); }, 300);</script>");
    for (State state : {State::connecting, State::connected}) {
        SCOPED_TRACE(state == State::connected ? "connected" : "connecting");
        auto requester = connection(state, true);
        auto window = startedWindow(requester, page("<title>outer</title><iframe src='" + frame + "'></iframe>"));
        ASSERT_TRUE(until([&] { return window->window()->isVisible(); }));
        if (state == State::connecting) {
            // Five times the frame's delay of 300 milliseconds, so its close has been handled, or
            // ignored, by the time the window is checked.
            until([] { return false; }, 1500ms);
            EXPECT_TRUE(window->window()->isVisible());
            EXPECT_FALSE(window->endSession);
            EXPECT_EQ(requester->journal->events(), Strings{loaded});
        } else {
            ASSERT_TRUE(until([&] { return !window->window()->isVisible(); }));
            EXPECT_EQ(requester->journal->events(),
                      (Strings{loaded, "log:info:Web Auth requested to be closed, session allowed to continue."}));
        }
    }
}

TEST_F(WebLoginE2ETest, AWatchGuardResultCarriesTheSessionCookieAndAnEarlierOneIsGoneBeforeTheFirstLoad)
{
    // Once loaded: the relay comes at the document's end, after the page's own scripts.
    const std::string post = "window.addEventListener('load', function() { "
                             "window.postMessage({type: 'WG_SAML_RESULT', data: location.href}, '*'); });";
    // A session cookie left in the view from before the login.
    auto requester = connection(State::connecting, true);
    // Made by hand and not started yet, because the old cookie has to be in its view before the
    // login begins.
    auto window = std::make_shared<CountingWindowController>();
    windows.push_back(window);
    ASSERT_TRUE(window->window() && window->webView);
    auto recorder = std::make_shared<Recorder>();
    // A recorder takes the window's place as navigation delegate for this one load, so that the
    // page setting the cookie does not count as part of a login. It accepts the test server's
    // certificate itself, as the window has no requester yet.
    window->webView->setNavigationDelegate(recorder);
    recorder->trust = [](const platform::WebServerTrustChallenge&) { return true; };
    ASSERT_TRUE(loadAndWait(*window->webView, *recorder,
                            page("<script>document.cookie = 'wg_samld_session_id=old; max-age=600';</script>")));
    EXPECT_EQ(evaluateText(*window->webView, "document.cookie"), "wg_samld_session_id=old");
    // The window has to be its view's delegate again before start(), or it would not learn about
    // the login's own load.
    window->webView->setNavigationDelegate(window);

    const platform::URL first = page("<script>" + post + "</script>");
    window->start(first, requester, false, WebAuthenticationMode::watchguard);
    ASSERT_TRUE(until([&] { return window->endSession; }));
    EXPECT_TRUE(has(*requester->journal, "watchguard:" + first.string() + "|<none>"))
        << ::testing::PrintToString(requester->journal->events());

    auto second = connection(State::connecting, true);
    // The cookie is set by the inline script, before the load event posts the result, so the
    // window finds it when it handles the message. A cookie set during the login is thus kept,
    // unlike one from before it.
    const platform::URL withCookie = page("<script>document.cookie = 'wg_samld_session_id=s123';" + post + "</script>");
    auto again = startedWindow(second, withCookie, false, WebAuthenticationMode::watchguard);
    ASSERT_TRUE(until([&] { return again->endSession; }));
    EXPECT_TRUE(has(*second->journal, "watchguard:" + withCookie.string() + "|s123"))
        << ::testing::PrintToString(second->journal->events());
}

// A 404 fails the login and keeps the window hidden, while a 401 is still shown to the user with
// the page the server sent, here titled "denied".
TEST_F(WebLoginE2ETest, ResponsesOutsideTheRangeFailTheLoadWithTheirStatus)
{
    auto requester = connection(State::connecting, true);
    auto window = startedWindow(requester, url("/missing"));
    ASSERT_TRUE(until([&] { return has(*requester->journal, "failed:Open URL Failed"); }));
    EXPECT_EQ(window->lastStatusCode, 404);
    EXPECT_TRUE(has(*requester->journal, "log:error:Error: Authentication URL failed to load. Server returned HTTP code 404."));
    EXPECT_FALSE(window->window()->isVisible());

    auto shown = startedWindow(connection(State::connecting, true), url("/auth"));
    ASSERT_TRUE(until([&] { return shown->window()->isVisible(); }));
    EXPECT_EQ(shown->lastStatusCode, 401);
    EXPECT_EQ(evaluateText(*shown->webView, "document.title"), "denied");
}

// The desktop hands a URL of any other scheme to whatever program claims it. A page that goes
// there by itself opens nothing; of the user's clicks only a mail link reaches the system.
TEST_F(WebLoginE2ETest, APageOpensNothingByItselfAndOnlyAClickedMailLinkGoesToTheSystem)
{
    // Two schemes that must not be opened and a mail link. The mail link is in the list as well
    // because even that one may not be opened when the page goes there by itself.
    const Strings targets = {"x-tamberlyn-test:run?file=/tmp/x", "com-okta-authenticator:/deviceChallenge?challengeRequest=x",
                             "mailto:help@example.com"};
    auto requester = connection(State::connecting, true);
    std::string chain = "<title>self</title><script>var targets = [";
    for (const auto& target : targets) chain += "'" + target + "',";
    // The next address is tried 50 milliseconds after the one before, so that each navigation can
    // be decided before another replaces it.
    chain += "]; function next() { if (targets.length) { location.href = targets.shift(); setTimeout(next, 50); } }"
             " onload = next;</script>";
    auto window = startedWindow(requester, page(chain));
    // An address counts as decided if it was refused in the log or handed to the system. The wait
    // thus ends in the wrong case as well, and the check after it then shows which address was
    // opened.
    const auto decided = [&](const std::string& target) {
        return has(*requester->journal, "log:warning:Warning: Login page link not opened: " + target) ||
               std::find(window->opened.begin(), window->opened.end(), target) != window->opened.end();
    };
    ASSERT_TRUE(until([&] { return std::all_of(targets.begin(), targets.end(), decided); }))
        << ::testing::PrintToString(requester->journal->events());
    EXPECT_EQ(window->opened, Strings{});
    // The title shows that the refused navigations left the login page in place.
    EXPECT_EQ(evaluateText(*window->webView, "document.title"), "self");

    // Clicks with the pointer on the live host: the left half is a mail link, the right half a
    // link of another scheme.
    platform::Application::shared().setHost(host());
    auto clicked = connection(State::connecting, true);
    // Each link fills half of the page from top to bottom, so a click needs no exact position,
    // just the correct side.
    const std::string half = "position:fixed;top:0;bottom:0;width:50%;display:block";
    auto links = startedWindow(clicked, page("<title>links</title><a href='" + targets[2] + "' style='" + half +
                                             ";left:0'>mail</a><a href='" + targets[0] + "' style='" + half +
                                             ";right:0'>other</a>"));
    ASSERT_TRUE(until([&] { return links->window()->isVisible(); }));
    ASSERT_TRUE(waitShown(*links->window()));
    // The pointer tool needs the window's native id, which the live host can give. Coordinates are
    // then relative to that window.
    const auto xid = std::to_string(host()->nativeWindowId(*links->window()));
    const auto size = links->window()->frame();
    const std::string y = std::to_string(static_cast<int>(size.height() / 2));
    // The page takes input once the engine has placed it in the shown window: until then a click
    // is lost, so the harmless half is clicked until one arrives (each time a pixel lower, as
    // "--sync" waits for the pointer to move).
    bool arrived = false;
    // Up to ten tries with one second each. Three quarters of the width is the middle of the right
    // half: 600 in a window 800 wide. The refusal in the log proves that the page has received the
    // click.
    for (int attempt = 0; attempt < 10 && !arrived; ++attempt) {
        ASSERT_EQ(xdotool({"mousemove", "--sync", "--window", xid, std::to_string(static_cast<int>(size.width() * 3 / 4)),
                           std::to_string(static_cast<int>(size.height() / 2) + attempt), "click", "1"}),
                  0);
        arrived = until([&] { return has(*clicked->journal, "log:warning:Warning: Login page link not opened: " + targets[0]); },
                        1s);
    }
    ASSERT_TRUE(arrived) << ::testing::PrintToString(clicked->journal->events());
    // Further clicks on the right half may have been made by now, and none of them may have opened
    // anything.
    EXPECT_EQ(links->opened, Strings{});
    // A quarter of the width is the middle of the left half, the mail link. One click is enough,
    // as the page is known to take input by now.
    ASSERT_EQ(xdotool({"mousemove", "--sync", "--window", xid, std::to_string(static_cast<int>(size.width() / 4)), y,
                       "click", "1"}),
              0);
    ASSERT_TRUE(until([&] { return !links->opened.empty(); })) << ::testing::PrintToString(clicked->journal->events());
    // Comparing the whole list shows that the mail address was opened once and nothing else was.
    // The title checked next shows that the click did not take the view away from the login page.
    EXPECT_EQ(links->opened, Strings{targets[2]});
    EXPECT_EQ(evaluateText(*links->webView, "document.title"), "links");
}

} // namespace
