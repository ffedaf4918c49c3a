// The import against the scripted Access Server: the sheet's stages, the probe, the web
// sign-in's start, the REST request with its challenges and the enrolment offer, downloads,
// server trust and Cancel.
#include "ImportTestSupport.hpp"
#include "platform/ui/HeadlessHost.hpp"
#include "platform/ui/ProgressIndicator.hpp"

#include "Tamberlyn/Windows/StringRequestWindowController.hpp"

#include "CorvantisCrypto/Certificates/Certificate.hpp"

using namespace importtest;

namespace {

// Drives the import sheet against a scripted HTTP server and checks the requests it received, the
// alerts and what the pane was handed. A test scripts the replies in order, opens the sheet with
// an address, clicks Import and waits, since replies are handled on the main queue. The first
// request is a probe whose reply leads to the web sign-in or to the credentials stage, from which
// a second Import sends the REST request. Importer, sheet, pane and window host belong to the
// fixture, so tests with several rounds replace the importer and, to empty the alerts, the host.
const Reply webauth{404, {{"Ovpn-WebAuth", "providers=SAML"}}, ""};
// Has the same status as the reply above; the missing header alone leads to the credentials stage.
const Reply restServer{404, {}, ""};
const std::string profile = "client\ndev tun\nremote 127.0.0.1 1194 udp\n";

// The user goes into the message as given, so callers pass Base64, or broken Base64 to test its
// refusal.
std::string crv1(const std::string& flags, const std::string& state, const std::string& user, const std::string& text)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error>\n<Type>Authorization Required</Type>\n<Message>CRV1:" +
           flags + ":" + state + ":" + user + ":" + text + "</Message>\n</Error>\n";
}

} // namespace

TEST_F(ImportTest, TheSheetOpensInTheAddressStageAndGrowsForCredentialsKeepingItsTop)
{
    open("");
    EXPECT_EQ(sheet.parentWindow->attachedSheet(), sheet.window.get());
    // A window's origin is its lower left corner, so the top edge is y plus height. Growing with a
    // fixed origin would push the top up; the same sum after the change shows that the origin
    // moved down instead.
    const double top = sheet.parentWindow->frame().origin.y + sheet.parentWindow->frame().size.height;
    EXPECT_TRUE(addressStage());
    EXPECT_EQ(sheet.window->frame().origin.y + sheet.window->frame().size.height, top);
    EXPECT_EQ(sheet.window->firstResponder(), sheet.addressField.get());
    // Called directly, so this test needs neither a server nor a probe.
    importer->showAuthenticationFields();
    EXPECT_TRUE(credentialsStage());
    EXPECT_EQ(sheet.window->frame().origin.y + sheet.window->frame().size.height, top);
    EXPECT_EQ(sheet.window->firstResponder(), sheet.nameField.get());
    EXPECT_EQ(importer->authenticationFields().size(), 5u);

    // Without a parent nothing opens.
    ImportFromServerSheet loose = ImportFromServerSheet::make();
    // A sheet straight from make() has not been given a parent window.
    auto other = ImportFromServer::create(loose, pane);
    other->importConnectionFromServer();
    EXPECT_FALSE(loose.window->isSheet());
}

// The spinner shows only while the sheet is busy.
TEST_F(ImportTest, TheSpinnerDrawsNothingWhileIdle)
{
    open("");
    // Draws the spinner on a clear background and counts the points of a 32 by 32 area that are
    // more than faintly opaque, so that what it counts is the spinner's own drawing.
    const auto inked = [&] {
        auto drawn = platform::HeadlessHost::renderView(*sheet.progress, 2, platform::Color::clearColor());
        int count = 0;
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x) count += drawn->pixel(x, y, 2).alpha > 0.1;
        return count;
    };
    EXPECT_EQ(inked(), 0);
    sheet.progress->startAnimation();
    // A loose lower limit: it tells a drawn spinner from an empty one without fixing its shape.
    EXPECT_GT(inked(), 20);
    sheet.progress->stopAnimation();
    EXPECT_EQ(inked(), 0);
}

TEST_F(ImportTest, AnAddressThatIsNoURLIsRefusedAndNothingChanges)
{
    for (const char* typed : {"", "ftp://vpn.example.com", "vpn.example.com:943"}) {
        open(typed);
        clickImport();
        EXPECT_FALSE(importer->processing) << typed;
        EXPECT_TRUE(addressStage()) << typed;
    }
    // The alerts add up over the loop: three equal entries, one for each address, with title and
    // message joined by a bar.
    EXPECT_EQ(alerts(), std::vector<std::string>(
                            3, "Invalid Remote Server Address|You must enter a valid address for the remote VPN server."));
}

