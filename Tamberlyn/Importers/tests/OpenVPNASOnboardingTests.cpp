// The two-factor enrolment session against the python stand-in: the cookie request and its
// redirect hops, the sign-in's fields, the failures that end in "Two-Factor Enrollment Failed",
// Cancel at each stage, the sign-out and server trust.
#include "ImportTestSupport.hpp"

#include "Tamberlyn/Importers/OpenVPNASOnboarding.hpp"
#include "Tamberlyn/WebAuth/Login/OpenVPNASOnboardingWindowController.hpp"

#include "CorvantisCrypto/Certificates/Certificate.hpp"

#include "platform/ui/Workspace.hpp"

#include <atomic>
#include <mutex>

namespace importtest {
namespace {

using corvantis::crypto::Certificate;

// The answer to the first request, for the typed address; it takes the importer on to its
// credentials stage.
const Reply restServer{404, {}, ""};
// The answer to the request with the credentials that makes the importer offer the enrolment.
const Reply needsEnrolment{403, {}, "<Message>(9008)</Message>"};
// Title and text joined by a bar, the form in which alerts() lists what was shown.
const std::string enrollmentFailed =
    "Two-Factor Enrollment Failed|An error occurred during two-factor enrollment. The server may be unavailable, "
    "authentication may have failed, you may not be authorised to set up two-factor authentication, or the "
    "enrollment attempt was cancelled. If you continue to experience problems with two-factor enrollment please "
    "visit the webpage manually or contact your VPN provider.";

std::string cookieText(const std::vector<platform::HTTPCookie>& cookies)
{
    auto fields = platform::HTTPCookie::requestHeaderFields(cookies);
    return fields.empty() ? std::string("<none>") : fields.front().value;
}

// Held jointly by the fixture and the windows it hands out, so what a window did can still be read
// after the window itself is gone.
struct WindowRecord {
    std::mutex lock;
    std::vector<std::string> starts; // "url|cookies the session held then"
    int closed = 0;
};

// Takes the place of the web window: it loads nothing and only notes that it was started and
// closed. A test can so run the session up to the window and on to its end without a page.
class RecordingWindow : public OnboardingWindow {
public:
    explicit RecordingWindow(std::shared_ptr<WindowRecord> record) : record_(std::move(record)) {}
    void start(const std::shared_ptr<OpenVPNASOnboarding>& onboarding, const platform::URL& url) override
    {
        std::lock_guard lock(record_->lock);
        // The cookies are written out as text at once, because the session's list can still grow,
        // as it does at the sign-out.
        record_->starts.push_back(url.string() + "|" + cookieText(onboarding->cookies));
    }
    void close() override
    {
        std::lock_guard lock(record_->lock);
        ++record_->closed;
    }

private:
    std::shared_ptr<WindowRecord> record_;
};

// Puts the real enrolment session behind the importer and replaces what lies beyond it: the window
// by a recording one, the browser by a list of addresses. enrol() takes an import from the typed
// address to a running session; the tests then wait on the window record, the alerts or the
// server's request log.
class EnrolmentTest : public ImportTest {
protected:
    void SetUp() override
    {
        ImportTest::SetUp();
        setTwoFactorEnrollmentStarter(OpenVPNASOnboarding::starter());
        // The lambda holds the shared record and not the fixture, so a maker or window that lives
        // longer refers to nothing destroyed.
        setOnboardingWindowMaker([record = record] { return std::make_shared<RecordingWindow>(record); });
        platform::Workspace::setURLOpener([opened = opened](const std::string& url) {
            opened->push_back(url);
            return true;
        });
    }
    void TearDown() override
    {
        ImportTest::TearDown();
        // The starter, the window maker and the URL opener are set for the whole process, so they
        // are emptied again for the tests that follow.
        setTwoFactorEnrollmentStarter({});
        setOnboardingWindowMaker({});
        platform::Workspace::setURLOpener({});
    }

