// The Access Server's exchanges: the web sign-in, the profile download, the REST request, its
// CRV1 challenges and the two-factor enrolment offer.
#include "Tamberlyn/Importers/AccessServerReplies.hpp"
#include "Tamberlyn/Importers/ImportFromServer.hpp"

#include "Tamberlyn/Shell/Application.hpp"
#include "Tamberlyn/Windows/StringRequestWindowController.hpp"
#include "Tamberlyn/Windows/TamberlynUI.hpp"

#include "CorvantisCore/Core/DispatchHelpers.hpp"
#include "CorvantisCore/Core/Platform.hpp"

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/LocalizedString.hpp"
#include "platform/ui/Workspace.hpp"

namespace tamberlyn {

namespace {

std::string text(const char* key) { return platform::localizedString(key); }

// Without a component the path stays as typed, which the web sign-in uses when the profile path is
// to be skipped. Otherwise one slash joins the two, so "/as" and "rest/GetUserlogin" give
// "/as/rest/GetUserlogin".
platform::URL withPath(const platform::URL& url, const std::optional<std::string>& component,
                       const std::vector<platform::URL::QueryItem>& query)
{
    std::string path = url.path();
    if (component) {
        if (path.empty() || path.back() != '/') path += '/';
        path += *component;
    }
    return platform::URL::fromComponents(url.scheme(), url.host().value_or(""), url.port(), path, query);
}

// Expects "name:password" with the name already escaped. Caches are bypassed because the same URL
// is asked repeatedly with different credentials, and a stored reply could hide a new challenge.
platform::URLRequest credentialsRequest(const platform::URL& url, const std::string& credentials)
{
    platform::URLRequest request(url, platform::URLRequest::CachePolicy::reloadIgnoringLocalAndRemoteCacheData, 10);
    request.httpMethod = "GET";
    request.setValue("Basic " + base64(credentials), "Authorization");
    return request;
}

// Basic authentication splits at the first colon, so a colon in the name would push the rest of it
// into the password. "a:b" becomes "a%3Ab"; the password needs no such change.
std::string escapedUsername(const std::string& username)
{
    std::string escaped;
    for (char c : username) escaped += c == ':' ? std::string("%3A") : std::string(1, c);
    return escaped;
}

} // namespace

// The twelve query items of the web sign-in page, in order.
std::vector<platform::URL::QueryItem> webAuthenticationQuery()
{
    using corvantis::Platform;
    // A list and not a map, because "auth" appears with three different values and the order is
    // kept. A missing identifier is sent as "unknown" instead of being left out.
    return {
        {"embedded", "true"},
        {"tls-cryptv2", "1"},
        {"auth", "webauth"},
        {"auth", "openurl"},
        {"auth", "crtext"},
        {"nativeAuth", "true"},
        {"retryStartupEvents", "false"},
        {"theme", "default"},
        {"appVersion", "Tamberlyn " + Application::shortVersion() + " (" + Application::bundleVersion() + ")"},
        {"deviceID", Platform::systemUUID().value_or("unknown")},
        // No closing parenthesis: the servers expect the text as it always was.
        {"deviceOS", Platform::systemKernelName() + " " + Platform::operatingSystemVersion() + "(" +
                         Platform::systemKernelVersion() + "/" + Platform::systemArchitecture()},
        {"deviceModel", "Apple Inc. - " + Platform::systemModelIdentifier().value_or("unknown")},
    };
}

// Sends no request of its own: the page is loaded by the web window, and the outcome returns
// through downloadProfile() or webAuthenticationFailed(). The busy state is set first, so Cancel
// can stop the sign-in and the failure paths below undo it through endImport().
void ImportFromServer::importWithWebAuthentication(const platform::URL& url, bool skipProfilePath)
{
    setBusy(true);
    processing = true;
    const auto page = withPath(url, skipProfilePath ? std::nullopt : std::optional<std::string>("openvpn-api/profile"),
                               webAuthenticationQuery());
    // A window from an earlier sign-in is closed before its reference is overwritten, or it would
    // stay open with nobody to close it.
    closeWebWindow();
    ImportWebWindows windows = importWebWindows();
    if (!windows.create || !windows.start) return importFailed(std::nullopt);
    webAuthenticationWindow = windows.create();
    if (!webAuthenticationWindow) return importFailed(std::nullopt);
    // The certificates accepted so far go along, so the window can know what the user has already
    // agreed to.
    windows.start(*webAuthenticationWindow, page, shared_from_this(), false, WebAuthenticationMode::openvpn,
                  trustedCertsForSession, std::nullopt);
}

void ImportFromServer::downloadProfile(const std::string& url)
{
    auto parsed = platform::URL::parse(url);
    // Ignoring it would leave the sheet busy for good.
    if (!parsed || !parsed->host()) return importFailed(std::nullopt);
    platform::URLRequest request(*parsed, platform::URLRequest::CachePolicy::reloadIgnoringLocalAndRemoteCacheData, 10);
    request.httpMethod = "GET";
    // Marked as a download, so a 401 or 403 here fails the import and is not searched for a
    // challenge.
    send(request, true);
}

// An empty username shows an alert and returns without ending the import, so the fields stay up
// for correction. An http address does end it, before any request with the password has been
// built.
void ImportFromServer::importWithREST(const platform::URL& url)
{
    auto nameField = importFromServNameField.lock();
    auto passwordField = importFromServPasswordField.lock();
    const std::string username = nameField ? nameField->stringValue() : std::string();
    const std::string password = passwordField ? passwordField->stringValue() : std::string();
    if (username.empty()) {
        corvantis::syncOnMain([] {
            TamberlynUI::showAlert(text("Invalid Username"), text("You must enter a username to use for authentication."));
        });
        return;
    }
    if (url.scheme() != "https") return importFailed(insecureCredentialsMessage());
    const auto restURL = withPath(url, "rest/GetUserlogin", {{"tls-cryptv2", "1"}, {"action", "import"}});
    setBusy(true);
    auto request = credentialsRequest(restURL, escapedUsername(username) + ":" + password);
    // Kept for the challenge answers, which must go to this same URL with its query. It has to be
    // set before the reply is handled, since handleChallengeReply() takes a missing URL as a
    // failed authentication.
    importFromServerURL = restURL;
    send(request, false);
}

// Ends the import just as importFailed() does, but tells the user that the credentials were
// refused and not that the server was out of reach.
void ImportFromServer::authenticationFailed()
{
    if (!silenceAlert)
        corvantis::syncOnMain([] {
            TamberlynUI::showAlert(text("Authentication Failed"),
                                   text("The username and/or password entered were not accepted by the server. Please "
                                        "make sure your username and password are correct and try again."));
        });
    endImport();
}

// A 401 without a readable CRV1 challenge means the credentials were wrong. The username is taken
// from the challenge and not from the field, so the answer carries the name the server gave.
void ImportFromServer::handleChallengeReply(const std::string& reply)
{
    auto challenge = findCRV1Challenge(reply);
    if (!challenge || !importFromServerURL) return authenticationFailed();
    auto username = decodeCRV1Username(challenge->usernameBase64);
    if (!username) return authenticationFailed();
    if (challenge->needsResponse()) {
        platform::DispatchQueue::main()->async([self = shared_from_this(), c = *challenge, u = *username] {
            self->showChallengePrompt(c.stateID, c.challengeText, u);
        });
        return;
    }
    // A challenge that wants no input is answered at once with an empty response, so the
    // credentials end in "::" after the state ID.
    answerChallenge(*username, "", challenge->stateID);
}

void ImportFromServer::showChallengePrompt(const std::string& stateID, const std::string& challenge,
                                           const std::string& username)
{
    // The member keeps the prompt alive while it is on screen. The prompt in turn holds the
    // importer as its delegate, a cycle that endImport() breaks once the window is no longer
    // visible.
    stringRequestWindow = std::make_shared<StringRequestWindowController>();
    stringRequestWindow->setUp(shared_from_this(), stateID, "challenge", challenge, username, std::nullopt);
    if (const auto& window = stringRequestWindow->window()) window->setTitle("Tamberlyn - " + name());
    stringRequestWindow->showWindow();
}

void ImportFromServer::answerChallenge(const std::string& username, const std::string& response,
                                       const std::string& stateID)
{
    // The import has already ended, so there is no server left to answer.
    if (!importFromServerURL) return;
    if (importFromServerURL->scheme() != "https") return importFailed(insecureCredentialsMessage());
    // The username's colons are escaped here too, or the server would split it at the first one.
    const std::string credentials = escapedUsername(username) + ":CRV1::" + stateID + "::" + response;
    // The answer replaces the password: name "a:b", state "S1" and response "42" give
    // "a%3Ab:CRV1::S1::42". The reply passes through handleReply() again, so a server may put
    // several challenges in a row.
    send(credentialsRequest(*importFromServerURL, credentials), false);
}

void ImportFromServer::handleEnrollmentReply(const std::string& reply)
{
    auto code = findMessageErrorCode(reply);
    // Code 9008 is the one that offers enrolment. Any other 403, or one without a code, is treated
    // like a 401 and may still hold a challenge.
    if (!code || *code != 9008) return handleChallengeReply(reply);
    // Shown even after a Cancel: the user decides whether to enrol.
    TamberlynUI::AlertResponse answer = TamberlynUI::AlertResponse::secondButton;
    corvantis::syncOnMain([&] {
        answer = TamberlynUI::showAlert(text("Two-Factor Enrollment Required"),
                                        text("You must set up two-factor authentication for your account before a VPN "
                                             "connection can be imported from this server. Would you like to complete "
                                             "the two-factor enrollment process now?"),
                                        text("Enroll"), text("Cancel"))
                     .first;
    });
    // The choice is acted on in a later turn of the main queue, after the alert has closed.
    platform::DispatchQueue::main()->async([self = shared_from_this(), answer] {
        if (answer == TamberlynUI::AlertResponse::firstButton)
            self->startTwoFactorEnrollment();
        else
            self->endImport();
    });
}

// Builds the server's URL from the address field again, because importFromServerURL already has
// the REST path and query attached. Name and password are still in their fields, as endImport()
// has not run yet.
void ImportFromServer::startTwoFactorEnrollment()
{
    auto address = importFromServAddressField.lock();
    auto url = serverURL(address ? address->stringValue() : std::string());
    if (!url) return;
    if (url->scheme() != "https") return importFailed(insecureCredentialsMessage());
    auto starter = twoFactorEnrollmentStarter();
    // Until the enrolment is built, Enroll ends the import as Cancel would.
    if (!starter) return endImport();
    auto nameField = importFromServNameField.lock();
    auto passwordField = importFromServPasswordField.lock();
    // Kept so that Cancel can mark the session as cancelled and close its window.
    openvpnASOnboarding = starter(shared_from_this(), *url, nameField ? nameField->stringValue() : std::string(),
                                  passwordField ? passwordField->stringValue() : std::string(), trustedCertsForSession);
}

void ImportFromServer::twoFactorEnrollmentFailed()
{
    // The initial value stands for OK, the choice that opens no page.
    TamberlynUI::AlertResponse answer = TamberlynUI::AlertResponse::firstButton;
    corvantis::syncOnMain([&] {
        answer = TamberlynUI::showAlert(
                     text("Two-Factor Enrollment Failed"),
                     text("An error occurred during two-factor enrollment. The server may be unavailable, "
                          "authentication may have failed, you may not be authorised to set up two-factor "
                          "authentication, or the enrollment attempt was cancelled. If you continue to experience "
                          "problems with two-factor enrollment please visit the webpage manually or contact your VPN "
                          "provider."),
                     text("OK"), text("Visit Webpage"))
                     .first;
    });
    platform::DispatchQueue::main()->async([self = shared_from_this(), answer] {
        if (answer == TamberlynUI::AlertResponse::secondButton) {
            auto address = self->importFromServAddressField.lock();
            // Opens the address without the user, password or query that may have been typed with
            // it, since serverURL() drops them.
            if (auto url = serverURL(address ? address->stringValue() : std::string()))
                platform::Workspace::openURL(url->string());
        }
        // Reached with either button, so the import ends whether or not the page was opened.
        self->endImport();
    });
}

} // namespace tamberlyn