TEST_F(ImportTest, TheProbeDecidesBetweenTheCredentialsStageAndTheWebSignIn)
{
    ASSERT_TRUE(selfSigned().started());
    acceptCertificates();
    struct Case {
        const char* name;
        Reply reply;
        bool web;
        std::string pagePath;
    };
    // The status does not decide: 404 and 200 without the header both ask for credentials, and a
    // 401 with it opens the web sign-in. The header's name counts in lower case too. "CVPN" in its
    // value moves the page from the profile path to the typed base path.
    const std::vector<Case> cases = {
        {"404 without the header", restServer, false, ""},
        {"200 without the header", {200, {}, "hello"}, false, ""},
        {"the header", webauth, true, "/base/openvpn-api/profile"},
        {"the header with CVPN", {401, {{"ovpn-webauth", "CVPN,SAML"}}, ""}, true, "/base"},
    };
    for (const auto& c : cases) {
        // A start left from the previous case would satisfy the wait below at once.
        starts->clear();
        selfSigned().script({c.reply});
        // The typed query must not reach the server; the probe's path is compared in full below
        // and has none.
        open(selfSigned().address() + "/base?secret=1");
        clickImport();
        if (c.web) {
            ASSERT_TRUE(waitFor([&] { return !starts->empty(); })) << c.name;
            EXPECT_EQ(importer->authenticationMethod, ImportFromServer::AuthenticationMethod::web) << c.name;
            EXPECT_TRUE(importer->processing) << c.name;
            const auto& start = starts->front();
            // Ends before the items that depend on the application and the machine, which are
            // looked for one by one afterwards.
            const std::string expected =
                selfSigned().address() + c.pagePath +
                "?embedded=true&tls-cryptv2=1&auth=webauth&auth=openurl&auth=crtext&nativeAuth=true"
                "&retryStartupEvents=false&theme=default";
            EXPECT_EQ(start.url.substr(0, expected.size()), expected) << c.name;
            EXPECT_NE(start.url.find("&appVersion=Tamberlyn%20"), std::string::npos) << start.url;
            EXPECT_NE(start.url.find("&deviceID="), std::string::npos) << start.url;
            EXPECT_NE(start.url.find("&deviceModel=Apple%20Inc.%20-%20"), std::string::npos) << start.url;
            EXPECT_FALSE(start.hideWebView);
            EXPECT_EQ(start.mode, WebAuthenticationMode::openvpn);
            EXPECT_FALSE(start.expectedHost);
            EXPECT_EQ(start.trusted, 1u) << "the certificate accepted for the probe";
            clickCancel();
        } else {
            ASSERT_TRUE(waitUntilIdle()) << c.name;
            EXPECT_TRUE(credentialsStage()) << c.name;
            EXPECT_EQ(importer->authenticationMethod, ImportFromServer::AuthenticationMethod::rest) << c.name;
            EXPECT_TRUE(starts->empty());
        }
        auto seen = selfSigned().requests();
        // Scripting replies also starts the list of requests anew, so each case sees its own probe
        // alone.
        ASSERT_EQ(seen.size(), 1u) << c.name;
        EXPECT_EQ(seen[0].method, "HEAD");
        EXPECT_EQ(seen[0].path, "/base/openvpn-api/profile");
        // In the web case the Cancel above ended the sign-in and left the sheet open, and this one
        // closes it. In the other case this is the first and closes the idle sheet.
        clickCancel();
        // A fresh importer begins with the automatic method, so the next case probes again instead
        // of using what this one decided.
        importer = ImportFromServer::create(sheet, pane);
        sheet.connect(importer);
    }
    EXPECT_TRUE(alerts().empty());
}

TEST_F(ImportTest, AProbeThatReachesNoServerFailsToTheAddressStage)
{
    ASSERT_TRUE(plain().started());
    // Port 1 of the own machine, where no server is expected to listen, so that the connection
    // fails without a long wait.
    open("https://127.0.0.1:1");
    clickImport();
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(alerts(), std::vector<std::string>{connectionFailed});
    EXPECT_TRUE(addressStage());
    // Back to automatic, so that the next Import probes the address again.
    EXPECT_EQ(importer->authenticationMethod, ImportFromServer::AuthenticationMethod::automatic);
}

