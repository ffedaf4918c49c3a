// The web sign-in of an import with the real engine on the suite's Xvfb, against the scripted
// Access Server: the page the window loads, the browser identity it sends, the certificate the
// import accepted, and the page's messages back to the import. Then the two-factor enrolment:
// the server's page, signed in with the session's cookies, polling "check_ga".
#include "Tamberlyn/Importers/tests/ImportTestSupport.hpp"
#include "tests/support/WebTestSupport.hpp"

#include "Tamberlyn/Importers/OpenVPNASOnboarding.hpp"
#include "Tamberlyn/WebAuth/Login/OpenVPNASOnboardingWindowController.hpp"

#include "Tamberlyn/Shell/Application.hpp"

#include <algorithm>
#include <sstream>

using namespace importtest;

// Fontconfig and GLib keep their caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libglib-2.0.so\n"; }

namespace {

// The title that the tests below expect for an enrolment that ended without success, whatever the
// cause.
const std::string enrollmentFailed = "Two-Factor Enrollment Failed";

// A Cookie field's pairs, sorted: the web store's order is its own.
std::vector<std::string> pairsOf(const std::string& field)
{
    std::vector<std::string> pairs;
    std::istringstream in(field);
    for (std::string pair; std::getline(in, pair, ';');) {
        // Splitting at the semicolon leaves the space that follows it, so "a=2; b=3" would
        // otherwise give " b=3", which sorts and compares differently.
        pair.erase(0, pair.find_first_not_of(' '));
        pairs.push_back(pair);
    }
    std::sort(pairs.begin(), pairs.end());
    return pairs;
}

// Runs the real importer and web view against the scripted server. Windows, alerts and certificate
// questions go to a headless host that records them and gives the scripted answers, and finished
// profiles arrive at a recording pane. A test scripts its replies, drives the sheet's buttons, and
// runs the main loop until a condition holds.
class ImportWebE2ETest : public platform::webtest::WebTest {
protected:
    void SetUp() override
    {
        WebTest::SetUp();
        // The base may already have skipped the test; the members below then stay unset, which the
        // tear-down allows for.
        if (IsSkipped()) return;
        ASSERT_FALSE(certificateFolder().empty());
        ASSERT_TRUE(server().started());
        platform::Application::shared().setHost(headless);
        // This prompt and the web windows installed next are set for the whole process, not for
        // this object, so the tear-down has to take both back.
        corvantis::crypto::setServerTrustPrompt(presentServerTrustPanel);
        installImportWebWindows();
        sheet = ImportFromServerSheet::make();
        sheet.parentWindow = std::make_shared<platform::Window>(platform::Rect(100, 100, 600, 500),
                                                                platform::WindowStyleMask::titled);
        importer = ImportFromServer::create(sheet, pane);
        sheet.connect(importer);
    }
    void TearDown() override
    {
        // Null when the set-up left early.
        if (importer) {
            // Cancels first and lets the loop run for a moment, so that callbacks of the closing
            // windows still find the importer alive.
            importer->cancelImportConnectionFromServer();
            // A condition that is never true makes this a plain wait that still handles events;
            // the tests below use the same form.
            platform::RunLoop::main().runUntil([] { return false; }, 100ms);
        }
        importer.reset();
        setImportWebWindows({});
        corvantis::crypto::setServerTrustPrompt({});
        WebTest::TearDown();
    }
    static AccessServerFake& server()
    {
        // One server for the whole process, started at first use. The tests share it and its
        // address, and each scripts its own replies.
        static AccessServerFake fake(certificateFolder() / "web", (certificateFolder() / "self.pem").string(),
                                     (certificateFolder() / "self.key").string());
        return fake;
    }
    int trustQuestions() const
    {
        int count = 0;
        // Adds the comparison's result, so each certificate question counts as one.
        for (const auto& r : headless->modalRequests()) count += r.kind == platform::ModalRequest::Kind::trustPanel;
        return count;
    }

