/*
 * Drives a login page in the program's own web view and turns what happens there into calls on the
 * delegate, such as a VPN connection or a profile importer. start() sets the state, installs the
 * page scripts and loads the URL. The navigation callbacks then apply the policy functions, while
 * the scripts' posts arrive at handleMessage(), which passes results on and queues the window's
 * closing. Once endSession is set, new page messages are dropped and load failures no longer fail
 * the login. Certificate checks run on a global queue, so the accepted certificates have their own
 * lock.
 */
#include "Tamberlyn/WebAuth/Login/WebAuthenticationWindowController.hpp"
#include "CorvantisCrypto/Certificates/URLSessionTrust.hpp"

#include "Tamberlyn/Importers/ImportFromServer.hpp"
#include "Tamberlyn/OpenVPN/OpenVPNGUIConnection.hpp"
#include "Tamberlyn/Shell/Application.hpp"
#include "Tamberlyn/WebAuth/Login/WebAuthenticationPolicy.hpp"
#include "Tamberlyn/WebAuth/Login/WebAuthenticationScripts.hpp"
#include "Tamberlyn/WebAuth/Login/WebCookies.hpp"

#include "CorvantisCore/Configuration/OpenVPNConfiguration.hpp"
#include "CorvantisCrypto/Certificates/Certificate.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/Bundle.hpp"
#include "platform/ui/Application.hpp"
#include "platform/ui/Workspace.hpp"

