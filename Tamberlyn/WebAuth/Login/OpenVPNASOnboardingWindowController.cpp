/*
 * Runs the enrolment page in the login window and turns what happens there into one of two
 * outcomes for the import: retry or failure. start() puts the session's cookies and a reporting
 * script into the web view before it loads the page. From then on script messages can bring
 * success, while navigation events and the user's closing of the window lead to failure. Both
 * outcomes need a session that still exists and is not cancelled, and endSession silences whatever
 * arrives after the window has closed.
 */
#include "Tamberlyn/WebAuth/Login/OpenVPNASOnboardingWindowController.hpp"

#include "Tamberlyn/Windows/TamberlynUI.hpp"

#include "platform/foundation/LocalizedString.hpp"
#include "platform/ui/Application.hpp"

namespace tamberlyn {

namespace {

platform::WebCookie webCookie(const platform::HTTPCookie& cookie)
{
    platform::WebCookie made;
    made.name = cookie.name();
    made.value = cookie.value();
    made.domain = cookie.domain();
    made.path = cookie.path();
    made.expiresDate = cookie.expiresDate();
    made.secure = cookie.isSecure();
    made.httpOnly = cookie.isHTTPOnly();
    return made;
}

} // namespace

// The page's own open() still runs with its original arguments and result; the wrapper only adds a
// load listener first. The three keys posted here are the ones didReceiveScriptMessage reads, so
// both must change together.
const char* const OpenVPNASOnboardingWindowController::requestReporterScript = R"js((function () {
  var open = XMLHttpRequest.prototype.open;
  XMLHttpRequest.prototype.open = function () {
    this.addEventListener('load', function () {
      window.webkit.messageHandlers.jsHandler.postMessage(
          {'status': this.status, 'url': this.responseURL, 'response': this.responseText});
    });
    return open.apply(this, arguments);
  };
})();)js";

OnboardingWindowMaker OpenVPNASOnboardingWindowController::maker()
{
    return [] { return std::make_shared<OpenVPNASOnboardingWindowController>(); };
}

// The window holds the session weakly, so a released session counts the same as a cancelled one:
// neither gets an outcome reported.
bool OpenVPNASOnboardingWindowController::live() const
{
    auto session = onboarding.lock();
    return session && !session->canceled;
}

void OpenVPNASOnboardingWindowController::start(const std::shared_ptr<OpenVPNASOnboarding>& session,
                                                const platform::URL& url)
{
    onboarding = session;
    endSession = false;
    const auto& w = window();
    if (w) {
        w->setTitle("Tamberlyn - " + platform::localizedString("Import From Server"));
        auto frame = w->frame();
        frame.size = {width, height};
        w->setFrame(frame, false, false);
    }
    if (webView) {
        // Cookies, handler and script all go in before load(): the first request must already
        // carry the sign-in, and the script must be in place for the first page.
        for (const auto& cookie : session->cookies) webView->setCookie(webCookie(cookie));
        webView->setAllowsContentJavaScript(true);
        // shared_from_this() yields a pointer to a base class, hence the cast down in two steps.
        std::weak_ptr<OpenVPNASOnboardingWindowController> weak =
            std::static_pointer_cast<OpenVPNASOnboardingWindowController>(
                std::static_pointer_cast<WebAuthenticationWindowController>(shared_from_this()));
        // The web view keeps this handler and the window keeps the web view, so a strong reference
        // here would keep the window alive in a cycle.
        webView->addScriptMessageHandler(handlerName, [weak](const platform::WebScriptMessage& message) {
            if (auto self = weak.lock()) self->didReceiveScriptMessage(message);
        });
        webView->addUserScript(requestReporterScript, platform::UserScriptInjectionTime::atDocumentEnd, false);
    }
    // Set before the load, so that pageFinished() takes the next finished page for the enrolment
    // page itself.
    firstPageLoad = true;
    if (webView) webView->load(url, std::chrono::seconds(60));
}

void OpenVPNASOnboardingWindowController::didReceiveScriptMessage(const platform::WebScriptMessage& message)
{
    if (endSession || !message.body) return;
    const auto* body = message.body->asDictionary();
    if (!body) return;
    auto field = [&](const char* key) -> const platform::PropertyList* {
        auto it = body->find(key);
        return it == body->end() ? nullptr : &it->second;
    };
    const auto* urlField = field("url");
    const auto* statusField = field("status");
    const auto* responseField = field("response");
    // The page controls the message, so each field's type is checked before use: a status sent as
    // the text "200" is dropped like a missing one.
    if (!urlField || !urlField->asString() || !statusField || !statusField->isInteger() || !responseField ||
        !responseField->asString())
        return;
    auto url = platform::URL::parse(*urlField->asString());
    if (!url) return;
    // Only the last path component counts, whatever the host or the directories before it. A 200
    // for ".../check_ga" whose text is {"result":true} passes; the same text with status 403, or
    // an answer holding only "false", leaves the page open for another try.
    if (url->lastPathComponent() != "check_ga" || statusField->asInt64() != 200 ||
        responseField->asString()->find("true") == std::string::npos || !live())
        return;
    // The local strong reference keeps the session alive through closing and signing out. The
    // importer is captured weakly, so an import dropped before the sign-out ends is simply not
    // retried.
    auto session = onboarding.lock();
    session->closeWindow();
    std::weak_ptr<ImportFromServer> importer = session->delegate;
    session->logout([importer](auto, auto, auto) {
        if (auto i = importer.lock()) i->retryImport();
    });
}

