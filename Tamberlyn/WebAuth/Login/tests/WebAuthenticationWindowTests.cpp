// The login window without an engine (no display: it has no web view): how each way of ending
// it is reported, what a failed load reports, and what each page message does, with the message
// posted both as an object and as its JSON text.
#include "Tamberlyn/WebAuth/Login/tests/WebLoginTestSupport.hpp"

#include "platform/ui/Application.hpp"
#include "platform/ui/HeadlessWindowHost.hpp"
#include "platform/web/WebMessageBody.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace weblogintest;
using Strings = std::vector<std::string>;

// Who asks for the login: a connection in one of two states, a profile importer, a requester that
// is neither, or no requester at all.
enum class Requester { connecting, connected, importer, plain, none };

class WebLoginWindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // These tests are about the window's rules; the engine's own tests have a display.
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
    }
    void SetUp() override { platform::Application::shared().setHost(host); }

    // Makes the requester and, as a side effect, points `journal` at its journal. With `none` the
    // result is null and the journal is a fresh one, so a test can still check that nothing was
    // reported.
    std::shared_ptr<WebAuthenticationDelegate> requester(Requester kind)
    {
        std::shared_ptr<WebAuthenticationDelegate> made;
        switch (kind) {
        case Requester::connecting: {
            auto c = requesters.connection(State::connecting);
            journal = c->journal;
            made = c;
            break;
        }
        case Requester::connected: {
            auto c = requesters.connection(State::connected);
            journal = c->journal;
            made = c;
            break;
        }
        case Requester::importer: {
            auto i = std::make_shared<RecordingImporter>();
            journal = i->journal;
            made = i;
            break;
        }
        case Requester::plain: {
            auto p = std::make_shared<RecordingRequester>();
            journal = p->journal;
            made = p;
            break;
        }
        case Requester::none:
            journal = std::make_shared<Journal>();
            break;
        }
        return made;
    }

    // A started window, shown unless hidden; the journal notes "(window open)" or "(window closed)".
    std::shared_ptr<CountingWindowController> startedWindow(Requester kind, bool hidden = false,
                                                            WebAuthenticationMode mode = WebAuthenticationMode::openvpn)
    {
        auto window = std::make_shared<CountingWindowController>();
        // The call to requester() has to come before `journal` is used below, because it is what
        // sets it for this window.
        window->start(*platform::URL::parse("https://vpn.example.com/login"), requester(kind), hidden, mode);
        if (!hidden) window->showWindow();
        // The weak pointer keeps the journal from holding the window alive. A window that is gone
        // reads as closed.
        std::weak_ptr<CountingWindowController> weak = window;
        // With this callback an entry can carry the state of the window at the moment of the call,
        // which is how the tests prove that a result is delivered before the window closes.
        journal->windowState = [weak] {
            auto w = weak.lock();
            return std::string(w && w->window()->isVisible() ? " (window open)" : " (window closed)");
        };
        // Drops what starting and showing may have logged, so a test compares only the events it
        // causes itself. The callback stays in place.
        journal->clear();
        return window;
    }

    std::shared_ptr<platform::HeadlessWindowHost> host = std::make_shared<platform::HeadlessWindowHost>();
    Requesters requesters;
    std::shared_ptr<Journal> journal;
};

TEST_F(WebLoginWindowTest, TheRequesterInterfaceAndTheWindowAsBuilt)
{
    // An importer keeps no log and is named "Import".
    ImportFromServer importer(ImportFromServerSheet{}, nullptr);
    // Must do no more than return: this importer was built without a second argument to call upon.
    importer.addLogEntry(LogLevel::error, "ignored");
    EXPECT_EQ(importer.name(), "Import");
    // Checked while compiling: the mode takes a single byte.
    static_assert(sizeof(WebAuthenticationMode) == 1);
    EXPECT_NE(WebAuthenticationMode::aws, WebAuthenticationMode::watchguard);

    // Started hidden, the window exists with its title but is not on screen, and the login has not
    // ended.
    auto window = startedWindow(Requester::connecting, true);
    EXPECT_EQ(window->window()->title(), "Tamberlyn - Office");
    EXPECT_FALSE(window->webView);
    EXPECT_FALSE(window->window()->isVisible());
    EXPECT_FALSE(window->endSession);
    // 0 means that no response has come yet; a load that fails now is logged with HTTP code 0.
    EXPECT_EQ(window->lastStatusCode, 0);
    EXPECT_TRUE(window->firstPageLoad);
    // A hidden start is not final: showing the window later works and puts it at the floating
    // level.
    window->showWindow();
    EXPECT_TRUE(window->window()->isVisible());
    EXPECT_EQ(window->window()->level(), platform::WindowLevel::floating);
}