    // A fresh import at its credentials stage, its REST request answered with 9008 and Enroll
    // chosen; the enrolment then meets `replies`.
    void enrol(const std::string& username, const std::string& password, std::vector<Reply> replies)
    {
        // A new host starts with no alerts or answers on record. In a loop over several
        // enrolments, a count such as two alerts is therefore of one enrolment, not of all so far.
        // Answers scripted before this call are lost with the old host.
        host = std::make_shared<platform::HeadlessWindowHost>();
        platform::Application::shared().setHost(host);
        // Ended before it is replaced, so an enrolment still open from an earlier round can't use
        // up the replies meant for this one.
        if (importer) importer->cancelImportConnectionFromServer();
        importer = ImportFromServer::create(sheet, pane);
        sheet.connect(importer);
        selfSigned().script({restServer});
        acceptCertificates();
        open(selfSigned().address());
        clickImport();
        ASSERT_TRUE(waitUntilIdle());
        ASSERT_TRUE(credentialsStage());
        sheet.nameField->setStringValue(username);
        sheet.passwordField->setStringValue(password);
        replies.insert(replies.begin(), needsEnrolment);
        // A new script also starts the request log afresh. Entry 0 is then the request answered
        // with 9008, and the enrolment's own requests begin at entry 1.
        selfSigned().script(replies);
        clickImport();
        // Returns as soon as the session exists, with its requests still under way, so each test
        // waits for the step it needs.
        ASSERT_TRUE(waitFor([&] { return importer->openvpnASOnboarding != nullptr; }));
    }
    // Null while the importer has no session, as the cast of a null pointer gives null.
    std::shared_ptr<OpenVPNASOnboarding> onboarding() const
    {
        return std::dynamic_pointer_cast<OpenVPNASOnboarding>(importer->openvpnASOnboarding);
    }
    std::vector<std::string> windowStarts() const
    {
        // The list is copied under the lock, so the caller can compare it without holding the
        // lock.
        std::lock_guard lock(record->lock);
        return record->starts;
    }
    int windowsClosed() const
    {
        std::lock_guard lock(record->lock);
        return record->closed;
    }