void OpenVPNASOnboardingWindowController::didFinishNavigation(platform::WebView&) { pageFinished(); }

void OpenVPNASOnboardingWindowController::pageFinished()
{
    showWindow();
    // The first finished page is the enrolment form and stays open. A second full navigation means
    // that the page has been left without a "check_ga" success, so it counts as failure.
    if (firstPageLoad) {
        firstPageLoad = false;
        return;
    }
    endInFailure();
}

bool OpenVPNASOnboardingWindowController::allowsResponse(long statusCode)
{
    // A response that is not HTTP (status 0) is refused as well: the page is the server's.
    return statusCode >= 200 && statusCode <= 399;
}

void OpenVPNASOnboardingWindowController::decidePolicyForNavigationResponse(
    platform::WebView&, const platform::WebNavigationResponse& response,
    std::function<void(platform::WebNavigationResponsePolicy)> decide)
{
    // Redirect statuses up to 399 are allowed along with the 2xx ones; 404 or 500 cancels the
    // navigation.
    decide(allowsResponse(response.statusCode) ? platform::WebNavigationResponsePolicy::allow
                                               : platform::WebNavigationResponsePolicy::cancel);
}

void OpenVPNASOnboardingWindowController::didFailNavigation(platform::WebView&, const platform::WebError&)
{
    endInFailure();
}

void OpenVPNASOnboardingWindowController::didFailProvisionalNavigation(platform::WebView&, const platform::WebError&)
{
    endInFailure();
}

void OpenVPNASOnboardingWindowController::didReceiveServerTrustChallenge(
    platform::WebView&, const platform::WebServerTrustChallenge& challenge, std::function<void(bool trust)> completion)
{
    auto session = onboarding.lock();
    // completion must be called on every path, since the web view waits for its answer; without a
    // live session the server is refused.
    if (!session || session->canceled) return completion(false);
    platform::URLAuthenticationChallenge asked;
    auto trust = std::make_shared<platform::URLServerTrust>();
    trust->host = challenge.host;
    // Rebuilds the web view's challenge in the form the session's own requests use, so the page is
    // judged by the same certificate rules as they are.
    for (const auto& der : challenge.certificateChain) trust->certificates.emplace_back(der.begin(), der.end());
    asked.protectionSpace = {challenge.host, challenge.port, "https", platform::URLAuthenticationMethodServerTrust, trust};
    session->handleChallenge(asked, [completion](platform::URLSessionAuthChallengeDisposition disposition, auto) {
        // Only useCredential counts as trust; default handling, cancelling and rejecting all
        // become a refusal.
        completion(disposition == platform::URLSessionAuthChallengeDisposition::useCredential);
    });
}

void OpenVPNASOnboardingWindowController::endInFailure()
{
    // A closed window's late events report nothing.
    if (endSession) return;
    reportFailure();
}

void OpenVPNASOnboardingWindowController::reportFailure()
{
    if (!live()) return;
    auto session = onboarding.lock();
    session->closeWindow();
    if (auto importer = session->delegate.lock()) importer->twoFactorEnrollmentFailed();
}

void OpenVPNASOnboardingWindowController::showWindow()
{
    if (endSession) return;
    const auto& w = window();
    if (!w) return;
    platform::WindowController::showWindow();
    platform::Application::shared().activateIgnoringOtherApps(true);
    floatWindowToFront(*w);
}

void OpenVPNASOnboardingWindowController::close()
{
    // Set before stopLoading(), so that a navigation failure caused by the stop is not reported as
    // a failed enrolment.
    endSession = true;
    if (webView) webView->stopLoading();
    platform::WindowController::close();
}

bool OpenVPNASOnboardingWindowController::windowShouldClose()
{
    // The old value is read before the flag is set, as it tells the user's closing from one begun
    // by code. The report goes straight to reportFailure(), because endInFailure() would now
    // return at once.
    const bool wasEnded = endSession;
    endSession = true;
    if (webView) webView->stopLoading();
    // Closed by code first: nothing to report.
    if (!wasEnded) reportFailure();
    return true;
}

} // namespace tamberlyn