TEST_F(WebLoginWindowTest, EveryEndStopsTheWebViewOnceAndOnlyTheUsersCloseWhileConnectingIsAFailure)
{
    struct Case {
        const char* name;
        Requester requester;
        std::function<void(CountingWindowController&)> end;
        Strings journal;
    };
    // performClose() acts as the user's press on the close button, while close() is the call the
    // requester makes. Only the first may produce a report, so the two must not be swapped.
    auto userClose = [](CountingWindowController& w) { w.window()->performClose(); };
    auto requesterClose = [](CountingWindowController& w) { w.close(); };
    auto pageDone = [](CountingWindowController& w) {
        w.didReceiveScriptMessage({"jsHandler", platform::PropertyList("{\"type\": \"CONNECT_SUCCESS\"}")});
    };
    // The user's close is a failure unless the connection is up: then it is only logged and the
    // session goes on. Without a requester there is nobody to tell. A close by the requester or
    // after the page's success message is never reported, as both already know the outcome.
    const Case cases[] = {
        {"user, connecting", Requester::connecting, userClose, {"failed:Web Auth User Cancel"}},
        {"user, connected", Requester::connected, userClose, {"log:info:Web Auth manually closed, session allowed to continue."}},
        {"user, importer", Requester::importer, userClose, {"failed:Web Auth User Cancel"}},
        {"user, plain", Requester::plain, userClose, {"failed:Web Auth User Cancel"}},
        {"user, no requester", Requester::none, userClose, {}},
        {"requester, connecting", Requester::connecting, requesterClose, {}},
        {"requester, connected", Requester::connected, requesterClose, {}},
        {"page, connecting", Requester::connecting, pageDone, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto window = startedWindow(c.requester);
        ASSERT_TRUE(window->window()->isVisible());
        c.end(*window);
        // Part of the ending may be queued, so the main queue runs before the journal and the
        // window are checked.
        ASSERT_TRUE(drainMainQueue());
        EXPECT_EQ(journal->events(), c.journal);
        // Exactly one stop, whichever path ended the window; a second one would mean that two
        // paths both did the clean-up.
        EXPECT_EQ(window->stops, 1);
        EXPECT_TRUE(window->endSession);
        EXPECT_FALSE(window->window()->isVisible());
        // An ended window shows itself no more.
        window->showWindow();
        EXPECT_FALSE(window->window()->isVisible());
    }
}

TEST_F(WebLoginWindowTest, AFailedLoadIsLoggedAndEndsTheLoginUnlessCancelledSilentOrEnded)
{
    const platform::WebError timedOut{platform::WebError::timedOut, "The request timed out."};
    const platform::WebError cancelled{platform::WebError::cancelled, "cancelled"};
    // The log text while no response has arrived; the code in it is the initial lastStatusCode of
    // 0.
    const std::string noResponse = "log:error:Error: Authentication URL failed to load. Server returned HTTP code 0.";
    struct Case {
        const char* name;
        WebAuthenticationMode mode;
        long lastStatus;
        platform::WebError error;
        bool ended;
        Strings journal;
    };
    // With no response, or a status such as 404, the log names the HTTP code. After a 200 the code
    // explains nothing, so the error's own text is logged with the status behind it. In aws mode a
    // failure after a response is silent, but before one it is reported like the others. A
    // cancelled load says nothing, and an ended window still logs but no longer reports a failure.
    const Case cases[] = {
        {"no response", WebAuthenticationMode::openvpn, 0, timedOut, false, {noResponse, "failed:Open URL Failed"}},
        {"after 404", WebAuthenticationMode::watchguard, 404, timedOut, false,
         {"log:error:Error: Authentication URL failed to load. Server returned HTTP code 404.", "failed:Open URL Failed"}},
        {"after 200", WebAuthenticationMode::openvpn, 200, timedOut, false,
         {"log:error:Error: Authentication URL failed to load. The request timed out. Last status code: 200",
          "failed:Open URL Failed"}},
        {"cancelled", WebAuthenticationMode::openvpn, 0, cancelled, false, {}},
        {"aws before any response", WebAuthenticationMode::aws, 0, timedOut, false, {noResponse, "failed:Open URL Failed"}},
        {"aws after a response", WebAuthenticationMode::aws, 200, timedOut, false, {}},
        {"ended", WebAuthenticationMode::openvpn, 0, timedOut, true, {noResponse}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto window = startedWindow(Requester::connecting, false, c.mode);
        // Set by hand, since without a web view no response arrives to set it.
        window->lastStatusCode = c.lastStatus;
        if (c.ended) window->close();
        window->navigationFailed(c.error);
        // The queue is not run first: the log entry and the failure must be there, in this order,
        // when navigationFailed() returns.
        EXPECT_EQ(journal->events(), c.journal);
        // The window is the requester's to close.
        EXPECT_EQ(window->window()->isVisible(), !c.ended);
    }
}

// `journal` is the complete list of expected events, so an empty one demands silence. `closed`
// covers three things at once: the window off screen, endSession set and one stop of the web view.
struct MessageCase {
    const char* name;
    Requester requester;
    std::string message;  // JSON text
    Strings journal;
    bool closed;
};

class WebLoginMessageTest : public WebLoginWindowTest {
protected:
    // Each case twice: the page posts the object, then the JSON text of it.
    void run(const std::vector<MessageCase>& cases, bool hidden = false)
    {
        for (const auto& c : cases)
            for (bool asText : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + (asText ? ", as JSON text" : ", as object"));
                auto window = startedWindow(c.requester, hidden);
                // As text the body is the JSON string itself, which the window has to parse; as
                // object it is parsed here, the way a posted object arrives. Both must lead to the
                // same result.
                auto body = asText ? std::optional(platform::PropertyList(c.message)) : platform::webMessageBodyFromJSON(c.message);
                ASSERT_TRUE(body);
                window->didReceiveScriptMessage({"jsHandler", body});
                ASSERT_TRUE(drainMainQueue());
                EXPECT_EQ(journal->events(), c.journal);
                EXPECT_EQ(!window->window()->isVisible(), c.closed);
                EXPECT_EQ(window->endSession, c.closed);
                // A message that is not acted upon must leave the web view running, hence 0 stops
                // and not merely an open window.
                EXPECT_EQ(window->stops, c.closed ? 1 : 0);
                // Keeps the window of the last case, in its JSON text form, for checks after run()
                // returns.
                last = window;
            }
    }
    std::shared_ptr<CountingWindowController> last;
};

TEST_F(WebLoginMessageTest, OutcomesCloseTheWindowWithoutAReportAndActionRequiredShowsAHiddenOne)
{
    // Both outcomes close without a report, even CONNECT_FAILED. The type must be a text in its
    // exact case under the key "type"; otherwise the message is dropped and the window stays as it
    // was.
    run({
        {"success", Requester::connecting, R"({"type": "CONNECT_SUCCESS"})", {}, true},
        {"failure", Requester::connected, R"({"type": "CONNECT_FAILED", "data": "x"})", {}, true},
        {"unknown type", Requester::connecting, R"({"type": "SOMETHING_ELSE"})", {}, false},
        {"type in another case", Requester::connecting, R"({"type": "connect_success"})", {}, false},
        {"no type", Requester::connecting, R"({"data": "CONNECT_SUCCESS"})", {}, false},
        {"type not a text", Requester::connecting, R"({"type": 7})", {}, false},
        {"empty", Requester::connecting, R"({})", {}, false},
    });
    // run() is not used here because the window starts hidden and has to be looked at both before
    // and after the queue runs.
    for (bool asText : {false, true}) {
        auto window = startedWindow(Requester::connecting, true);
        const std::string message = R"({"type": "ACTION_REQUIRED"})";
        window->didReceiveScriptMessage(
            {"jsHandler", asText ? std::optional(platform::PropertyList(message)) : platform::webMessageBodyFromJSON(message)});
        EXPECT_FALSE(window->window()->isVisible());  // queued, after the handler
        ASSERT_TRUE(drainMainQueue());
        EXPECT_TRUE(window->window()->isVisible());
        EXPECT_EQ(window->window()->level(), platform::WindowLevel::floating);
        // Once closed, the same message does nothing.
        window->close();
        window->didReceiveScriptMessage({"jsHandler", platform::PropertyList(message)});
        ASSERT_TRUE(drainMainQueue());
        EXPECT_FALSE(window->window()->isVisible());
    }
    // Bodies that are neither: a number, an array, JSON text of an array, text that is no JSON.
    auto window = startedWindow(Requester::connecting, true);
    // The window is hidden, so a body wrongly taken for ACTION_REQUIRED would bring it on screen.
    // One window receives all of them, which also shows that a bad body does not disturb the next.
    for (const auto& body : {platform::PropertyList(std::int64_t(3)), platform::PropertyList(platform::PropertyList::Array{}),
                             platform::PropertyList("[{\"type\": \"ACTION_REQUIRED\"}]"), platform::PropertyList("ACTION_REQUIRED")})
        window->didReceiveScriptMessage({"jsHandler", body});
    // A message without a body must be ignored as well, not dereferenced.
    window->didReceiveScriptMessage({"jsHandler", std::nullopt});
    ASSERT_TRUE(drainMainQueue());
    EXPECT_FALSE(window->window()->isVisible());
}

TEST_F(WebLoginMessageTest, LocationChangeRetitlesTheWindowWhenItCarriesText)
{
    // The text is appended to the normal title, which gives "Tamberlyn - Plain - Step 2". The
    // login itself goes on.
    run({{"location", Requester::plain, R"({"type": "LOCATION_CHANGE", "data": "Step 2"})", {}, false}});
    EXPECT_EQ(last->window()->title(), "Tamberlyn - Plain - Step 2");
    // Each case has a new window, so nothing is left of "Step 2". Data that is an object carries
    // no text, and the title stays "Tamberlyn - Plain".
    run({{"empty location", Requester::plain, R"({"type": "LOCATION_CHANGE", "data": ""})", {}, false},
         {"location object", Requester::plain, R"({"type": "LOCATION_CHANGE", "data": {"a": "b"}})", {}, false}});
    EXPECT_EQ(last->window()->title(), "Tamberlyn - Plain");
}

TEST_F(WebLoginMessageTest, CloseWindowClosesOnlyTheWindowOfAConnectedConnection)
{
    // CLOSE_WINDOW is what the close hook script posts when a page calls window.close(). Before
    // the connection is up such a call must not end the login, so only the connected case closes,
    // with a log entry and no failure.
    run({
        {"connected", Requester::connected, R"({"type": "CLOSE_WINDOW"})",
         {"log:info:Web Auth requested to be closed, session allowed to continue."}, true},
        {"connecting", Requester::connecting, R"({"type": "CLOSE_WINDOW"})", {}, false},
        {"importer", Requester::importer, R"({"type": "CLOSE_WINDOW"})", {}, false},
        {"plain", Requester::plain, R"({"type": "CLOSE_WINDOW"})", {}, false},
    });
}

TEST_F(WebLoginMessageTest, ProfileMessagesGoToTheImporterBeforeTheWindowClosesAndFailOtherRequesters)
{
    const std::string failed = "failed:Profile Download Failed";
    // For an importer, data must be an object whose values are all texts. If it is but has no
    // "profile", the importer itself is told that the import failed. If it is not, as with the
    // number in "size", the generic failure is reported instead. Requesters that are no importers
    // get that failure too. The window closes in each case, and "(window open)" shows that the
    // importer was called before that.
    run({
        {"success", Requester::importer, R"({"type": "PROFILE_DOWNLOAD_SUCCESS", "data": {"profile": "client\nremote a"}})",
         {"complete:client\nremote a|not text (window open)"}, true},
        {"success, no profile", Requester::importer, R"({"type": "PROFILE_DOWNLOAD_SUCCESS", "data": {"other": "x"}})",
         {"import failed:<none> (window open)"}, true},
        {"success, empty data", Requester::importer, R"({"type": "PROFILE_DOWNLOAD_SUCCESS", "data": {}})",
         {"import failed:<none> (window open)"}, true},
        {"success, data a text", Requester::importer, R"({"type": "PROFILE_DOWNLOAD_SUCCESS", "data": "client"})", {failed}, true},
        {"success, a number in the data", Requester::importer,
         R"({"type": "PROFILE_DOWNLOAD_SUCCESS", "data": {"profile": "client", "size": 6}})", {failed}, true},
        {"success for a connection", Requester::connecting,
         R"({"type": "PROFILE_DOWNLOAD_SUCCESS", "data": {"profile": "client"}})", {failed}, true},
        {"success, no requester", Requester::none, R"({"type": "PROFILE_DOWNLOAD_SUCCESS"})", {}, true},
        {"url", Requester::importer, R"({"type": "PROFILE_DOWNLOAD_URL", "data": "https://vpn.example.com/profile"})",
         {"download:https://vpn.example.com/profile (window open)"}, true},
        {"url without data", Requester::importer, R"({"type": "PROFILE_DOWNLOAD_URL"})", {failed}, true},
        {"url for a connection", Requester::connected, R"({"type": "PROFILE_DOWNLOAD_URL", "data": "https://a/p"})", {failed},
         true},
        {"url, no requester", Requester::none, R"({"type": "PROFILE_DOWNLOAD_URL", "data": "https://a/p"})", {}, true},
        {"failed", Requester::importer, R"({"type": "PROFILE_DOWNLOAD_FAILED"})", {failed}, true},
        {"failed for a connection", Requester::connecting, R"({"type": "PROFILE_DOWNLOAD_FAILED"})", {failed}, true},
        {"failed, no requester", Requester::none, R"({"type": "PROFILE_DOWNLOAD_FAILED"})", {}, true},
    });
}

TEST_F(WebLoginMessageTest, SAMLResultsGoToTheirRequesterAndCloseTheWindowOnlyWhenTheyFit)
{
    // Put into the JSON below by joining strings, so it must hold no quote or backslash.
    const std::string wgURL = "https://vpn.example.com/sslvpn_success.shtml?result=success&user=u&token=t";
    // A result that does not fit is dropped without a report and the window stays open, unlike the
    // profile messages. For aws the requester must be a connection, every value in the data must
    // be a text and "SAMLResponse" must be present: "n": 1 spoils an otherwise good result. A
    // WatchGuard result is taken by a connection and by an importer, but not by a plain requester.
    run({
        {"aws", Requester::connecting, R"({"type": "AWS_SAML_RESULT", "data": {"SAMLResponse": "PHNhbWw+", "RelayState": "r"}})",
         {"aws:PHNhbWw+ (window open)"}, true},
        {"aws, a number among the data", Requester::connecting,
         R"({"type": "AWS_SAML_RESULT", "data": {"SAMLResponse": "PHNhbWw+", "n": 1}})", {}, false},
        {"aws without the response", Requester::connecting, R"({"type": "AWS_SAML_RESULT", "data": {"RelayState": "r"}})", {},
         false},
        {"aws, empty data", Requester::connecting, R"({"type": "AWS_SAML_RESULT", "data": {}})", {}, false},
        {"aws, data a text", Requester::connecting, R"({"type": "AWS_SAML_RESULT", "data": "PHNhbWw+"})", {}, false},
        {"aws for an importer", Requester::importer, R"({"type": "AWS_SAML_RESULT", "data": {"SAMLResponse": "x"}})", {}, false},
        // Without a web view there is no cookie store, so no session identifier.
        {"watchguard", Requester::connecting, R"({"type": "WG_SAML_RESULT", "data": ")" + wgURL + R"("})",
         {"watchguard:" + wgURL + "|<none> (window open)"}, true},
        {"watchguard for an importer", Requester::importer, R"({"type": "WG_SAML_RESULT", "data": ")" + wgURL + R"("})",
         {"importer watchguard:" + wgURL + " (window open)"}, true},
        {"watchguard without data", Requester::connecting, R"({"type": "WG_SAML_RESULT"})", {}, false},
        {"watchguard for a plain requester", Requester::plain, R"({"type": "WG_SAML_RESULT", "data": "https://a/"})", {},
         false},
    });
}

} // namespace

namespace {

// The page origin the success detector compares with: a firewall on a port of its own keeps it.
TEST(WatchguardSuccessOrigin, TheCallbackHostElseTheLoginURLsHostWithItsPort)
{
    // An absent callback host and an empty one are different inputs, which is why the field is
    // optional; an absent origin means that there is none to compare with.
    struct Case {
        const char* url;
        std::optional<std::string> callbackHost;
        std::optional<std::string> origin;
    };
    // Ports 443 for https and 80 for http are dropped as defaults, while 4100 stays, also behind a
    // bracketed IPv6 host. A callback host replaces host and port together, so 4100 does not carry
    // over to "sso.example". An empty callback host gives no origin and does not fall back to the
    // URL's host.
    for (const Case& c : {Case{"https://fw.example/auth/saml/login", std::nullopt, "https://fw.example"},
                          Case{"https://127.0.0.1:4100/auth/saml/login", std::nullopt, "https://127.0.0.1:4100"},
                          Case{"https://fw.example:443/auth/saml/login", std::nullopt, "https://fw.example"},
                          Case{"http://fw.example:80/", std::nullopt, "http://fw.example"},
                          Case{"https://[fd00::1]:4100/x", std::nullopt, "https://[fd00::1]:4100"},
                          Case{"https://fw.example:4100/x", std::string("sso.example"), "https://sso.example"},
                          Case{"https://fw.example:4100/x", std::string(""), std::nullopt}}) {
        auto url = platform::URL::parse(c.url);
        ASSERT_TRUE(url) << c.url;
        // The detector script compares this text with the page's `origin`, in which a browser
        // leaves out a default port. An origin that kept ":443" would never match and the success
        // page would go unnoticed.
        EXPECT_EQ(tamberlyn::watchguardSuccessOrigin(*url, c.callbackHost), c.origin) << c.url;
    }
}

} // namespace