    std::shared_ptr<platform::HeadlessWindowHost> headless = std::make_shared<platform::HeadlessWindowHost>();
    ImportFromServerSheet sheet;
    std::shared_ptr<RecordingPane> pane = std::make_shared<RecordingPane>();
    std::shared_ptr<ImportFromServer> importer;

    // The two-factor enrolment's steps and what they left.
    // An import whose REST request asks for enrolment, with Enroll chosen (the alert's first
    // button); the enrolment then meets `replies`.
    void enrol(const std::string& password, std::vector<Reply> replies)
    {
        // The answer 1 accepts the certificate and 0 refuses it. It is scripted for each
        // enrolment, as a new importer asks again.
        headless->scriptModal(corvantis::crypto::serverTrustPanelMessage("Tamberlyn", "127.0.0.1"), answer(1));
        // A test may enrol several times, so the importer of the round before is ended before a
        // new one takes over the same sheet.
        if (importer) importer->cancelImportConnectionFromServer();
        importer = ImportFromServer::create(sheet, pane);
        sheet.connect(importer);
        // A 404 without the web sign-in header leads to the sheet's name and password fields.
        server().script({{404, {}, ""}});
        importer->importConnectionFromServer();
        sheet.addressField->setStringValue(server().address());
        sheet.importButton->performClick();
        // The name field appearing is the sign that the first request has been answered; only then
        // can the credentials be filled in.
        ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return !sheet.nameField->isHidden(); }, 15s));
        platform::RunLoop::main().runUntil([&] { return sheet.importButton->isEnabled(); }, 15s);
        sheet.nameField->setStringValue("user");
        sheet.passwordField->setStringValue(password);
        // Goes ahead of the caller's replies, because the first request made with the credentials
        // is the one told to enrol.
        replies.insert(replies.begin(), Reply{403, {}, "<Message>(9008)</Message>"});
        // The record of requests starts over with this script, so index 0 in the tests is the
        // request refused with 403 and not the earlier probe.
        server().script(replies);
        sheet.importButton->performClick();
        // Returns as soon as the enrolment exists; its requests may still be under way, and the
        // caller waits for the result it wants.
        ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return importer->openvpnASOnboarding != nullptr; }, 15s));
    }
    // The replies that sign in and load `page`: the cookie request's hop and its end, the sign-in.
    std::vector<Reply> signedInTo(const std::string& page, std::vector<Reply> then = {})
    {
        // Four replies for four requests. The first sets a=1 and redirects, the second sets a to 2
        // and adds b=3, the sign-in adds c=4, and the last is the page itself. Replies passed in
        // `then` answer whatever the page asks for next.
        std::vector<Reply> replies{
            settingCookies(302, {"a=1"}, {{"Location", server().address() + "/home"}}),
            settingCookies(200, {"a=2", "b=3"}),
            settingCookies(200, {"c=4"}),
            {200, {{"Content-Type", "text/html"}}, page},
        };
        replies.insert(replies.end(), then.begin(), then.end());
        return replies;
    }
    std::shared_ptr<OpenVPNASOnboardingWindowController> window() const
    {
        // Goes from the importer to the session and on to its window; each step may be missing
        // before or after an enrolment, and the result is then null.
        auto session = std::dynamic_pointer_cast<OpenVPNASOnboarding>(importer->openvpnASOnboarding);
        return session ? std::dynamic_pointer_cast<OpenVPNASOnboardingWindowController>(session->webView) : nullptr;
    }
    bool windowShown() const
    {
        auto w = window();
        // All three conditions are needed, as the controller may exist before its window does, and
        // the window before it is shown.
        return w && w->window() && w->window()->isVisible();
    }
    // The titles of the alerts from the `from`th modal request on.
    std::vector<std::string> alertTitles(std::size_t from = 0) const
    {
        std::vector<std::string> titles;
        const auto& requests = headless->modalRequests();
        // The host's list grows through the whole test, so a test with several rounds passes the
        // size it had when the round began.
        for (std::size_t i = from; i < requests.size(); ++i)
            if (requests[i].kind == platform::ModalRequest::Kind::alert) titles.push_back(requests[i].title);
        return titles;
    }
    // The button is enabled again and no work is running, which is the state after an import has
    // ended in any way.
    bool idle() const { return !importer->processing && sheet.importButton->isEnabled(); }
    std::size_t count(const std::string& methodAndPath) const
    {
        std::size_t n = 0;
        // The text is joined first, then compared, and the result of 0 or 1 is added; the query is
        // part of the path, so "/api/check_ga?poll=5" would not count as "/api/check_ga".
        for (const auto& r : server().requests()) n += r.method + " " + r.path == methodAndPath;
        return n;
    }
};