// From the credentials stage: the REST request, its replies and what follows them.
class RESTImportTest : public ImportTest {
protected:
    // Reaches the credentials stage through a real probe, so afterwards the certificate is
    // accepted and the server has seen one request. An ASSERT that fails here leaves this helper
    // alone; the calling test goes on.
    void credentials(const std::string& username, const std::string& password)
    {
        selfSigned().script({restServer});
        acceptCertificates();
        open(selfSigned().address());
        clickImport();
        ASSERT_TRUE(waitUntilIdle());
        ASSERT_TRUE(credentialsStage());
        sheet.nameField->setStringValue(username);
        sheet.passwordField->setStringValue(password);
    }
};

TEST_F(RESTImportTest, A200HandsTheBodyToThePaneAsTheServersFileAndClosesTheSheet)
{
    // A colon in the name and no password: the two cases in which splitting the credentials at a
    // colon could go wrong.
    credentials("us:er", "");
    selfSigned().script({{200, {{"Content-Type", "text/plain"}}, profile}});
    clickImport();
    ASSERT_TRUE(waitUntilIdle());
    ASSERT_EQ(pane->imports.size(), 1u);
    EXPECT_EQ(pane->imports[0].profile, profile);
    // Delivered as a file's content, not as text the user entered.
    EXPECT_FALSE(pane->imports[0].asText);
    EXPECT_EQ(pane->finished, 1);
    EXPECT_FALSE(sheet.window->isSheet());
    EXPECT_EQ(sheet.addressField->stringValue(), "");
    auto seen = selfSigned().requests();
    // The probe is not counted, because scripting the 200 started the list anew.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].path, "/rest/GetUserlogin?tls-cryptv2=1&action=import");
    // The colon escaped; an empty password still ends in the colon.
    EXPECT_EQ(basicCredentials(seen[0].header("Authorization")), "us%3Aer:");
    EXPECT_TRUE(alerts().empty());
    // The certificate accepted for the probe also serves the REST request.
    EXPECT_EQ(trustQuestions(), 1) << "one question for the whole import";
}

TEST_F(RESTImportTest, AnEmptyUsernameIsRefusedBeforeAnythingIsSent)
{
    // The name is empty but the password is not, so the alert can come from the name alone.
    credentials("", "secret");
    clickImport();
    EXPECT_EQ(alerts(), std::vector<std::string>{"Invalid Username|You must enter a username to use for authentication."});
    EXPECT_TRUE(credentialsStage());
    EXPECT_FALSE(importer->processing);
    EXPECT_EQ(selfSigned().requests().size(), 1u) << "the probe alone";
}

TEST_F(RESTImportTest, AChallengeWithResponseFlagOpensThePromptAndItsAnswerGoesToTheSameURL)
{
    credentials("a:b", "pw");
    // The Base64 user is "dave:s", unlike the typed "a:b", so the second request shows which name
    // the answer is sent under. The server gives the 401 first and the profile to the repeated
    // request.
    selfSigned().script({{401, {}, crv1("R,E", "st-1", "ZGF2ZTpz", "Enter the code")}, {200, {}, profile}});
    clickImport();
    // The prompt is opened from the main queue once the reply is in, so the test waits until it is
    // visible before reading its fields.
    ASSERT_TRUE(waitFor([&] { return importer->stringRequestWindow && importer->stringRequestWindow->window()->isVisible(); }));
    auto& prompt = *importer->stringRequestWindow;
    EXPECT_EQ(prompt.window()->title(), "Tamberlyn - Import");
    EXPECT_EQ(prompt.messageTextField->stringValue(), "Enter the code");
    // The challenge's state goes along with the prompt, because the answer has to carry it back to
    // the server.
    EXPECT_EQ(prompt.reference, "st-1");
    EXPECT_EQ(prompt.stringType, "challenge");
    EXPECT_EQ(prompt.username, "dave:s");
    prompt.answerField()->setStringValue("123456");
    prompt.okButtonClicked();
    ASSERT_TRUE(waitUntilIdle());
    ASSERT_EQ(pane->imports.size(), 1u);
    auto seen = selfSigned().requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].path, seen[0].path);
    // The decoded username, its colon escaped as in the first request.
    EXPECT_EQ(basicCredentials(seen[1].header("Authorization")), "dave%3As:CRV1::st-1::123456");
    EXPECT_TRUE(alerts().empty());
}

