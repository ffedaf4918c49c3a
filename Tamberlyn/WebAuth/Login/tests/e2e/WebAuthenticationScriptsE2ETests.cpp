// What the login window's scripts do in the real engine: the messages a page, a frame, a form or
// the window's own evaluation make them post to the window's handler, and the pages they leave
// alone.
#include "Tamberlyn/WebAuth/Login/WebAuthenticationScripts.hpp"
#include "platform/foundation/PropertyListJSON.hpp"
#include "tests/support/WebTestSupport.hpp"

using namespace platform;
using namespace platform::webtest;

namespace {

namespace scripts = tamberlyn::webauthscripts;
using Strings = std::vector<std::string>;

// Each test loads a page into one web view and looks at what its scripts post to "jsHandler". The
// handler appends every message to one list in the order of arrival, and the tests run the main
// loop until enough messages, or a marker of their own, have come in.
class LoginScriptsE2ETest : public WebTest {
protected:
    void SetUp() override
    {
        WebTest::SetUp();
        // A skip in the base class leaves just its own SetUp, so it has to be asked about here
        // before a view is made.
        if (IsSkipped()) return;
        // Form posts to the response listener are looked at, never followed.
        recorder->allowAction = [](const WebNavigationAction& a) { return a.urlString.find(":35001") == std::string::npos; };
        // Responses are let through whatever their status, so that loads are decided by the action
        // rule above alone.
        recorder->allowResponse = [](long) { return true; };
        view = makeView(recorder);
        ASSERT_TRUE(view);
        // A string body is kept as it is, and any other body is turned into JSON text. The
        // expected texts list the keys in alphabetical order, "data" before "type", even where a
        // page's script writes "type" first.
        ASSERT_TRUE(view->addScriptMessageHandler("jsHandler", [this](const WebScriptMessage& m) {
            if (!m.body) return messages.push_back("none");
            if (m.body->asString()) return messages.push_back(*m.body->asString());
            const Data json = jsonData(*m.body);
            messages.emplace_back(json.begin(), json.end());
        }));
    }
    void TearDown() override
    {
        // The handler captures this fixture, so it is removed before the view is let go. The view
        // is null if the set-up was skipped.
        if (view) view->removeAllScriptMessageHandlers();
        view.reset();
        WebTest::TearDown();
    }