// A page that posts `message` to its window once it has loaded.
std::string posting(const std::string& message)
{
    // The message goes in as JavaScript source without quotes around it, so callers pass an object
    // literal. Waiting for the load event keeps the message from coming before the page is
    // complete.
    return "<html><body>sign in<script>window.addEventListener('load', function() { window.postMessage(" + message +
           ", '*'); });</script></body></html>";
}

} // namespace

TEST_F(ImportWebE2ETest, ThePageLoadsWithTheQueryAndAgentAndItsProfileReachesThePane)
{
    headless->scriptModal(corvantis::crypto::serverTrustPanelMessage("Tamberlyn", "127.0.0.1"), answer(1));
    // The header on the 404 is what chooses the web sign-in here. In the message the doubled
    // backslash leaves \n for JavaScript to read, so the profile arrives with a real line break.
    server().script({{404, {{"ovpn-webauth", "SAML"}}, ""},
                     {200, {{"Content-Type", "text/html"}},
                      posting("{type: 'PROFILE_DOWNLOAD_SUCCESS', data: {profile: 'client\\nremote vpn.example.com'}}")}});
    importer->importConnectionFromServer();
    sheet.addressField->setStringValue(server().address());
    sheet.importButton->performClick();
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return !pane->imports.empty(); }, 30s));
    EXPECT_EQ(pane->imports[0].profile, "client\nremote vpn.example.com");
    EXPECT_FALSE(pane->imports[0].asText);
    EXPECT_EQ(trustQuestions(), 1) << "the web view takes the certificate the probe's question accepted";
    auto seen = server().requests();
    // Request 0 is the probe and 1 is the page, as this test scripts its replies once.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[1].method, "GET");
    // The comparison ends after the application's name, because the version that follows changes
    // from build to build.
    const std::string query = "/openvpn-api/profile?embedded=true&tls-cryptv2=1&auth=webauth&auth=openurl&auth=crtext"
                              "&nativeAuth=true&retryStartupEvents=false&theme=default&appVersion=Tamberlyn%20";
    EXPECT_EQ(seen[1].path.substr(0, query.size()), query);
    const std::string agent = seen[1].header("User-Agent");
    // Only the end of the agent is fixed; what comes before it is left to the web engine.
    const std::string suffix = " Tamberlyn/" + Application::bundleVersion();
    ASSERT_GE(agent.size(), suffix.size());
    EXPECT_EQ(agent.substr(agent.size() - suffix.size()), suffix) << agent;
    // The profile reaches the pane before the window is let go, so its end needs a wait of its
    // own.
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return !importer->webAuthenticationWindow; }, 5s));
}