    std::shared_ptr<WindowRecord> record = std::make_shared<WindowRecord>();
    std::shared_ptr<std::vector<std::string>> opened = std::make_shared<std::vector<std::string>>();
};

// Each cookie gets a Set-Cookie header of its own, placed after the headers in `more`. Path=/
// makes a cookie set at one address valid for the others, such as /home and /__auth__.
Reply withCookies(int status, std::vector<std::string> cookies, std::vector<std::pair<std::string, std::string>> more = {})
{
    Reply reply{status, std::move(more), ""};
    for (auto& c : cookies) reply.headers.emplace_back("Set-Cookie", c + "; Path=/; Secure; HttpOnly");
    return reply;
}

TEST_F(EnrolmentTest, SignsInWithTheCookiesOfEveryHopAndOpensTheWindowWithAllOfThem)
{
    const auto address = selfSigned().address();
    // The space, "&", "=", "+" and "%" all mean something in a form body. The server's parsed form
    // has to give them back unchanged, which fails if one is sent unescaped.
    enrol("us er", "a&b=c+d%e f",
          {withCookies(302, {"a=1"}, {{"Location", address + "/home"}}), withCookies(200, {"a=2", "b=3"}),
           withCookies(200, {"c=4"})});
    ASSERT_TRUE(waitFor([&] { return !windowStarts().empty(); }));
    // a=1 comes from the redirect, a=2 and b=3 from the page it leads to and c=4 from the sign-in.
    // The second value of "a" is added to the first and doesn't replace it.
    EXPECT_EQ(windowStarts(), std::vector<std::string>{address + "|a=1; a=2; b=3; c=4"});
    auto seen = selfSigned().requests();
    // The request answered with 9008, the two hops of the cookie request and the sign-in.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[1].method + " " + seen[1].path, "GET /");
    EXPECT_EQ(seen[1].header("Cookie"), "<none>");
    EXPECT_EQ(seen[2].method + " " + seen[2].path, "GET /home");
    const auto& signIn = seen[3];
    EXPECT_EQ(signIn.method + " " + signIn.path, "POST /__auth__");
    EXPECT_EQ(signIn.header("X-OpenVPN"), "1");
    EXPECT_EQ(signIn.header("X-CWS-Proto-Ver"), "2");
    EXPECT_EQ(signIn.header("Content-Type"), "application/x-www-form-urlencoded; charset=UTF-8");
    // Both copies of the cookie set twice, in the order they came.
    EXPECT_EQ(signIn.header("Cookie"), "a=1; a=2; b=3");
    EXPECT_EQ(signIn.form.at("username"), std::vector<std::string>{"us er"});
    EXPECT_EQ(signIn.form.at("password"), std::vector<std::string>{"a&b=c+d%e f"});
    // The importer's acceptance was copied in: nothing asked again.
    EXPECT_EQ(trustQuestions(), 1);
    EXPECT_TRUE(alerts() == std::vector<std::string>{enrollmentOffer});
    // The import stays open for as long as the enrolment window does.
    EXPECT_TRUE(importer->processing);
}

TEST_F(EnrolmentTest, TheSignOutSendsTheCookiesAndDoesNotFollowItsRedirect)
{
    enrol("user", "pw", {withCookies(200, {"a=1"}), withCookies(200, {"b=2"})});
    ASSERT_TRUE(waitFor([&] { return !windowStarts().empty(); }));
    // Only one reply is scripted: following the redirect would make a second request and break the
    // count of one below.
    selfSigned().script({withCookies(302, {"c=3"}, {{"Location", selfSigned().address() + "/signed-out"}})});
    // Atomic because the completion may run on another thread. 0 means no answer yet, -1 an error
    // and -2 a response that isn't HTTP, so each of these is told apart from a real status.
    std::atomic<int> status = 0;
    onboarding()->logout([&](auto, auto response, auto error) {
        auto http = std::dynamic_pointer_cast<platform::HTTPURLResponse>(response);
        status = error ? -1 : http ? http->statusCode() : -2;
    });
    ASSERT_TRUE(waitFor([&] { return status != 0; }));
    EXPECT_EQ(status, 302);
    auto seen = selfSigned().requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method + " " + seen[0].path, "POST /__logout__");
    // c=3 is missing here because it only arrives with the answer to this very request.
    EXPECT_EQ(seen[0].header("Cookie"), "a=1; b=2");
    // The hop's cookie is kept all the same.
    EXPECT_EQ(cookieText(onboarding()->cookies), "a=1; b=2; c=3");
}

TEST_F(EnrolmentTest, EveryFailedStepEndsInTheFailureAlertAndEndsTheImport)
{
    // Each row's replies stop at the step that fails. A 204 fails although it sets a cookie, so a
    // successful status alone isn't enough for the sign-in, and a 200 without a cookie fails
    // before any sign-in is sent.
    const struct {
        const char* name;
        std::vector<Reply> replies;
    } cases[] = {
        {"sign-in 204", {withCookies(200, {"a=1"}), withCookies(204, {"b=2"})}},
        {"sign-in 401", {withCookies(200, {"a=1"}), withCookies(401, {})}},
        {"no cookie set", {Reply{200, {}, ""}}},
        {"cookie request dropped", {Reply{200, {}, "", 1, 0, true}}},
        {"sign-in dropped", {withCookies(200, {"a=1"}), Reply{200, {}, "", 1, 0, true}}},
    };
    for (const auto& c : cases) {
        enrol("user", "pw", c.replies);
        // The first alert is the offer to enrol, the second the failure.
        ASSERT_TRUE(waitFor([&] { return alerts().size() == 2; })) << c.name;
        ASSERT_TRUE(waitUntilIdle()) << c.name;
        EXPECT_EQ(alerts().back(), enrollmentFailed) << c.name;
        EXPECT_EQ(host->modalRequests().back().buttons, (std::vector<std::string>{"OK", "Visit Webpage"})) << c.name;
        EXPECT_TRUE(windowStarts().empty()) << c.name;
        EXPECT_TRUE(addressStage()) << c.name;
        // The failure alert offers the webpage, but nothing may be opened unless that button is
        // chosen.
        EXPECT_TRUE(opened->empty()) << c.name;
    }
}

TEST_F(EnrolmentTest, VisitWebpageOpensTheTypedAddress)
{
    enrol("user", "pw", {withCookies(200, {"a=1"}), withCookies(401, {})});
    // Scripted after enrol(), which replaces the host. The first button's value plus one is the
    // second button, "Visit Webpage".
    host->scriptAlert("Two-Factor Enrollment Failed", answer(platform::ModalResponse::alertFirstButtonReturn + 1));
    ASSERT_TRUE(waitFor([&] { return alerts().size() == 2; }));
    ASSERT_TRUE(waitUntilIdle());
    // The expected address is put through serverURL as the importer's own form of what was typed,
    // since the typed text itself may differ from it.
    EXPECT_EQ(*opened, std::vector<std::string>{ImportFromServer::serverURL(selfSigned().address())->string()});
}

TEST_F(EnrolmentTest, CancelAtAnyStageReportsNothing)
{
    // The counts include the request answered with 9008: 2 is that one and the cookie request, 3
    // adds the sign-in.
    const struct {
        const char* name;
        std::vector<Reply> replies;
        std::size_t requestsBeforeCancel; // by the stand-in's log
        bool windowOpen;
    } cases[] = {
        {"during the cookie request", {Reply{200, {{"Set-Cookie", "a=1"}}, "", 1, 1.0}, withCookies(200, {})}, 2, false},
        {"during the sign-in", {withCookies(200, {"a=1"}), Reply{401, {}, "", 1, 1.0}}, 3, false},
        {"with the window open", {withCookies(200, {"a=1"}), withCookies(200, {"b=2"})}, 3, true},
    };
    for (const auto& c : cases) {
        // enrol() renews the host but not this record, so the starts and closings of the row
        // before have to be cleared by hand.
        record->starts.clear();
        record->closed = 0;
        enrol("user", "pw", c.replies);
        // The server logs a request before its delayed reply goes out, so Cancel falls between the
        // two.
        ASSERT_TRUE(waitFor([&] { return selfSigned().requests().size() >= c.requestsBeforeCancel; })) << c.name;
        if (c.windowOpen) ASSERT_TRUE(waitFor([&] { return !windowStarts().empty(); })) << c.name;
        clickCancel();
        EXPECT_TRUE(onboarding()->canceled) << c.name;
        // The delayed reply comes and goes: once the server has sent it, a moment for a wrong
        // handling of it to show.
        ASSERT_TRUE(waitFor([&] { return selfSigned().answered() >= c.requestsBeforeCancel; })) << c.name;
        // The condition never holds, so this only keeps the main loop running for the given time;
        // its false result is expected.
        waitFor([] { return false; }, 100ms);
        EXPECT_EQ(alerts(), std::vector<std::string>{enrollmentOffer}) << c.name;
        EXPECT_EQ(windowStarts().size(), c.windowOpen ? 1u : 0u) << c.name;
        EXPECT_EQ(windowsClosed(), c.windowOpen ? 1 : 0) << c.name;
        EXPECT_FALSE(importer->processing) << c.name;
        // Cancel sends nothing more, not even a sign-out when the window was already open.
        EXPECT_EQ(selfSigned().requests().size(), c.requestsBeforeCancel) << c.name;
    }
}

TEST_F(EnrolmentTest, ACertificateAcceptedForAHostIsNotAskedAgainForIt)
{
    std::ifstream file(certificateFolder() / "self.pem");
    // The extra parentheses round the first argument keep this from being read as the declaration
    // of a function.
    const std::string pem((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto certificate = Certificate::fromPemString(pem);
    ASSERT_TRUE(certificate);
    // The session starts with one accepted pair of certificate and host, the way the importer
    // passes on what the user has already accepted.
    auto session = OpenVPNASOnboarding::create(*platform::URL::parse("https://127.0.0.1/"), "u", "p", nullptr,
                                               {{certificate, "127.0.0.1"}});
    EXPECT_TRUE(session->isTrusted(certificate, "127.0.0.1"));
    EXPECT_EQ(trustQuestions(), 0);
    const auto otherHost = corvantis::crypto::serverTrustPanelMessage("Tamberlyn", "localhost");
    host->scriptModal(otherHost, answer(0));
    // The same certificate under another host name is a new question. A refusal isn't remembered,
    // so the next call asks again; an acceptance is, so the call after that doesn't. Two questions
    // therefore cover the three calls for localhost.
    EXPECT_FALSE(session->isTrusted(certificate, "localhost"));
    EXPECT_EQ(trustQuestions(), 1);
    host->scriptModal(otherHost, answer(1));
    EXPECT_TRUE(session->isTrusted(certificate, "localhost"));
    EXPECT_TRUE(session->isTrusted(certificate, "localhost"));
    EXPECT_EQ(trustQuestions(), 2);
    // The pair given at the start and the one accepted for localhost; the refusal left no entry.
    EXPECT_EQ(session->trustedCertsForSession.size(), 2u);
}

TEST_F(EnrolmentTest, ChallengesThatGiveNoUsableChainAreCancelled)
{
    using Disposition = platform::URLSessionAuthChallengeDisposition;
    auto session = OpenVPNASOnboarding::create(*platform::URL::parse("https://127.0.0.1/"), "u", "p", nullptr, {});
    auto trust = [](std::vector<std::vector<std::uint8_t>> chain) {
        return std::make_shared<const platform::URLServerTrust>(platform::URLServerTrust{"127.0.0.1", std::move(chain)});
    };
    // A challenge of another method is left to the default handling. One about server trust has to
    // be cancelled when there is no certificate to judge, and without asking the user, as the
    // count of questions at the end shows.
    const struct {
        const char* name;
        std::string method;
        std::shared_ptr<const platform::URLServerTrust> trust;
        Disposition expected;
    } cases[] = {
        {"another method", "NSURLAuthenticationMethodHTTPBasic", nullptr, Disposition::performDefaultHandling},
        {"no trust", platform::URLAuthenticationMethodServerTrust, nullptr, Disposition::cancelAuthenticationChallenge},
        {"empty chain", platform::URLAuthenticationMethodServerTrust, trust({}), Disposition::cancelAuthenticationChallenge},
        {"not a certificate", platform::URLAuthenticationMethodServerTrust, trust({{0x30, 0x03, 0x01}}),
         Disposition::cancelAuthenticationChallenge},
    };
    for (const auto& c : cases) {
        platform::URLAuthenticationChallenge challenge;
        challenge.protectionSpace = {"127.0.0.1", 443, "https", c.method, c.trust};
        // Empty until the handler is called, so a challenge that is never answered fails the
        // comparison. The check follows at once, which means the answer has to come within the
        // call.
        std::optional<Disposition> answered;
        session->handleChallenge(challenge, [&](Disposition d, auto) { answered = d; });
        EXPECT_EQ(answered, c.expected) << c.name;
    }
    EXPECT_EQ(trustQuestions(), 0);
}

// The onboarding window without an engine (no display: no web view), its events given directly.
class OnboardingWindowTest : public EnrolmentTest {
protected:
    void SetUp() override
    {
        EnrolmentTest::SetUp();
        // Has to follow the base's SetUp, which installs the recording window's maker.
        setOnboardingWindowMaker(OpenVPNASOnboardingWindowController::maker());
    }
    // An enrolment whose sign-in succeeded, with its window.
    std::shared_ptr<OpenVPNASOnboardingWindowController> openWindow()
    {
        enrol("user", "pw", {withCookies(200, {"a=1"}), withCookies(200, {"b=2"})});
        // Gives null when no window appears in time, so callers have to check the result before
        // they use it.
        if (!waitFor([&] { return onboarding()->webView != nullptr; })) return nullptr;
        return std::dynamic_pointer_cast<OpenVPNASOnboardingWindowController>(onboarding()->webView);
    }
    // Wraps a body the way the page's script delivers it, under the handler name "jsHandler".
    static platform::WebScriptMessage message(platform::PropertyList::Dictionary body)
    {
        return {"jsHandler", platform::PropertyList(std::move(body))};
    }
    // A well-formed report of one request the page made: its address, its status as a number and
    // its answer as text.
    static platform::WebScriptMessage check(const std::string& url, std::int64_t status, const std::string& response)
    {
        return message({{"url", platform::PropertyList(url)},
                        {"status", platform::PropertyList(status)},
                        {"response", platform::PropertyList(response)}});
    }
};

TEST_F(OnboardingWindowTest, ACompletedCheckClosesTheWindowSignsOutAndImportsAgain)
{
    // The second path shows that a query after check_ga doesn't keep the check from being
    // recognised.
    for (const std::string path : {"/api/check_ga", "/api/check_ga?poll=3"}) {
        // The pane is kept from one enrolment to the next, so the import of the round before has
        // to be removed for the count of one to hold.
        pane->imports.clear();
        auto window = openWindow();
        ASSERT_TRUE(window) << path;
        ASSERT_TRUE(window->window());
        EXPECT_EQ(window->window()->title(), "Tamberlyn - Import From Server");
        EXPECT_EQ(window->window()->frame().size.width, 600);
        EXPECT_EQ(window->window()->frame().size.height, 1100);
        // The redirect answers the sign-out and the 200 the import that follows. Were the redirect
        // followed, it would take the second reply and the import would have none.
        selfSigned().script({Reply{302, {{"Location", selfSigned().address() + "/"}}, ""}, {200, {}, "client\n"}});
        window->didReceiveScriptMessage(check(selfSigned().address() + path, 200, "{\"enrolled\": true}"));
        // Set within the call itself, before the sign-out has been answered, so later events
        // already find the session ended.
        EXPECT_TRUE(window->endSession) << path;
        ASSERT_TRUE(waitUntilIdle()) << path;
        ASSERT_EQ(pane->imports.size(), 1u) << path;
        auto seen = selfSigned().requests();
        ASSERT_EQ(seen.size(), 2u) << path;
        EXPECT_EQ(seen[0].method + " " + seen[0].path, "POST /__logout__");
        EXPECT_EQ(seen[1].method, "GET");
        // The second import sends the name and password typed for the first; nothing is asked
        // again.
        EXPECT_EQ(basicCredentials(seen[1].header("Authorization")), "user:pw");
        EXPECT_EQ(alerts(), std::vector<std::string>{enrollmentOffer}) << path;
    }
}

TEST_F(OnboardingWindowTest, OtherMessagesAreIgnored)
{
    auto window = openWindow();
    ASSERT_TRUE(window);
    const auto address = selfSigned().address();
    // Starts the log afresh after the sign-in, so a single sign-out or import request would show
    // below.
    selfSigned().script({});
    using PL = platform::PropertyList;
    // Apart from the bodies that are missing or no dictionary, each row spoils one part of an
    // accepted report: check_ga in the path of a valid URL, the number 200 as status, and a text
    // with "true" in lower case as response.
    const struct {
        const char* name;
        platform::WebScriptMessage message;
    } cases[] = {
        {"True only", check(address + "/check_ga", 200, "True")},
        {"status 201", check(address + "/check_ga", 201, "true")},
        {"check_ga in the query only", check(address + "/status?check_ga", 200, "true")},
        {"polling, not yet", check(address + "/check_ga", 200, "false")},
        {"not a dictionary", {"jsHandler", PL(std::string("check_ga true"))}},
        {"no body", {"jsHandler", std::nullopt}},
        {"no url", message({{"status", PL(std::int64_t(200))}, {"response", PL(std::string("true"))}})},
        {"status as text", message({{"url", PL(address + "/check_ga")}, {"status", PL(std::string("200"))},
                                    {"response", PL(std::string("true"))}})},
        {"response not text", message({{"url", PL(address + "/check_ga")}, {"status", PL(std::int64_t(200))},
                                       {"response", PL(true)}})},
        {"url no URL", check("not a url at all", 200, "true")},
    };
    // All of them go to the same window, so one check afterwards covers every row: a single
    // accepted message would have ended the session.
    for (const auto& c : cases) window->didReceiveScriptMessage(c.message);
    waitFor([] { return false; }, 300ms);
    EXPECT_FALSE(window->endSession);
    EXPECT_TRUE(importer->processing);
    EXPECT_TRUE(selfSigned().requests().empty());
    EXPECT_EQ(alerts(), std::vector<std::string>{enrollmentOffer});
}

TEST_F(OnboardingWindowTest, EveryOtherEndingIsOneFailureAlert)
{
    // One finished page is part of a normal enrolment; the second ends it. Closing the window is
    // allowed, but counts as a failure just the same.
    const struct {
        const char* name;
        std::function<void(OpenVPNASOnboardingWindowController&)> event;
    } cases[] = {
        {"a second finished page", [](auto& w) { w.pageFinished(); w.pageFinished(); }},
        {"a failed navigation", [](auto& w) { w.endInFailure(); }},
        {"the user closing", [](auto& w) { EXPECT_TRUE(w.windowShouldClose()); }},
    };
    for (const auto& c : cases) {
        auto window = openWindow();
        ASSERT_TRUE(window) << c.name;
        c.event(*window);
        // Whatever comes after the end reaches nobody.
        window->endInFailure();
        // A report that would otherwise complete the enrolment; after the end it may not turn the
        // failure into a success.
        window->didReceiveScriptMessage(check(selfSigned().address() + "/check_ga", 200, "true"));
        ASSERT_TRUE(waitUntilIdle()) << c.name;
        // Exactly one failure alert, although endInFailure() was called again after the event.
        EXPECT_EQ(alerts(), (std::vector<std::string>{enrollmentOffer, enrollmentFailed})) << c.name;
        EXPECT_TRUE(window->endSession) << c.name;
    }
    EXPECT_TRUE(OpenVPNASOnboardingWindowController::allowsResponse(200));
    EXPECT_TRUE(OpenVPNASOnboardingWindowController::allowsResponse(302));
    EXPECT_FALSE(OpenVPNASOnboardingWindowController::allowsResponse(404));
    EXPECT_FALSE(OpenVPNASOnboardingWindowController::allowsResponse(0));
}

TEST_F(OnboardingWindowTest, AfterCancelNoEventReachesTheImporter)
{
    auto window = openWindow();
    ASSERT_TRUE(window);
    // Uses up the one finished page that is allowed. The call after Cancel is then the second,
    // which would end in the failure alert if the session were still open.
    window->pageFinished();
    clickCancel();
    EXPECT_TRUE(window->endSession);
    // Cleared after Cancel, so the log shows only what the late events cause, which has to be
    // nothing.
    selfSigned().script({});
    window->pageFinished();
    window->endInFailure();
    // The window may still be closed after the session has ended, but closing it no longer reports
    // a failure.
    EXPECT_TRUE(window->windowShouldClose());
    window->didReceiveScriptMessage(check(selfSigned().address() + "/check_ga", 200, "true"));
    waitFor([] { return false; }, 300ms);
    EXPECT_EQ(alerts(), std::vector<std::string>{enrollmentOffer});
    EXPECT_TRUE(selfSigned().requests().empty());
}

TEST(SignInBody, FormEncodesEachValueAfterItsName)
{
    // A space becomes "+", so a real plus has to be written as %2B to be told apart from it. A
    // character outside ASCII is escaped byte by byte: the two UTF-8 bytes c3 bc give %C3%BC, with
    // capital hex digits.
    const struct {
        std::string value, encoded;
    } cases[] = {
        {"", ""},
        {"plain-._*~09", "plain-._*~09"},
        {"a b", "a+b"},
        {"a&b=c+d%e", "a%26b%3Dc%2Bd%25e"},
        {"\xc3\xbc/?#", "%C3%BC%2F%3F%23"},
    };
    for (const auto& c : cases) EXPECT_EQ(formEncode(c.value), c.encoded) << c.value;
    // Only the values are encoded. The "&" between the fields stays as it is, while the one inside
    // the password becomes %26.
    EXPECT_EQ(signInBody("us er", "p&w"), "username=us+er&password=p%26w");
}

} // namespace
} // namespace importtest