    // What arrived up to a marker posted last: anything the page or script sent before it is in.
    Strings messagesThenMarker()
    {
        // Posted through the same handler as the page's messages, so its arrival shows that those
        // posted earlier have arrived too. This makes it possible to check that nothing was sent
        // without waiting for a fixed time.
        evaluate(*view, "window.webkit.messageHandlers.jsHandler.postMessage('marker');");
        EXPECT_TRUE(RunLoop::main().runUntil([&] { return !messages.empty() && messages.back() == "marker"; }, 10s));
        Strings got = messages;
        // The marker is taken off so that callers see just the page's messages. If it never came,
        // the list is returned as it stands. Either way the list is emptied, so the next call
        // starts fresh.
        if (!got.empty() && got.back() == "marker") got.pop_back();
        messages.clear();
        return got;
    }
    // Waits for at least this many messages and leaves them in the list. Callers that must rule
    // out extra ones follow it with messagesThenMarker().
    bool waitForMessages(std::size_t count)
    {
        return RunLoop::main().runUntil([&] { return messages.size() >= count; }, 10s);
    }

    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<WebView> view;
    Strings messages;
};

TEST_F(LoginScriptsE2ETest, PagesAndTheirFramesReachTheWindowThroughTheRelayAndTheCloseHook)
{
    // The hook goes in at the document's start because the frame's inline script calls
    // window.close() while the document is still being read. The relay comes at the document's
    // end, so the outer page posts its message after the load event, when the relay is listening.
    view->addUserScript(std::string(scripts::messageRelayScript), UserScriptInjectionTime::atDocumentEnd, false);
    view->addUserScript(std::string(scripts::closeHookScript), UserScriptInjectionTime::atDocumentStart, false);
    const std::string frame = pageText("<script>window.parent.postMessage({type: 'FROM_FRAME', data: {n: 1}}, '*');"
                                       "window.close();</script>");
    ASSERT_TRUE(loadAndWait(*view, *recorder,
                            page("<iframe src='" + frame + "'></iframe>"
                                 "<script>window.addEventListener('load', function() {"
                                 "  window.postMessage(JSON.stringify({type: 'CONNECT_SUCCESS'}), '*'); });</script>")));
    ASSERT_TRUE(waitForMessages(3));
    Strings got = messages;
    // The frame and the page load independently, so the three messages can come in any order.
    // Sorting makes the comparison independent of it.
    std::sort(got.begin(), got.end());
    // The frame's own close is the hook's message; its post to the page is relayed by the page.
    EXPECT_EQ(got, (Strings{R"({"data":{"n":1},"type":"FROM_FRAME"})", R"({"type":"CLOSE_WINDOW"})",
                            R"({"type":"CONNECT_SUCCESS"})"}));
    messages.clear();
    // Now the outer page itself closes, and that must give exactly one more message.
    evaluate(*view, "window.close();");
    EXPECT_EQ(messagesThenMarker(), Strings{R"({"type":"CLOSE_WINDOW"})"});
}

TEST_F(LoginScriptsE2ETest, TheWatchGuardDetectorReportsOnlyItsServersSuccessPage)
{
    const URL success = url("/sslvpn_success.shtml?sid=abc&user=u");
    // The detector is given scheme, host and port. The test server's port is therefore taken from
    // the address itself.
    const std::string origin = "https://" + success.host().value_or("") + ":" + std::to_string(success.port().value_or(0));
    view->addUserScript(scripts::watchguardDetectorScript(origin), UserScriptInjectionTime::atDocumentStart, false);
    ASSERT_TRUE(loadAndWait(*view, *recorder, success));
    ASSERT_TRUE(waitForMessages(1));
    // The reported data is the full address with its query, so "sid" and "user" reach the window
    // unchanged.
    EXPECT_EQ(messagesThenMarker(), Strings{R"({"data":")" + success.string() + R"(","type":"WG_SAML_RESULT"})"});

    // Another page of the server, and the success page of another server, say nothing.
    ASSERT_TRUE(loadAndWait(*view, *recorder, url("/sslvpn_success.shtml.bak")));
    EXPECT_EQ(messagesThenMarker(), Strings{});
    // Without this the first detector would stay in the view and report the success page again,
    // hiding whether the second one, made for another server, keeps quiet.
    view->removeAllUserScripts();
    view->addUserScript(scripts::watchguardDetectorScript("https://vpn.example.com"),
                        UserScriptInjectionTime::atDocumentStart, false);
    ASSERT_TRUE(loadAndWait(*view, *recorder, success));
    EXPECT_EQ(messagesThenMarker(), Strings{});
}

TEST_F(LoginScriptsE2ETest, TheFormInterceptorSendsOnlyFormsPostingToTheResponseListener)
{
    view->addUserScript(scripts::awsFormInterceptorScript(), UserScriptInjectionTime::atDocumentStart, false);
    // The address AWS's page posts its response to, as the OpenVPN program listens for it.
    const std::string form = "<form id='saml' method='post' action='http://127.0.0.1:35001/'>"
                             "<input name='SAMLResponse' value='PHNhbWw+'><input name='RelayState' value='r'>"
                             "<button>go</button></form>"
                             "<form id='other' method='post' action='/echo'><input name='SAMLResponse' value='x'>"
                             "<button>go</button></form>";
    // Both fields of the form arrive in one object under "data", and the "+" in the response value
    // has to survive as it is.
    const std::string sent = R"({"data":{"RelayState":"r","SAMLResponse":"PHNhbWw+"},"type":"AWS_SAML_RESULT"})";
    struct Case {
        const char* name;
        const char* script;
        Strings expected;
    };
    // A click raises a submit event, while a form's own submit() does not, so the interceptor has
    // to catch both ways. The third form carries a SAMLResponse field too but posts elsewhere. Its
    // default action is prevented so that the page stays loaded and the marker is posted from it.
    const Case cases[] = {
        {"a clicked submit button", "document.querySelector('#saml button').click();", {sent}},
        {"the page's own submit()", "document.getElementById('saml').submit();", {sent}},
        {"another form", "document.querySelector('#other input').form.addEventListener('submit', function(e) {"
                         " e.preventDefault(); }); document.querySelector('#other button').click();",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The page is loaded anew for each case, so no form has been submitted before, and
        // messages from the load are dropped before the script runs.
        ASSERT_TRUE(loadAndWait(*view, *recorder, page(form)));
        messages.clear();
        evaluate(*view, c.script);
        // Waits first, as the submission's message may come after the evaluation has returned.
        // Where nothing is expected there is nothing to wait for, and the marker alone shows that
        // no message was sent.
        if (!c.expected.empty()) ASSERT_TRUE(waitForMessages(c.expected.size()));
        EXPECT_EQ(messagesThenMarker(), c.expected);
    }
}

// The results are put into script text and have to come out of it unchanged. The JSON text of the
// first arrives as an object under "data", the address of the second as a plain string with its
// "&" intact.
TEST_F(LoginScriptsE2ETest, TheWindowsOwnScriptsPostTheResultTheyCarry)
{
    ASSERT_TRUE(loadAndWait(*view, *recorder, page("<title>result</title>")));
    evaluate(*view, scripts::awsResultScript(R"({"SAMLResponse":"PHNhbWw+","RelayState":"r"})"));
    evaluate(*view, scripts::profileDownloadScript("https://vpn.example.com/rest/GetUserlogin?a=1&b=2"));
    ASSERT_TRUE(waitForMessages(2));
    EXPECT_EQ(messagesThenMarker(),
              (Strings{R"({"data":{"RelayState":"r","SAMLResponse":"PHNhbWw+"},"type":"AWS_SAML_RESULT"})",
                       R"({"data":"https://vpn.example.com/rest/GetUserlogin?a=1&b=2","type":"PROFILE_DOWNLOAD_URL"})"}));
}

} // namespace