TEST_F(ImportWebE2ETest, APageThatReportsAFailedDownloadEndsTheImportWithoutAnAlert)
{
    headless->scriptModal(corvantis::crypto::serverTrustPanelMessage("Tamberlyn", "127.0.0.1"), answer(1));
    server().script({{404, {{"ovpn-webauth", "SAML"}}, ""},
                     {200, {{"Content-Type", "text/html"}}, posting("{type: 'PROFILE_DOWNLOAD_FAILED'}")}});
    importer->importConnectionFromServer();
    sheet.addressField->setStringValue(server().address());
    sheet.importButton->performClick();
    // Waits for the window to open first, so that the next wait, which wants it gone, cannot be
    // met by the time before it opened.
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return importer->webAuthenticationWindow != nullptr; }, 15s));
    ASSERT_TRUE(platform::RunLoop::main().runUntil(
        [&] { return !importer->webAuthenticationWindow && sheet.importButton->isEnabled(); }, 30s));
    EXPECT_TRUE(pane->imports.empty());
    for (const auto& r : headless->modalRequests()) EXPECT_NE(r.kind, platform::ModalRequest::Kind::alert) << r.title;
    // The import chose the web sign-in because of the server's header; a failed one must fall back
    // to automatic so that the next attempt chooses afresh.
    EXPECT_EQ(importer->authenticationMethod, ImportFromServer::AuthenticationMethod::automatic);
}

TEST_F(ImportWebE2ETest, TheSignedInPagePollsUntilEnrolledThenTheImportSignsOutAndRetries)
{
    const auto address = server().address();
    // The password holds &, =, +, % and a space, all of which have a meaning in a form body, so an
    // error in encoding it would show. The page's five polls meet the first five extra replies in
    // turn: "false", "True" in the wrong case, "true" with status 201, "true" on a path that has
    // check_ga only in its query, and a body that merely contains "true". The fifth alone ends the
    // enrolment.
    enrol("a&b=c+d%e f",
          signedInTo(enrolmentPage({"/api/check_ga", "/api/check_ga", "/api/check_ga", "/api/status?check_ga",
                                    "/api/check_ga?poll=5"}),
                     {{200, {}, "false"},
                      {200, {}, "True"},
                      {201, {}, "true"},
                      {200, {}, "true"},
                      {200, {}, "{\"enrolled\": true}"},
                      {302, {{"Location", address + "/"}}, ""},
                      {200, {{"Content-Type", "text/plain"}}, "client\nremote vpn.example.com"}}));
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return !pane->imports.empty(); }, 30s))
        << server().requests().size() << " requests";
    EXPECT_EQ(pane->imports[0].profile, "client\nremote vpn.example.com");
    auto seen = server().requests();
    // One refused request, four to sign in and load the page, five polls, the sign-out and the
    // retry make twelve.
    ASSERT_EQ(seen.size(), 12u);
    EXPECT_EQ(seen[3].method + " " + seen[3].path, "POST /__auth__");
    EXPECT_EQ(seen[3].form.at("password"), std::vector<std::string>{"a&b=c+d%e f"});
    // The page and its requests carry the session's cookies: they were in the web store first.
    EXPECT_EQ(seen[4].method + " " + seen[4].path, "GET /");
    // The web store kept the later value of a, so a=1 from the redirect is gone.
    EXPECT_EQ(pairsOf(seen[4].header("Cookie")), (std::vector<std::string>{"a=2", "b=3", "c=4"}));
    // Requests 5 to 9 are the five polls made by the page.
    for (std::size_t i = 5; i <= 9; ++i) {
        EXPECT_EQ(seen[i].method, "GET") << i;
        EXPECT_EQ(pairsOf(seen[i].header("Cookie")), (std::vector<std::string>{"a=2", "b=3", "c=4"})) << i;
    }
    EXPECT_EQ(seen[9].path, "/api/check_ga?poll=5");
    // Only the last poll ended the enrolment: then the sign-out, its redirect not followed.
    EXPECT_EQ(seen[10].method + " " + seen[10].path, "POST /__logout__");
    // The sign-out is sent by the session and not by the page: its field holds both values of a,
    // in the order in which they were set.
    EXPECT_EQ(seen[10].header("Cookie"), "a=1; a=2; b=3; c=4");
    EXPECT_EQ(seen[11].method, "GET");
    // The same password again, this time in the retry's Basic credentials, where it must come
    // through unchanged as well.
    EXPECT_EQ(basicCredentials(seen[11].header("Authorization")), "user:a&b=c+d%e f");
    // The retry asks for the same thing that was refused with 403 at the start.
    EXPECT_EQ(seen[11].path, seen[0].path);
    EXPECT_EQ(alertTitles(), std::vector<std::string>{"Two-Factor Enrollment Required"});
    EXPECT_EQ(trustQuestions(), 1) << "the session and its web view take the import's acceptance";
    EXPECT_FALSE(windowShown());
}

