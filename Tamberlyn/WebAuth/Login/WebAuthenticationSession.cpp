/*
 * Runs one web login by opening the login window, the user's browser, or a prompt whose answer
 * leads to one of those two. begin() chooses by its method text, and the session keeps what was
 * opened until end() closes it. A prompt carries the whole request until it is answered, then
 * takes the same openWindow() or openBrowser() path as a direct start. A session dropped before
 * the answer ignores it.
 */
#include "Tamberlyn/WebAuth/Login/WebAuthenticationSession.hpp"

#include "Tamberlyn/OpenVPN/OpenVPNGUIConnection.hpp"

#include "platform/foundation/LocalizedString.hpp"

namespace tamberlyn {

using platform::localizedString;

namespace {

// The URL-query characters less "+", "&" and "=", beside the letters, digits and "-._~".
constexpr const char* kQueryValueCharacters = "!$'()*,/:;?@";

// The values are the positions, counted from 0, of the choices handed to the alert in prompt();
// reordering either list alone would start the wrong kind of login.
enum PromptItem : std::intptr_t { webBrowser = 0, privateWebBrowser = 1, tamberlyn = 2 };

} // namespace

// The session is made as a shared object because prompt() takes a weak reference to it. The
// browser path can report a failure before this returns, so the delegate cannot count on already
// holding the session.
std::shared_ptr<WebAuthenticationSession> WebAuthenticationSession::begin(
    const platform::URL& url, std::shared_ptr<WebAuthenticationDelegate> delegate, WebAuthenticationMode mode,
    const std::string& method, bool hideWebView, bool ephemeral, std::optional<std::string> callbackHost,
    std::optional<TrustedCertificates> trustedCertsForSession)
{
    auto session = std::make_shared<WebAuthenticationSession>(mode);
    Request request{url, std::move(delegate), hideWebView, std::move(callbackHost), std::move(trustedCertsForSession)};
    if (method == "internal")
        session->openWindow(request);
    else if (method == "external")
        session->openBrowser(request, ephemeral);
    else
        session->prompt(std::move(request));
    return session;
}

// Works on the URL's text. Adding embedded=true to a URL ending in "/login?a=1#top" splits off
// "#top", picks "&" and gives "/login?a=1&embedded=true#top"; without a query the separator is
// "?", and after a trailing "?" or "&" it is empty.
platform::URL WebAuthenticationSession::url(const platform::URL& url, const std::string& name, const std::string& value)
{
    // An item of the same name with another value does not count as present; the new one is then
    // added beside it.
    if (const auto parsed = platform::URL::parse(url.string())) {
        for (const auto& [itemName, itemValue] : parsed->queryItems())
            if (itemName == name && itemValue == value) return url;
    }
    const std::string text = url.string();
    const std::size_t hash = text.find('#');
    const std::string base = text.substr(0, hash);
    const std::string fragment = hash == std::string::npos ? std::string() : text.substr(hash);
    std::string separator = "&";
    if (base.find('?') == std::string::npos)
        separator = "?";
    else if (base.back() == '?' || base.back() == '&')
        separator.clear();
    // Encoding keeps a value from splitting the query: "a&b" goes in as "a%26b", one item rather
    // than two.
    const std::string item =
        platform::percentEncode(name, kQueryValueCharacters) + "=" + platform::percentEncode(value, kQueryValueCharacters);
    return platform::URL::parse(base + separator + item + fragment).value_or(url);
}

platform::URL WebAuthenticationSession::pageURL(const platform::URL& url, WebAuthenticationMode mode)
{
    return mode == WebAuthenticationMode::openvpn ? WebAuthenticationSession::url(url, "embedded", "true") : url;
}

bool WebAuthenticationSession::asksToBeHidden(const platform::URL& page)
{
    for (const auto& [name, value] : page.queryItems())
        if (name == "OVPN_WEBVIEW_HIDDEN" && value == "1") return true;
    return false;
}

// The wish to hide is read from the page as it will be loaded. Either the caller or the page's URL
// can hide the window, and neither can overrule the other.
void WebAuthenticationSession::openWindow(const Request& request)
{
    const platform::URL page = pageURL(request.url, mode);
    const bool hidden = request.hideWebView || asksToBeHidden(page);
    webAuthenticationWindow = WebAuthenticationWindowController::create();
    webAuthenticationWindow->start(page, request.delegate, hidden, mode, request.trustedCertsForSession,
                                   request.callbackHost);
}

void WebAuthenticationSession::openBrowser(const Request& request, bool ephemeral)
{
    webAuthenticationBrowser =
        WebAuthenticationBrowserController::create(request.delegate, request.url, ephemeral, mode, request.callbackHost);
}

void WebAuthenticationSession::prompt(Request request)
{
    std::string name = localizedString("Unnamed Connection");
    if (auto connection = std::dynamic_pointer_cast<OpenVPNGUIConnection>(request.delegate)) {
        if (auto words = connection->openVPNConfiguration->getMetaCommand("name")) {
            name.clear();
            for (const auto& word : *words) name += (name.empty() ? "" : " ") + word;
        }
    }
    auto alert = std::make_shared<AsyncAlertWindowController>();
    alert->configure(localizedString("Web Authentication in Browser Requested"),
                     platform::format(localizedString("The VPN connection %@ is requesting that web authentication "
                                                      "should take place using your default web browser. Please "
                                                      "choose whether to allow this below."),
                                      name),
                     std::nullopt,
                     std::vector<std::string>{localizedString("Open in Web Browser"),
                                              localizedString("Open in Web Browser (Private Mode)"),
                                              localizedString("Open in Tamberlyn")},
                     localizedString("Always use this method when authenticating"), localizedString("Continue"),
                     localizedString("Cancel"), std::nullopt);
    promptAuthenticationWindow = alert;
    std::weak_ptr<WebAuthenticationSession> weak = weak_from_this();
    // The session owns the alert and the alert owns this handler, so a strong reference to the
    // session would form a cycle. The captured request keeps the delegate alive until the handler
    // is dropped.
    alert->responseHandler = [weak, request = std::move(request)](TamberlynUI::AlertResponse response, bool remember,
                                                                  std::intptr_t item) {
        if (auto self = weak.lock()) self->promptAnswered(request, response, remember, item);
    };
    alert->show();
}

void WebAuthenticationSession::promptAnswered(const Request& request, TamberlynUI::AlertResponse response, bool remember,
                                              std::intptr_t item)
{
    // Any answer but the first button ends the login as failed, and nothing is remembered even if
    // the user asked for it.
    if (response != TamberlynUI::AlertResponse::firstButton) {
        if (request.delegate) request.delegate->webAuthenticationFailed("Web Auth Prompt Cancelled");
        return;
    }
    if (remember) {
        if (auto connection = std::dynamic_pointer_cast<OpenVPNGUIConnection>(request.delegate)) {
            const auto& configuration = connection->openVPNConfiguration;
            if (item == tamberlyn) {
                configuration->setMetaCommand("web-authentication-method", {"internal"});
                configuration->removeMetaCommand("web-authentication-ephemeral");
            } else {
                configuration->setMetaCommand("web-authentication-method", {"external"});
                configuration->setMetaCommand("web-authentication-ephemeral", {item == privateWebBrowser});
            }
            // Best effort: the login goes on either way.
            (void)configuration->save();
        }
    }
    if (item == tamberlyn)
        openWindow(request);
    else
        openBrowser(request, item == privateWebBrowser);
}

// The alert's handler is cleared before the alert closes, so that closing it cannot come back as
// an answer. The pointers are reset last, so a second call finds nothing to close.
void WebAuthenticationSession::end()
{
    if (webAuthenticationWindow) webAuthenticationWindow->close();
    if (webAuthenticationBrowser) webAuthenticationBrowser->end();
    if (promptAuthenticationWindow) {
        promptAuthenticationWindow->responseHandler = nullptr;
        promptAuthenticationWindow->close();
    }
    webAuthenticationWindow.reset();
    webAuthenticationBrowser.reset();
    promptAuthenticationWindow.reset();
}

} // namespace tamberlyn