TEST_F(RESTImportTest, AChallengeWithoutResponseFlagIsAnsweredAtOnceAndThePromptsCancelEndsTheImport)
{
    credentials("user", "pw");
    // The flags lack "R", so there is nothing to ask: the answer goes out at once with an empty
    // last part, as the two final colons of the credentials below show.
    selfSigned().script({{401, {}, crv1("E", "st-2", "dXNlcg==", "Push sent")}, {200, {}, profile}});
    clickImport();
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_FALSE(importer->stringRequestWindow);
    auto seen = selfSigned().requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(basicCredentials(seen[1].header("Authorization")), "user:CRV1::st-2::");
    ASSERT_EQ(pane->imports.size(), 1u);

    // The second half needs an importer that has not finished, as the first one has with its
    // profile.
    importer = ImportFromServer::create(sheet, pane);
    sheet.connect(importer);
    credentials("user", "pw");
    selfSigned().script({{401, {}, crv1("R", "st-3", "dXNlcg==", "Code?")}});
    clickImport();
    ASSERT_TRUE(waitFor([&] { return importer->stringRequestWindow && importer->stringRequestWindow->window()->isVisible(); }));
    // Cancel in the prompt ends the whole import without an alert, unlike a failed answer from the
    // server.
    importer->stringRequestWindow->cancelButtonClicked();
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_TRUE(addressStage());
    EXPECT_EQ(importer->authenticationMethod, ImportFromServer::AuthenticationMethod::automatic);
    EXPECT_TRUE(alerts().empty());
}

TEST_F(RESTImportTest, RepliesWithoutAUsableChallengeOrWithOtherStatusesFail)
{
    struct Case {
        const char* name;
        Reply reply;
        std::string alert;
    };
    // A 401 without a usable challenge and a 403 with another number or none are failed
    // authentications. A body that is not text, another status and a reply over the size limit are
    // failed connections, the last one even with status 200.
    const std::vector<Case> cases = {
        {"bad base64", {401, {}, crv1("R", "s", "dXN!cg==", "x")}, authenticationFailed},
        {"no message", {401, {}, "<Error><Type>Authorization Required</Type></Error>"}, authenticationFailed},
        {"split message", {401, {}, "<Message>CRV1:R:s:dXNl\ncg==:x</Message>"}, authenticationFailed},
        {"401 not text", {401, {}, "\xff\xfe"}, connectionFailed},
        {"403 another number", {403, {}, "<Message>Account locked (9009)</Message>"}, authenticationFailed},
        {"403 no number", {403, {}, "<Message>Denied</Message>"}, authenticationFailed},
        {"500", {500, {}, "oops"}, connectionFailed},
        {"over 4 MiB", {200, {}, std::string(1024 * 1024, 'x'), 5}, connectionFailed},
    };
    for (const auto& c : cases) {
        // The alerts are kept by the window host, so a new one starts each case with none.
        // Scripted answers go with the old host, which is why credentials() accepts the
        // certificate again afterwards.
        host = std::make_shared<platform::HeadlessWindowHost>();
        platform::Application::shared().setHost(host);
        importer = ImportFromServer::create(sheet, pane);
        sheet.connect(importer);
        credentials("user", "pw");
        selfSigned().script({c.reply});
        clickImport();
        ASSERT_TRUE(waitUntilIdle()) << c.name;
        EXPECT_EQ(alerts(), std::vector<std::string>{c.alert}) << c.name;
        EXPECT_TRUE(addressStage()) << c.name;
        EXPECT_EQ(importer->authenticationMethod, ImportFromServer::AuthenticationMethod::automatic) << c.name;
        EXPECT_TRUE(pane->imports.empty()) << c.name;
    }
}

TEST_F(RESTImportTest, Code9008OffersEnrolmentEvenAfterACancel)
{
    // An empty starter means that there is no enrolment to run, whatever a previous test had set.
    setTwoFactorEnrollmentStarter({});
    credentials("user", "pw");
    selfSigned().script({{403, {}, "<Error><Message>Two-factor enrollment is required (9008)</Message></Error>"}});
    clickImport();
    // The reply is in; Cancel comes before the main queue reads it.
    ASSERT_TRUE(importer->urlTask);
    // Sleeps instead of calling waitFor, which would run the main queue and read the reply before
    // Cancel. The certificate was accepted at the probe, so the request can complete without that
    // queue. The wait is at most 200 times 20 ms, 4 seconds.
    for (int i = 0; i < 200 && importer->urlTask->state() != platform::URLSessionDataTask::State::completed; ++i)
        usleep(20000);
    clickCancel();
    // Cancel has asked for silence, yet the offer must still appear: the flag holds back failure
    // alerts, not this question.
    EXPECT_TRUE(importer->silenceAlert);
    ASSERT_TRUE(waitFor([&] { return !alerts().empty(); }));
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(alerts(), std::vector<std::string>{enrollmentOffer});
    EXPECT_EQ(host->modalRequests().back().buttons, (std::vector<std::string>{"Enroll", "Cancel"}));
    // Without an enrolment to run, Enroll ends the import.
    EXPECT_TRUE(addressStage());
    // Cleared when the import ends, or the next import's failures would go unseen.
    EXPECT_FALSE(importer->silenceAlert);
}