TEST_F(ImportWebE2ETest, EveryOtherEndOfThePageIsOneFailureAlert)
{
    // The first two cases skip the redirect, so cookie, sign-in and page take three replies
    // instead of four.
    const struct {
        const char* name;
        std::vector<Reply> replies;
        bool userCloses;
    } cases[] = {
        {"the page is a 404", {settingCookies(200, {"a=1"}), settingCookies(200, {"b=2"}), {404, {}, "missing"}}, false},
        {"the page does not answer",
         {settingCookies(200, {"a=1"}), settingCookies(200, {"b=2"}), Reply{200, {}, "", 1, 0, true}},
         false},
        {"a second page finishes",
         signedInTo("<html><body>enrol<script>window.addEventListener('load', function () { "
                    "setTimeout(function () { location.href = '/next'; }, 50); });</script></body></html>",
                    {{200, {{"Content-Type", "text/html"}}, "<html><body>next</body></html>"}}),
         false},
        {"the user closes the window", signedInTo(enrolmentPage({})), true},
    };
    for (const auto& c : cases) {
        // All cases run on one host, so this round's alerts are those after this mark.
        const auto before = headless->modalRequests().size();
        enrol("pw", c.replies);
        if (c.userCloses) {
            // The page has to be on screen before a user could close it.
            ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return windowShown(); }, 15s)) << c.name;
            window()->window()->performClose();
        }
        // The two alerts are the question that started the enrolment and the report of its
        // failure.
        ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return alertTitles(before).size() == 2 && idle(); }, 30s))
            << c.name;
        // Leaves time for a second failure alert to turn up, since closing the window could report
        // an end once more.
        platform::RunLoop::main().runUntil([] { return false; }, 300ms);
        EXPECT_EQ(alertTitles(before), (std::vector<std::string>{"Two-Factor Enrollment Required", enrollmentFailed}))
            << c.name;
        EXPECT_FALSE(windowShown()) << c.name;
        // A failed enrolment neither signs out nor retries, so no profile can arrive.
        EXPECT_EQ(count("POST /__logout__"), 0u) << c.name;
        EXPECT_TRUE(pane->imports.empty()) << c.name;
    }
}

TEST_F(ImportWebE2ETest, AfterCancelThePagesLaterAnswerReachesNobody)
{
    enrol("pw", signedInTo(enrolmentPage({"/api/check_ga", "/api/check_ga", "/api/check_ga"}),
                           {{200, {}, "false"}, Reply{200, {}, "false", 1, 0.5}, {200, {}, "true"}}));
    // Cancel then falls after the second poll has reached the server and before the third, with
    // the page still at work.
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return count("GET /api/check_ga") == 2; }, 15s));
    sheet.cancelButton->performClick();
    // The page goes on polling in the closed window, and its "true" comes.
    EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return count("GET /api/check_ga") == 3; }, 5s));
    // Time for a sign-out or an alert that must not come, now that the page has its "true".
    platform::RunLoop::main().runUntil([] { return false; }, 500ms);
    EXPECT_EQ(alertTitles(), std::vector<std::string>{"Two-Factor Enrollment Required"});
    EXPECT_FALSE(windowShown());
    EXPECT_EQ(count("POST /__logout__"), 0u);
    // One refused request, four to sign in and load the page, and three polls; a sign-out or a
    // retry would make it more than eight.
    EXPECT_EQ(server().requests().size(), 8u);
    EXPECT_TRUE(pane->imports.empty());
}

