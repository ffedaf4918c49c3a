// The login window's rules as plain functions, so that each can be read and tested as a table:
// which navigations a login page may make and what the window does instead, which responses it
// shows, and what a failed load says.
#pragma once

#include "Tamberlyn/WebAuth/Requester/WebAuthenticationMode.hpp"

#include "platform/foundation/URL.hpp"
#include "platform/web/WebView.hpp"

#include <optional>
#include <string>

namespace tamberlyn {

struct NavigationDecision {
    enum class Effect {
        none,
        // Evaluate `script` in the page at once (an AWS result) ...
        evaluateScript,
        // ... or from the main queue once the decision is answered (the profile's URL).
        announceProfileDownload,
        // Hand `url` to the system's opener ...
        openWithSystem,
        // ... or, for any URL but a clicked mail link, a warning instead.
        refuseToOpen,
    };
    platform::WebNavigationActionPolicy policy = platform::WebNavigationActionPolicy::allow;
    Effect effect = Effect::none;
    std::string script;
    std::string url;
};

// The first rule that matches decides: no URL and about or javascript load; in mode aws an
// http, https or openvpn URL to 127.0.0.1:35001 is cancelled (its query, when it holds
// "SAMLResponse", posted as an AWS result); openvpn URLs are cancelled
// ("openvpn://import-profile/<URL>" announces the profile's URL); http and https load;
// everything else is cancelled, and only a mailto link the user clicked is handed to the system.
NavigationDecision decideNavigation(const platform::WebNavigationAction& action, WebAuthenticationMode mode);

// Shown for 200 to 401, cancelled otherwise.
platform::WebNavigationResponsePolicy decideResponse(long statusCode);

// The error line of a failed load after the latest response's status (0: none came).
std::string loadFailureMessage(long lastStatusCode, const platform::WebError& error);

// The query items as a text-to-text JSON object (a missing value is empty text, a later item of
// a name replaces an earlier one); none when empty or without "SAMLResponse".
std::optional<std::string> awsResultJSON(const platform::URL& url);

} // namespace tamberlyn