TEST_F(RESTImportTest, EnrollStartsTheEnrolmentWhoseSuccessRepeatsTheRequest)
{
    std::shared_ptr<ImportFromServer> enrolled;
    struct Session : TwoFactorEnrollmentSession {
        int closed = 0;
        void closeWindow() override { ++closed; }
    };
    auto session = std::make_shared<Session>();
    std::string given;
    // Records what the importer hands over and returns a session under the test's control.
    // Address, user, password and the number of accepted certificates are joined so that one
    // comparison covers them.
    setTwoFactorEnrollmentStarter([&](const std::shared_ptr<ImportFromServer>& i, const platform::URL& url,
                                      const std::string& user, const std::string& password, TrustedCertificateList trusted) {
        enrolled = i;
        given = url.string() + "|" + user + "|" + password + "|" + std::to_string(trusted.size());
        return session;
    });
    credentials("user", "pw");
    selfSigned().script({{403, {}, "<Message>(9008)</Message>"}, {200, {}, profile}});
    clickImport();
    ASSERT_TRUE(waitFor([&] { return enrolled != nullptr; }));
    // The starter is shared by the process and its lambda refers to local variables of this test,
    // so it has to go before they do.
    setTwoFactorEnrollmentStarter({});
    EXPECT_EQ(given, selfSigned().address() + "|user|pw|1");
    EXPECT_TRUE(importer->processing);
    // Takes the part of the enrolment's success, which no real session reports here. The request
    // is repeated with the same address and credentials.
    importer->retryImport();
    ASSERT_TRUE(waitUntilIdle());
    ASSERT_EQ(pane->imports.size(), 1u);
    auto seen = selfSigned().requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].path, seen[0].path);
    EXPECT_EQ(basicCredentials(seen[1].header("Authorization")), "user:pw");
    // Success does not make the importer close the enrolment's window; the next test shows that
    // Cancel does.
    EXPECT_EQ(session->closed, 0);
}

TEST_F(RESTImportTest, CancelDuringAnEnrolmentClosesItsWindowOnce)
{
    struct Session : TwoFactorEnrollmentSession {
        int closed = 0;
        void closeWindow() override { ++closed; }
    };
    auto session = std::make_shared<Session>();
    // Accepts whatever arguments it is given, since this test looks at the session alone.
    setTwoFactorEnrollmentStarter([&](auto&&...) { return session; });
    credentials("user", "pw");
    selfSigned().script({{403, {}, "<Message>(9008)</Message>"}});
    clickImport();
    // Waits until the importer holds the session, for Cancel can close only an enrolment it knows.
    ASSERT_TRUE(waitFor([&] { return importer->openvpnASOnboarding != nullptr; }));
    setTwoFactorEnrollmentStarter({});
    clickCancel();
    EXPECT_TRUE(session->canceled);
    EXPECT_EQ(session->closed, 1);
    EXPECT_TRUE(importer->silenceAlert);
    // The first Cancel ends the enrolment and leaves the sheet open, as with a request in flight.
    EXPECT_TRUE(sheet.window->isSheet());
}

TEST_F(ImportTest, CredentialsGoOnlyOverHTTPS)
{
    ASSERT_TRUE(plain().started());
    plain().script({restServer});
    // Plain http is accepted as an address and for the probe, which carries no credentials.
    open(plain().address("http"));
    clickImport();
    ASSERT_TRUE(waitUntilIdle());
    ASSERT_TRUE(credentialsStage());
    sheet.nameField->setStringValue("user");
    sheet.passwordField->setStringValue("pw");
    // The click that would send the password. The refusal comes before the request, so the
    // server's count stays at one.
    clickImport();
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(alerts(), std::vector<std::string>{"Connection Failed|Tamberlyn only sends a username and password over a "
                                                 "secure (https) connection."});
    EXPECT_EQ(plain().requests().size(), 1u) << "the probe alone";
}

