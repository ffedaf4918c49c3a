/*
 * Runs a login in the system browser and passes its result or failure to the delegate. begin()
 * prepares what the mode needs, then starts the browser session. In AWS mode the response comes
 * through the local listener; in WatchGuard mode it is the callback URL given to the session's
 * completion. endSession marks the login as over: it is set before the browser session is
 * cancelled, so that the cancellation is not mistaken for the user's.
 */
#include "Tamberlyn/WebAuth/Login/WebAuthenticationBrowserController.hpp"

#include "Tamberlyn/OpenVPN/OpenVPNGUIConnection.hpp"

#include "CorvantisCore/Core/DispatchHelpers.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/ui/Application.hpp"

#include <system_error>

namespace tamberlyn {

using LogLevel = VPNGUIConnection::LogLevel;

namespace {

constexpr const char* kCallbackScheme = "openvpn";

std::shared_ptr<platform::Window> plainWindow()
{
    using namespace platform::WindowStyleMask;
    return std::make_shared<platform::Window>(platform::Rect(0, 0, 100, 100), titled | closable | resizable, true);
}

// The browser session is the main thread's; what is left of it is cancelled and released there.
void cancelOnMain(std::shared_ptr<platform::BrowserAuthenticationSession> session)
{
    if (!session) return;
    if (platform::DispatchQueue::isMainThread()) return session->cancel();
    // The block takes over the reference, so the session outlives the controller until the main
    // thread has cancelled it.
    platform::DispatchQueue::main()->async([session = std::move(session)] { session->cancel(); });
}

} // namespace

std::shared_ptr<WebAuthenticationBrowserController> WebAuthenticationBrowserController::create(
    std::shared_ptr<WebAuthenticationDelegate> delegate, const platform::URL& url, bool ephemeral,
    WebAuthenticationMode mode, std::optional<std::string> callbackHost)
{
    std::shared_ptr<WebAuthenticationBrowserController> controller(
        new WebAuthenticationBrowserController(std::move(delegate), mode));
    // begin() is kept out of the constructor because weak_from_this() gives an empty pointer until
    // a shared_ptr owns the object.
    controller->begin(url, ephemeral, callbackHost);
    return controller;
}

WebAuthenticationBrowserController::WebAuthenticationBrowserController(std::shared_ptr<WebAuthenticationDelegate> requester,
                                                                       WebAuthenticationMode loginMode)
    : delegate(std::move(requester)), mode(loginMode)
{
}

WebAuthenticationBrowserController::~WebAuthenticationBrowserController()
{
    // Callbacks hold the controller weakly and can no longer reach it here; what remains is to
    // cancel the browser and stop the listener, both of which may finish after the controller is
    // gone.
    endSession = true;
    cancelOnMain(std::move(authSession));
    stopListener();
}

void WebAuthenticationBrowserController::begin(const platform::URL& url, bool ephemeral,
                                               const std::optional<std::string>& callbackHost)
{
    auto anchor = plainWindow();
    anchor->center();
    platform::Application::shared().activateIgnoringOtherApps(true);
    presentationAnchorWindow = anchor;

    std::weak_ptr<WebAuthenticationBrowserController> weak = weak_from_this();
    platform::BrowserAuthenticationSession::CompletionHandler completion;
    switch (mode) {
    case WebAuthenticationMode::openvpn:
        break;
    case WebAuthenticationMode::aws: {
        awsSAMLResponseListener = std::make_shared<AWSSAMLResponseListener>();
        try {
            // The port is bound before the browser opens, so the identity provider's post finds a
            // listener. If the bind fails, for instance because another program holds the port,
            // the login fails without a browser appearing.
            std::lock_guard hold(awsSAMLResponseListener->lock);
            awsSAMLResponseListener->start(std::weak_ptr<SAMLResponseDelegate>(weak));
        } catch (const std::exception&) {
            log(LogLevel::error, listenerFailedMessage);
            return fail("Web Auth Browser Fail");
        }
        break;
    }
    case WebAuthenticationMode::watchguard: {
        // The login ends on the server's own HTTPS page, which only an HTTPS callback sees.
        const auto host = callbackHost ? callbackHost : url.host();
        if (!platform::BrowserAuthenticationSession::supportsHTTPSCallback() || !host || host->empty()) {
            log(LogLevel::info, watchguardUnsupportedMessage);
            return fail("Web Auth Browser Fail");
        }
        break;
    }
    }
    if (mode == WebAuthenticationMode::watchguard) {
        // The controller owns the session and the session may keep this handler, so a strong
        // capture could tie the two in a cycle.
        completion = [weak](std::optional<std::string> callbackURL, std::optional<Error> error) {
            if (auto self = weak.lock()) self->watchguardSessionCompleted(callbackURL, error);
        };
    } else {
        completion = [weak](std::optional<std::string> callbackURL, std::optional<Error> error) {
            if (auto self = weak.lock()) self->sessionCompleted(callbackURL, error);
        };
    }

    authSession = std::make_shared<platform::BrowserAuthenticationSession>();
    authSession->prefersEphemeralWebBrowserSession = ephemeral;
    if (authSession->start(url, kCallbackScheme, ephemeral, std::move(completion)))
        log(LogLevel::info, "Web authentication browser started...");
    else
        fail("Web Auth Browser Fail");
}

void WebAuthenticationBrowserController::sessionCompleted(const std::optional<std::string>&, const std::optional<Error>& error)
{
    // A normal end is only logged: in these modes the callback URL is not used, and in AWS mode
    // the answer reaches the connection through samlResponseReceived().
    if (!error) return log(LogLevel::info, "Web authentication browser completed successfully.");
    if (error->code == Error::canceledLogin) return userCancelled(std::nullopt);
    browserFailed(*error);
}

void WebAuthenticationBrowserController::watchguardSessionCompleted(const std::optional<std::string>& callbackURL,
                                                                    const std::optional<Error>& error)
{
    if (!error) {
        auto connection = std::dynamic_pointer_cast<OpenVPNGUIConnection>(delegate);
        // Success needs both a callback URL and a delegate that is an OpenVPN connection; if
        // either is missing, the login is reported as failed.
        if (callbackURL && connection) return connection->processWatchguardSAMLResponse(*callbackURL, std::nullopt);
        log(LogLevel::info, "Web authentication browser failed");
        return fail("Web Auth Browser Fail");
    }
    if (error->code == Error::canceledLogin) return userCancelled(error);
    browserFailed(*error);
}

void WebAuthenticationBrowserController::samlResponseReceived(const std::string& response)
{
    // A response racing the end of the login would reach a connection that no longer waits for it.
    if (endSession) return;
    // Waits for the main thread, which is why the block may capture the response by reference and
    // why this must come from another queue.
    corvantis::syncOnMain([&] {
        // Checked again because the login may have been ended on the main thread while this block
        // waited its turn.
        if (endSession) return;
        if (auto connection = std::dynamic_pointer_cast<OpenVPNGUIConnection>(delegate))
            connection->processAWSSAMLResponse(response);
        // The order matters: cancelling can call the completion handler with a cancelled error,
        // which userCancelled() ignores only once this flag is set.
        endSession = true;
        if (authSession) authSession->cancel();
    });
    // Here, off the main thread and the listener's own threads.
    if (awsSAMLResponseListener) awsSAMLResponseListener->stop();
}

void WebAuthenticationBrowserController::userCancelled(const std::optional<Error>& error)
{
    if (endSession) return;
    auto connection = std::dynamic_pointer_cast<VPNGUIConnection>(delegate);
    // Closing the browser after the tunnel is up is no failure: with the state at connected, the
    // connection stays and only a log line is written.
    if (connection && connection->stateWithReason().state == VPNGUIConnection::State::connected)
        return log(LogLevel::info, "Web Auth manually closed, session allowed to continue.");
    // Only the WatchGuard path passes the error on, so the other modes log just the general line
    // below.
    if (error) log(LogLevel::info, "Web authentication browser error: " + error->localizedDescription);
    log(LogLevel::info, "Web authentication browser error occured: Cancelled");
    fail("Web Auth User Cancel");
}

void WebAuthenticationBrowserController::browserFailed(const Error& error)
{
    if (endSession) return;
    log(LogLevel::info, "Web authentication browser error occured: " + error.localizedDescription);
    fail("Web Auth Browser Error");
}

std::shared_ptr<platform::Window> WebAuthenticationBrowserController::presentationAnchor()
{
    // Falls back to a new window when asked before begin() has stored one, so the caller gets a
    // window in either case.
    return presentationAnchorWindow ? presentationAnchorWindow : plainWindow();
}

void WebAuthenticationBrowserController::end()
{
    // Set first for the same reason as in samlResponseReceived(): the cancellation that follows
    // must not reach the delegate as a failure.
    endSession = true;
    if (authSession) authSession->cancel();
    stopListener();
}

void WebAuthenticationBrowserController::log(LogLevel level, const std::string& message)
{
    if (delegate) delegate->addLogEntry(level, message);
}

void WebAuthenticationBrowserController::fail(const std::string& reason)
{
    if (delegate) delegate->webAuthenticationFailed(reason);
}

void WebAuthenticationBrowserController::stopListener()
{
    if (!awsSAMLResponseListener) return;
    // stop() waits for the loop threads to end, so it runs on a background queue and the caller,
    // often the main thread, is not blocked. The captured shared pointer keeps the listener alive
    // until then, even when the destructor started this.
    platform::DispatchQueue::global(platform::QoS::userInitiated)->async([listener = awsSAMLResponseListener] {
        listener->stop();
    });
}

} // namespace tamberlyn