namespace tamberlyn {

namespace {

using LogLevel = VPNGUIConnection::LogLevel;
using corvantis::crypto::Certificate;

// Deleted before a watchguard login starts and looked up again when it succeeds, so both steps
// must use the same name.
constexpr const char* watchguardSessionCookie = "wg_samld_session_id";
constexpr const char* profileDownloadFailedReason = "Profile Download Failed";

// The window is built in code; the controller owns its web view and is the delegate of both.
void registerWindow()
{
    static const bool registered = [] {
        platform::WindowController::registerWindowResource(
            WebAuthenticationWindowController::windowName, [](platform::WindowController& owner) {
                auto& controller = dynamic_cast<WebAuthenticationWindowController&>(owner);
                // shared_from_this() needs a shared_ptr that already owns the controller, so the
                // window cannot be built while the constructor still runs. The window's handlers
                // keep this weak reference, since a strong one would tie the controller and its
                // window into a cycle.
                std::weak_ptr<WebAuthenticationWindowController> weak =
                    std::static_pointer_cast<WebAuthenticationWindowController>(owner.shared_from_this());
                auto window = std::make_shared<platform::Window>(
                    platform::Rect(0, 0, 800, 640), platform::WindowStyleMask::titled | platform::WindowStyleMask::closable |
                                                        platform::WindowStyleMask::miniaturizable |
                                                        platform::WindowStyleMask::resizable);
                auto view = platform::WebView::create(window->contentView()->bounds());
                if (view) {
                    view->setAutoresizingMask(platform::Autoresizing::widthSizable | platform::Autoresizing::heightSizable);
                    window->contentView()->addSubview(view);
                    view->setNavigationDelegate(std::weak_ptr<platform::WebNavigationDelegate>(weak.lock()));
                }
                controller.webView = view;
                window->delegate().windowShouldClose = [weak](platform::Window&) {
                    auto self = weak.lock();
                    return self ? self->windowShouldClose() : true;
                };
                window->delegate().windowWillClose = [weak](platform::Window&) {
                    if (auto self = weak.lock()) self->windowWillClose();
                };
                return window;
            });
        return true;
    }();
    (void)registered;
}

std::string bundleName()
{
    const auto* name = platform::Bundle::main().objectForInfoDictionaryKey("CFBundleName");
    return name && name->asString() ? *name->asString() : "Tamberlyn";
}

} // namespace

std::shared_ptr<WebAuthenticationWindowController> WebAuthenticationWindowController::create()
{
    return std::make_shared<WebAuthenticationWindowController>();
}

WebAuthenticationWindowController::WebAuthenticationWindowController() : platform::WindowController(windowName)
{
    registerWindow();
}

WebAuthenticationWindowController::~WebAuthenticationWindowController()
{
    // Another holder, such as a running cookie callback, may keep the web view alive a little
    // longer; it must not call back into this object.
    if (webView) webView->setNavigationDelegate({});
}

std::weak_ptr<WebAuthenticationWindowController> WebAuthenticationWindowController::weakSelf()
{
    return std::static_pointer_cast<WebAuthenticationWindowController>(shared_from_this());
}

void WebAuthenticationWindowController::windowDidLoad()
{
    if (const auto& w = window()) w->center();
}

// The message handler and the scripts are in place before the load, or the first page would run
// without them. In mode watchguard this returns before the load begins, because the old session
// cookie is cleared first through callbacks.
void WebAuthenticationWindowController::start(const platform::URL& url, std::shared_ptr<WebAuthenticationDelegate> requester,
                                              bool hide, WebAuthenticationMode loginMode,
                                              std::optional<TrustedCertificates> trusted,
                                              std::optional<std::string> callbackHost)
{
    delegate = std::move(requester);
    hideWebView = hide;
    mode = loginMode;
    endSession = false;
    {
        // isTrusted() uses this list from a global queue. Passing no list empties it, so
        // acceptances from an earlier start do not carry over.
        std::lock_guard lock(trustedMutex_);
        trustedCertsForSession_ = trusted.value_or(TrustedCertificates{});
    }
    // The window's factory is what sets webView, so window() is called before the check below.
    if (const auto& w = window()) w->setTitle("Tamberlyn - " + (delegate ? delegate->name() : std::string()));
    if (!webView) return;  // nothing to configure or load: the window waits to be closed

    webView->setCustomUserAgent(webView->userAgent() + " " + bundleName() + "/" + Application::bundleVersion());
    webView->setAllowsContentJavaScript(true);
    webView->addScriptMessageHandler(handlerName, [weak = weakSelf()](const platform::WebScriptMessage& message) {
        if (auto self = weak.lock()) self->didReceiveScriptMessage(message);
    });
    using Injection = platform::UserScriptInjectionTime;
    webView->addUserScript(std::string(webauthscripts::messageRelayScript), Injection::atDocumentEnd, false);
    // The hook goes in at document start so that even a page's first script calls the replaced
    // window.close().
    webView->addUserScript(std::string(webauthscripts::closeHookScript), Injection::atDocumentStart, false);
    if (mode == WebAuthenticationMode::watchguard) {
        // Without a scheme or a host there is no origin to compare with; the detector is left out.
        if (const auto origin = watchguardSuccessOrigin(url, callbackHost))
            webView->addUserScript(webauthscripts::watchguardDetectorScript(*origin), Injection::atDocumentStart, false);
    } else if (mode == WebAuthenticationMode::aws) {
        webView->addUserScript(webauthscripts::awsFormInterceptorScript(), Injection::atDocumentStart, false);
    }
    lastStatusCode = 0;
    firstPageLoad = true;

    if (mode != WebAuthenticationMode::watchguard) return load(url);
    // An earlier WatchGuard session's cookie would end the new login at once.
    std::weak_ptr<platform::WebView> weakView = webView;
    // The steps chain through callbacks: read the cookies, delete the matching ones, then load. If
    // the view is gone after the first step, the chain stops there.
    webView->getAllCookies([weak = weakSelf(), weakView, url](std::vector<platform::WebCookie> cookies) {
        auto view = weakView.lock();
        if (!view) return;
        deleteWebCookies(
            cookies, watchguardSessionCookie, std::nullopt,
            [weakView](const platform::WebCookie& cookie, std::function<void()> done) {
                if (auto v = weakView.lock())
                    v->deleteCookie(cookie, std::move(done));
                else
                    done();
            },
            [weak, url] {
                if (auto self = weak.lock()) self->load(url);
            });
    });
}

void WebAuthenticationWindowController::load(const platform::URL& url)
{
    if (webView) webView->load(url, std::chrono::seconds(60));
}

void WebAuthenticationWindowController::showWindow()
{
    // A request to show can still be queued when the login ends; it must not bring the window
    // back. A window already visible is left alone, so later page loads do not pull it to the
    // front again.
    if (endSession) return;
    const auto& w = window();
    if (!w || w->isVisible()) return;
    platform::WindowController::showWindow();
    platform::Application::shared().activateIgnoringOtherApps(true);
    w->setLevel(platform::WindowLevel::floating);
    w->orderFrontRegardless();
}

void WebAuthenticationWindowController::close()
{
    // Stopping first sets endSession, so windowWillClose() finds the work done when the base class
    // closes the window.
    if (!endSession) stopWebView();
    platform::WindowController::close();
}

// Decides what a close by the user means. With a connection already up, the login has served its
// purpose and only a log line is written; otherwise the delegate is told of a cancelled login. The
// page is stopped first so that it can post nothing more while the delegate reacts.
bool WebAuthenticationWindowController::windowShouldClose()
{
    stopWebView();
    auto connection = std::dynamic_pointer_cast<VPNGUIConnection>(delegate);
    if (connection && connection->stateWithReason().state == VPNGUIConnection::State::connected)
        connection->addLogEntry(LogLevel::info, "Web Auth manually closed, session allowed to continue.");
    else if (delegate)
        delegate->webAuthenticationFailed("Web Auth User Cancel");
    return true;
}

void WebAuthenticationWindowController::windowWillClose()
{
    if (!endSession) stopWebView();
}

void WebAuthenticationWindowController::stopWebView()
{
    // Set before loading stops, so that loadFailed() does not report a failure caused by the stop
    // as a failed login.
    endSession = true;
    if (!webView) return;
    webView->stopLoading();
    webView->removeAllScriptMessageHandlers();
    webView->removeAllUserScripts();
    webView->removeScriptMessageHandler(handlerName);
}

// --- navigation ---------------------------------------------------------------------------------

void WebAuthenticationWindowController::decidePolicyForNavigationAction(
    platform::WebView& view, const platform::WebNavigationAction& action,
    std::function<void(platform::WebNavigationActionPolicy)> decisionHandler)
{
    using Effect = NavigationDecision::Effect;
    // The page gets its answer once, before any effect runs. In mode aws a navigation to the
    // listener with "SAMLResponse=abc" is cancelled and the script posts {"SAMLResponse":"abc"},
    // which comes back through didReceiveScriptMessage() to handleMessage() and on to the
    // connection.
    const NavigationDecision decision = decideNavigation(action, mode);
    decisionHandler(decision.policy);
    switch (decision.effect) {
    case Effect::none:
        break;
    case Effect::evaluateScript:
        view.evaluateJavaScript(decision.script);
        break;
    case Effect::announceProfileDownload:
        platform::DispatchQueue::main()->async([weak = weakSelf(), script = decision.script] {
            if (auto self = weak.lock(); self && self->webView) self->webView->evaluateJavaScript(script);
        });
        break;
    case Effect::openWithSystem:
        openWithSystem(decision.url);
        break;
    case Effect::refuseToOpen:
        if (delegate) delegate->addLogEntry(LogLevel::warning, "Warning: Login page link not opened: " + decision.url);
        break;
    }
}

bool WebAuthenticationWindowController::openWithSystem(const std::string& url)
{
    return platform::Workspace::openExternalURL(url);
}

void WebAuthenticationWindowController::decidePolicyForNavigationResponse(
    platform::WebView&, const platform::WebNavigationResponse& response,
    std::function<void(platform::WebNavigationResponsePolicy)> decisionHandler)
{
    // Stored before the answer, since refusing the response can fail the load and the message then
    // needs this status. A refused 404 gives "Server returned HTTP code 404.", while a failure
    // after 200 gives the error's own text and "Last status code: 200".
    lastStatusCode = response.statusCode;
    decisionHandler(decideResponse(response.statusCode));
}

void WebAuthenticationWindowController::didFinishNavigation(platform::WebView&)
{
    // A hidden window stays hidden after each load until the page posts ACTION_REQUIRED.
    if (!hideWebView) showWindow();
    if (firstPageLoad) {
        if (delegate) delegate->addLogEntry(LogLevel::info, "Authentication URL successfully loaded.");
        firstPageLoad = false;
    }
}

void WebAuthenticationWindowController::didFailProvisionalNavigation(platform::WebView&, const platform::WebError& error)
{
    navigationFailed(error);
}

void WebAuthenticationWindowController::didFailNavigation(platform::WebView&, const platform::WebError& error)
{
    navigationFailed(error);
}

void WebAuthenticationWindowController::navigationFailed(const platform::WebError& error)
{
    // An AWS login's last step goes to the local listener, which this window never reaches.
    if (mode == WebAuthenticationMode::aws && lastStatusCode != 0) return;
    loadFailed(error);
}

void WebAuthenticationWindowController::loadFailed(const platform::WebError& error)
{
    // A cancelled load is no fault of the server; counting it would fail the login whenever a load
    // is broken off on purpose.
    if (error.code == platform::WebError::cancelled) return;
    if (delegate) delegate->addLogEntry(LogLevel::error, loadFailureMessage(lastStatusCode, error));
    if (!endSession && delegate) delegate->webAuthenticationFailed("Open URL Failed");
}

// --- server trust -------------------------------------------------------------------------------

void WebAuthenticationWindowController::didReceiveServerTrustChallenge(platform::WebView&,
                                                                       const platform::WebServerTrustChallenge& challenge,
                                                                       std::function<void(bool trust)> completionHandler)
{
    // isTrusted() may wait for a panel that needs the main thread, so running it there would block
    // both for good. The challenge and its handler are copied into the block, and each path
    // answers the handler once.
    platform::DispatchQueue::global(platform::QoS::userInitiated)->async([weak = weakSelf(), challenge, completionHandler] {
        auto self = weak.lock();
        if (!self) return completionHandler(false);
        const auto leaf = corvantis::crypto::linkedCertificateChain(challenge.certificateChain);
        const bool trusted = leaf && self->isTrusted(leaf, challenge.host);
        if (!trusted && self->delegate)
            self->delegate->addLogEntry(LogLevel::warning,
                                        "Warning: Invalid certificate for the Authentication URL or one of its sub-URLs.");
        completionHandler(trusted);
        // The window and its web view are main-thread objects: the last reference must not go here.
        platform::DispatchQueue::main()->async([keep = std::move(self)] {});
    });
}

// Looks first for a certificate already accepted for this very host, then evaluates it and
// remembers a yes. The pair matters: a certificate accepted for host "a" is evaluated anew when
// "b" presents it. A refusal is not stored, so the next challenge evaluates the certificate again.
bool WebAuthenticationWindowController::isTrusted(const std::shared_ptr<Certificate>& certificate, const std::string& host)
{
    {
        std::lock_guard lock(trustedMutex_);
        for (const auto& [accepted, acceptedHost] : trustedCertsForSession_)
            if (acceptedHost == host && accepted && *accepted == *certificate) return true;
    }
    // The anchor stays null when the delegate is no VPN connection or its configuration has no
    // "web-ca" file; the evaluation then gets no extra authority.
    std::shared_ptr<Certificate> anchor;
    if (auto connection = std::dynamic_pointer_cast<VPNGUIConnection>(delegate))
        if (auto configuration = std::dynamic_pointer_cast<corvantis::OpenVPNConfiguration>(connection->vpnConfiguration())) {
            const auto files = configuration->referencedFiles();
            if (auto webCA = files.find("web-ca"); webCA != files.end()) anchor = Certificate::fromPemData(webCA->second);
        }
    // The panel waits on the main thread: no lock is held here.
    if (certificate->evaluateServerTrust(host, true, "Tamberlyn", anchor) != Certificate::CertificateTrustState::trusted)
        return false;
    std::lock_guard lock(trustedMutex_);
    trustedCertsForSession_.emplace_back(certificate, host);
    return true;
}

WebAuthenticationWindowController::TrustedCertificates WebAuthenticationWindowController::trustedCertificates() const
{
    std::lock_guard lock(trustedMutex_);
    return trustedCertsForSession_;
}

// --- page messages ------------------------------------------------------------------------------

void WebAuthenticationWindowController::didReceiveScriptMessage(const platform::WebScriptMessage& message)
{
    // Posts from a page still running when the login ended are dropped, as are bodies that do not
    // decode.
    if (endSession) return;
    if (auto decoded = OpenVPNJSMessage::fromBody(message.body)) handleMessage(*decoded);
}

void WebAuthenticationWindowController::closeOnMainQueue()
{
    // The close is queued because a caller may still be inside the web view's message callback,
    // and closing runs stopWebView(), which removes that very handler. The loaded check avoids
    // asking for a window that was never built.
    platform::DispatchQueue::main()->async([weak = weakSelf()] {
        auto self = weak.lock();
        if (!self || !self->isWindowLoaded()) return;
        self->window()->close();
    });
}

void WebAuthenticationWindowController::profileDownloadFailed()
{
    if (isWindowLoaded()) window()->close();
    if (delegate) delegate->webAuthenticationFailed(profileDownloadFailedReason);
}

// Branches that need data check its kind, text or dictionary, before using it. The importer is
// null when the delegate is of another kind, and a profile message then ends as a failed login. An
// unknown type does nothing.
void WebAuthenticationWindowController::handleMessage(const OpenVPNJSMessage& message)
{
    const std::string& type = message.type;
    auto importer = std::dynamic_pointer_cast<ImportFromServer>(delegate);
    if (type == "ACTION_REQUIRED") {
        platform::DispatchQueue::main()->async([weak = weakSelf()] {
            if (auto self = weak.lock()) self->showWindow();
        });
    } else if (type == "CONNECT_SUCCESS" || type == "CONNECT_FAILED") {
        closeOnMainQueue();
    } else if (type == "LOCATION_CHANGE") {
        if (message.dataString && !message.dataString->empty() && window())
            window()->setTitle("Tamberlyn - " + (delegate ? delegate->name() : std::string()) + " - " + *message.dataString);
    } else if (type == "PROFILE_DOWNLOAD_FAILED") {
        platform::DispatchQueue::main()->async([weak = weakSelf()] {
            if (auto self = weak.lock()) self->profileDownloadFailed();
        });
    } else if (type == "PROFILE_DOWNLOAD_SUCCESS") {
        closeOnMainQueue();
        // A "profile" entry goes to the importer as bytes, a dictionary without one fails the
        // import, and a missing dictionary or importer fails the login.
        if (message.dataDictionary && importer) {
            auto profile = message.dataDictionary->find("profile");
            if (profile == message.dataDictionary->end())
                importer->importFailed(std::nullopt);
            else
                importer->completeImport(platform::Data(profile->second.begin(), profile->second.end()), false);
        } else if (delegate) {
            delegate->webAuthenticationFailed(profileDownloadFailedReason);
        }
    } else if (type == "PROFILE_DOWNLOAD_URL") {
        closeOnMainQueue();
        if (message.dataString && importer)
            importer->downloadProfile(*message.dataString);
        else if (delegate)
            delegate->webAuthenticationFailed(profileDownloadFailedReason);
    } else if (type == "CLOSE_WINDOW") {
        // Pages close themselves while the login still runs (an iframe's window.close() too):
        // only a connected connection lets the window go.
        auto connection = std::dynamic_pointer_cast<VPNGUIConnection>(delegate);
        if (connection && connection->stateWithReason().state == VPNGUIConnection::State::connected) {
            connection->addLogEntry(LogLevel::info, "Web Auth requested to be closed, session allowed to continue.");
            closeOnMainQueue();
        }
    } else if (type == "WG_SAML_RESULT") {
        if (message.dataString) handleWatchguardResult(*message.dataString);
    } else if (type == "AWS_SAML_RESULT") {
        auto connection = std::dynamic_pointer_cast<OpenVPNGUIConnection>(delegate);
        // Both the form interceptor and the navigation policy post this type. Without a fitting
        // connection or a "SAMLResponse" entry the message is ignored and the window stays open.
        if (!connection || !message.dataDictionary) return;
        auto response = message.dataDictionary->find("SAMLResponse");
        if (response == message.dataDictionary->end()) return;
        connection->processAWSSAMLResponse(response->second);
        closeOnMainQueue();
    }
}

// A connection is given the session cookie's value beside the URL, so the result waits for the
// cookie store's callback; an importer gets the URL alone. With neither, nothing happens and the
// window stays.
void WebAuthenticationWindowController::handleWatchguardResult(const std::string& url)
{
    auto connection = std::dynamic_pointer_cast<OpenVPNGUIConnection>(delegate);
    auto importer = std::dynamic_pointer_cast<ImportFromServer>(delegate);
    if (!connection && !importer) return;
    // The connection and the importer are held strongly, so the result reaches them even if the
    // window goes while the cookies are read. The controller is needed only for closing, so it is
    // held weakly.
    auto handOver = [weak = weakSelf(), connection, importer, url](const std::optional<platform::WebCookie>& session) {
        if (connection)
            connection->processWatchguardSAMLResponse(url, session ? std::optional<std::string>(session->value) : std::nullopt);
        else
            importer->processWatchguardSAMLResponse(url);
        if (auto self = weak.lock()) self->closeOnMainQueue();
    };
    if (!webView) return handOver(std::nullopt);
    webView->getAllCookies([handOver](std::vector<platform::WebCookie> cookies) {
        findWebCookie(cookies, watchguardSessionCookie, handOver);
    });
}

// Builds the text that the detector script compares with the page's own origin by strict equality,
// so it must match character for character. In an https URL, host "vpn" with port 8443 gives
// "vpn:8443" after the scheme, with port 443 just "vpn", and "::1" with 8443 gives "[::1]:8443". A
// given callbackHost is used as it stands, without the URL's port.
std::optional<std::string> watchguardSuccessOrigin(const platform::URL& url, const std::optional<std::string>& callbackHost)
{
    if (callbackHost) {
        if (url.scheme().empty() || callbackHost->empty()) return std::nullopt;
        return url.scheme() + "://" + *callbackHost;
    }
    const auto host = url.host();
    if (url.scheme().empty() || !host || host->empty()) return std::nullopt;
    // An IPv6 address is bracketed in an origin.
    const bool bare = host->find(':') != std::string::npos && host->front() != '[';
    std::string origin = url.scheme() + "://" + (bare ? "[" + *host + "]" : *host);
    const auto port = url.port();
    // A browser leaves the scheme's default port out of an origin; writing it here would make the
    // comparison fail on the right page.
    const bool ownPort = (url.scheme() == "https" && port == 443) || (url.scheme() == "http" && port == 80);
    if (port && !ownPort) origin += ":" + std::to_string(*port);
    return origin;
}

} // namespace tamberlyn