TEST_F(ImportTest, DownloadsAnnouncedByThePageDeliverTheProfileOrFail)
{
    ASSERT_TRUE(selfSigned().started());
    acceptCertificates();
    struct Case {
        const char* name;
        std::string url;
        Reply reply;
        std::vector<std::string> alerts;
        bool imported;
    };
    // A download's 401 fails even with a well-formed challenge in its body: challenges are
    // answered for the REST request alone. In the last case the scripted profile stays unused,
    // because its address cannot be requested.
    const std::vector<Case> cases = {
        {"200", selfSigned().address() + "/profile?t=1", {200, {}, profile}, {}, true},
        {"401 of a download", selfSigned().address() + "/profile", {401, {}, crv1("R", "s", "dQ==", "x")},
         {connectionFailed}, false},
        {"not a URL", "not a url at all", {200, {}, profile}, {connectionFailed}, false},
    };
    for (const auto& c : cases) {
        host = std::make_shared<platform::HeadlessWindowHost>();
        platform::Application::shared().setHost(host);
        // Repeated for each case, since the scripted answer belongs to the host that was just
        // replaced.
        acceptCertificates();
        pane->imports.clear();
        importer = ImportFromServer::create(sheet, pane);
        sheet.connect(importer);
        // The first reply answers the probe and opens the web sign-in, the second answers the
        // download the page announces.
        selfSigned().script({webauth, c.reply});
        open(selfSigned().address());
        clickImport();
        ASSERT_TRUE(waitFor([&] { return !windows->empty() && importer->webAuthenticationWindow; })) << c.name;
        auto window = importer->webAuthenticationWindow;
        // Emptied for the next case, whose wait would otherwise be satisfied in part by this
        // window.
        windows->clear();
        // The handler takes JSON as text, so the object is written out as a string, the way a page
        // would post it.
        nlohmann::json message = {{"type", "PROFILE_DOWNLOAD_URL"}, {"data", c.url}};
        window->didReceiveScriptMessage({"jsHandler", platform::PropertyList(message.dump())});
        ASSERT_TRUE(waitUntilIdle()) << c.name;
        EXPECT_EQ(alerts(), c.alerts) << c.name;
        EXPECT_EQ(pane->imports.size(), c.imported ? 1u : 0u) << c.name;
        EXPECT_FALSE(importer->webAuthenticationWindow) << c.name;
        if (c.imported) {
            auto seen = selfSigned().requests();
            ASSERT_EQ(seen.size(), 2u);
            EXPECT_EQ(seen[1].path, "/profile?t=1");
            EXPECT_EQ(seen[1].header("Authorization"), "<none>");
        }
    }
}

TEST_F(ImportTest, ThePagesMessagesAndTheUsersCloseEndTheImportAsTheWindowReportsThem)
{
    ASSERT_TRUE(selfSigned().started());
    struct Case {
        const char* name;
        std::string message; // empty: the user closes the window
        std::vector<std::string> imported;
        std::vector<std::string> alerts;
    };
    // A success message without a profile counts as a failed connection. The page's own failure
    // message and the user's close end the import without an alert.
    const std::vector<Case> cases = {
        {"profile", R"({"type": "PROFILE_DOWNLOAD_SUCCESS", "data": {"profile": "client\nremote a"}})",
         {"client\nremote a"}, {}},
        {"success without a profile", R"({"type": "PROFILE_DOWNLOAD_SUCCESS", "data": {"other": "x"}})", {},
         {connectionFailed}},
        {"failed", R"({"type": "PROFILE_DOWNLOAD_FAILED"})", {}, {}},
        {"user close", "", {}, {}},
    };
    for (const auto& c : cases) {
        host = std::make_shared<platform::HeadlessWindowHost>();
        platform::Application::shared().setHost(host);
        acceptCertificates();
        pane->imports.clear();
        importer = ImportFromServer::create(sheet, pane);
        sheet.connect(importer);
        selfSigned().script({webauth});
        open(selfSigned().address());
        clickImport();
        ASSERT_TRUE(waitFor([&] { return importer->webAuthenticationWindow != nullptr; })) << c.name;
        // A second owner of the window, which is still examined after the importer has let go of
        // it.
        auto window = importer->webAuthenticationWindow;
        EXPECT_EQ(window->window()->title(), "Tamberlyn - Import") << c.name;
        EXPECT_EQ(window->delegate, importer) << c.name;
        EXPECT_EQ(window->mode, WebAuthenticationMode::openvpn);
        EXPECT_EQ(window->trustedCertificates().size(), 1u) << "a copy of the import's list";
        // Shown so that the user's close has a visible window to act on and the later check for
        // invisibility means something.
        window->showWindow();
        if (c.message.empty())
            window->window()->performClose();
        else
            window->didReceiveScriptMessage({"jsHandler", platform::PropertyList(c.message)});
        // A close and a message end the import by the same route: the importer becomes idle, drops
        // the window and returns to the automatic method.
        ASSERT_TRUE(waitUntilIdle()) << c.name;
        std::vector<std::string> imported;
        for (const auto& i : pane->imports) imported.push_back(i.profile);
        EXPECT_EQ(imported, c.imported) << c.name;
        EXPECT_EQ(alerts(), c.alerts) << c.name;
        EXPECT_FALSE(importer->webAuthenticationWindow) << c.name;
        EXPECT_FALSE(window->window()->isVisible()) << c.name;
        EXPECT_EQ(importer->authenticationMethod, ImportFromServer::AuthenticationMethod::automatic) << c.name;
    }
}