TEST_F(ImportWebE2ETest, ARequestOpenedAgainReportsTwiceAndEndsTheEnrolmentOnce)
{
    // The flag makes the page open the same request object again for its second poll, so the final
    // "true" is reported twice. Acting on both reports would sign out and retry twice.
    enrol("pw", signedInTo(enrolmentPage({"/api/check_ga", "/api/check_ga"}, true),
                           {{200, {}, "false"},
                            {200, {}, "true"},
                            {302, {{"Location", server().address() + "/"}}, ""},
                            {200, {{"Content-Type", "text/plain"}}, "client\n"}}));
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return !pane->imports.empty(); }, 15s));
    // The first profile is already there; this wait gives a second ending the time to show itself.
    platform::RunLoop::main().runUntil([] { return false; }, 500ms);
    EXPECT_EQ(pane->imports.size(), 1u);
    EXPECT_EQ(count("POST /__logout__"), 1u);
    // One refused request, four to sign in and load the page, two polls, one sign-out and one
    // retry.
    EXPECT_EQ(server().requests().size(), 9u);
    EXPECT_EQ(alertTitles(), std::vector<std::string>{"Two-Factor Enrollment Required"});
}

TEST_F(ImportWebE2ETest, TheWebViewAsksAboutTheCertificateOfAnotherHostOnly)
{
    const std::string otherHost = corvantis::crypto::serverTrustPanelMessage("Tamberlyn", "localhost");
    // The port follows the last colon; the one after the scheme comes earlier in the address.
    const std::string port = server().address().substr(server().address().rfind(':') + 1);
    // The second round shows as well that the yes given for localhost in the first does not carry
    // over to a new import.
    for (const bool accepted : {true, false}) {
        headless->scriptModal(otherHost, answer(accepted ? 1 : 0));
        const auto before = headless->modalRequests().size();
        enrol("pw", signedInTo("<html><body>enrol<script>window.addEventListener('load', function () { "
                               "setTimeout(function () { location.href = 'https://localhost:" + port +
                                   "/next'; }, 50); });</script></body></html>",
                               {{200, {{"Content-Type", "text/html"}}, "<html><body>next</body></html>"}}));
        ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return alertTitles(before).size() == 2 && idle(); }, 15s))
            << accepted;
        // Collects the certificate questions in the order asked and leaves out the alerts, which
        // are recorded in the same list.
        std::vector<std::string> asked;
        const auto& requests = headless->modalRequests();
        for (std::size_t i = before; i < requests.size(); ++i)
            if (requests[i].kind == platform::ModalRequest::Kind::trustPanel) asked.push_back(requests[i].title);
        // The import's acceptance for 127.0.0.1 served the session and the web view; localhost is asked about.
        EXPECT_EQ(asked, (std::vector<std::string>{corvantis::crypto::serverTrustPanelMessage("Tamberlyn", "127.0.0.1"),
                                                   otherHost}))
            << accepted;
        auto seen = server().requests();
        // Five requests lead up to the page. After a refusal the connection to localhost is
        // dropped before anything is sent on it, so the sixth appears only when the certificate
        // was accepted.
        ASSERT_EQ(seen.size(), accepted ? 6u : 5u) << accepted;
        if (accepted) {
            EXPECT_EQ(seen[5].path, "/next");
            // Shows that the request really went to the other host name, although the same server
            // answered it.
            EXPECT_EQ(seen[5].header("Host"), "localhost:" + port);
        }
        // Loaded, a second page; refused, a failed navigation: either ends the enrolment.
        EXPECT_EQ(alertTitles(before).back(), enrollmentFailed) << accepted;
    }
}