TEST_F(ImportTest, ASelfSignedServerIsAskedAboutOncePerImport)
{
    ASSERT_TRUE(selfSigned().started());
    acceptCertificates();
    // Each round has two requests to the same server but one question, so the count is 1 after the
    // first round and 2 after the second. The new importer brings an empty list and therefore asks
    // again.
    for (int round = 0; round < 2; ++round) {
        selfSigned().script({restServer, {200, {}, profile}});
        importer = ImportFromServer::create(sheet, pane);
        sheet.connect(importer);
        open(selfSigned().address());
        clickImport();
        ASSERT_TRUE(waitUntilIdle());
        sheet.nameField->setStringValue("user");
        clickImport();
        ASSERT_TRUE(waitUntilIdle());
        EXPECT_EQ(trustQuestions(), round + 1) << "round " << round;
        EXPECT_TRUE(importer->trustedCertsForSession.empty()) << "the list goes with the import";
    }
    EXPECT_EQ(pane->imports.size(), 2u);
    EXPECT_TRUE(alerts().empty());
}

TEST_F(ImportTest, ARefusedCertificateFailsTheConnection)
{
    ASSERT_TRUE(selfSigned().started());
    // Scripts the refusal: 0 is the position of the button that does not accept the certificate.
    host->scriptModal(trustQuestion(), answer(0));
    selfSigned().script({restServer});
    open(selfSigned().address());
    clickImport();
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(trustQuestions(), 1);
    EXPECT_EQ(alerts(), std::vector<std::string>{connectionFailed});
    // The question comes during the connection's setup, before the request itself, so a refusal
    // leaves the server without even the probe.
    EXPECT_TRUE(selfSigned().requests().empty()) << "nothing is sent before trust";
}

TEST_F(ImportTest, AServerOfATrustedCAIsNotAskedAbout)
{
    ASSERT_TRUE(caSigned().started());
    const char* before = getenv("SSL_CERT_FILE");
    // Copied at once, because the pointer from getenv may become invalid when the variable is set
    // again below.
    const std::string saved = before ? before : "";
    // OpenSSL takes its default trusted authorities from the file named here, which makes the
    // test's own authority a trusted one.
    setenv("SSL_CERT_FILE", (certificateFolder() / "ca.pem").c_str(), 1);
    caSigned().script({restServer});
    open(caSigned().address());
    clickImport();
    // The result is kept and checked after the environment is restored. A failing ASSERT leaves
    // the test at once and would leave the variable set for later tests.
    const bool rested = waitUntilIdle();
    if (before) setenv("SSL_CERT_FILE", saved.c_str(), 1); else unsetenv("SSL_CERT_FILE");
    ASSERT_TRUE(rested);
    EXPECT_TRUE(credentialsStage());
    EXPECT_EQ(trustQuestions(), 0);
    // A certificate trusted without a question still joins the session's list.
    EXPECT_EQ(importer->trustedCertsForSession.size(), 1u);
}

TEST_F(ImportTest, CancelWhileIdleClosesTheSheetAndResetsIt)
{
    open("vpn.example.com");
    // Changes the menu and the name as well as the address, so that the checks below prove a reset
    // and not just untouched defaults.
    sheet.typeMenu->selectItemAtIndex(1);
    sheet.nameField->setStringValue("user");
    clickCancel();
    EXPECT_FALSE(sheet.window->isSheet());
    EXPECT_FALSE(sheet.window->isVisible());
    EXPECT_EQ(sheet.addressField->stringValue(), "");
    EXPECT_EQ(sheet.nameField->stringValue(), "");
    EXPECT_EQ(sheet.typeMenu->indexOfSelectedItem(), 0);
    EXPECT_TRUE(sheet.nameField->isHidden());
    // The pane is told that the import is over, though nothing was imported.
    EXPECT_EQ(pane->finished, 1);
}

TEST_F(ImportTest, CancelWhileARequestIsInFlightEndsTheImportSilently)
{
    ASSERT_TRUE(selfSigned().started());
    acceptCertificates();
    // Cancel comes before the main queue has run at all: the request waits for its trust answer.
    selfSigned().script({restServer});
    // No wait follows the click, so the main queue has not run and the trust question is still
    // open when Cancel comes.
    open(selfSigned().address());
    clickImport();
    EXPECT_TRUE(importer->processing);
    clickCancel();
    EXPECT_TRUE(importer->silenceAlert);
    // The sheet can be used again at once, while the canceled request still has to report its end.
    EXPECT_FALSE(importer->processing);
    EXPECT_TRUE(sheet.importButton->isEnabled());
    EXPECT_TRUE(sheet.window->isSheet()) << "a second Cancel closes it";
    // The flag stays until the canceled request's end is read on the main queue. Clearing it
    // earlier would let that end show a failure alert.
    ASSERT_TRUE(waitFor([&] { return !importer->silenceAlert; }));
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_TRUE(alerts().empty());
    EXPECT_TRUE(addressStage());
    EXPECT_EQ(importer->authenticationMethod, ImportFromServer::AuthenticationMethod::automatic);
}

TEST_F(ImportTest, AProbeReplyReadAfterACancelOpensNoWindow)
{
    // Over http: no trust question needs the main queue before the reply is in.
    ASSERT_TRUE(plain().started());
    // This reply would open the web sign-in, so a missing window is due to the Cancel.
    plain().script({webauth});
    open(plain().address("http"));
    clickImport();
    ASSERT_TRUE(importer->urlTask);
    // Sleeps without running the main queue, for at most 500 times 10 ms, 5 seconds. The reply is
    // then complete but not yet read.
    for (int i = 0; i < 500 && importer->urlTask->state() != platform::URLSessionDataTask::State::completed; ++i)
        usleep(10000);
    ASSERT_EQ(importer->urlTask->state(), platform::URLSessionDataTask::State::completed);
    // Cancel comes before the reply's main-queue part.
    clickCancel();
    // The condition is false throughout, so the loop runs for the full 300 ms. That gives the
    // reply's part on the main queue time to run; without it the checks below would pass because
    // nothing had happened yet.
    platform::RunLoop::main().runUntil([] { return false; }, 300ms);
    EXPECT_TRUE(starts->empty());
    EXPECT_FALSE(importer->webAuthenticationWindow);
    // The reply was read and set the method; the Cancel held back just the window.
    EXPECT_EQ(importer->authenticationMethod, ImportFromServer::AuthenticationMethod::web);
    EXPECT_TRUE(alerts().empty());
}

TEST_F(ImportTest, CancelWithOnlyTheWebWindowOpenKeepsTheStageAndTheMethod)
{
    ASSERT_TRUE(selfSigned().started());
    acceptCertificates();
    selfSigned().script({webauth});
    open(selfSigned().address());
    clickImport();
    ASSERT_TRUE(waitFor([&] { return importer->webAuthenticationWindow != nullptr; }));
    auto window = importer->webAuthenticationWindow;
    window->showWindow();
    // The probe is finished and only the window is open, so no request is left whose end would
    // clear the silence or reset the method.
    clickCancel();
    EXPECT_FALSE(importer->webAuthenticationWindow);
    EXPECT_FALSE(window->window()->isVisible());
    EXPECT_TRUE(sheet.window->isSheet());
    EXPECT_TRUE(addressStage());
    EXPECT_EQ(importer->authenticationMethod, ImportFromServer::AuthenticationMethod::web);
    // Still set, unlike after the Cancel of a request in flight, where the request's end clears
    // it.
    EXPECT_TRUE(importer->silenceAlert);
    // The next Import signs in on the web again without a probe.
    starts->clear();
    clickImport();
    // Checked right after the click, without a wait: with the method already decided there is no
    // reply to wait for.
    ASSERT_EQ(starts->size(), 1u);
    // The first Import's probe is still the one request the server has seen.
    EXPECT_EQ(selfSigned().requests().size(), 1u);
    // Ends the second sign-in, so that the test does not finish with an import in progress.
    clickCancel();
}
