// The web login a connection's request opens: the login window, the user's browser or first the
// prompt that asks. The login classes stand above the connection, so the program installs them
// at launch (installConnectionWebLogins in Tamberlyn/WebAuth/Login); without them nothing opens.
// Main thread only.
#pragma once

#include "Tamberlyn/OpenVPN/OpenVPNPrompts.hpp"
#include "Tamberlyn/WebAuth/Requester/WebAuthenticationDelegate.hpp"
#include "Tamberlyn/WebAuth/Requester/WebAuthenticationMode.hpp"

#include "platform/foundation/URL.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvantis::crypto {
class Certificate;
}

namespace tamberlyn {

struct ConnectionWebLogin {
    using TrustedCertificates = std::vector<std::pair<std::shared_ptr<corvantis::crypto::Certificate>, std::string>>;

    platform::URL url;
    WebAuthenticationMode mode = WebAuthenticationMode::openvpn;
    // "internal", "external" or anything else to ask.
    std::string method;
    bool hidden = false;
    bool ephemeral = true;
    std::optional<std::string> callbackHost;
    std::optional<TrustedCertificates> trustedCertsForSession;
};

// Starts the login at once; closing the result ends it.
using ConnectionWebLogins = std::function<std::shared_ptr<ConnectionWindow>(
    const std::shared_ptr<WebAuthenticationDelegate>& delegate, const ConnectionWebLogin& login)>;

void setConnectionWebLogins(ConnectionWebLogins logins);
ConnectionWebLogins connectionWebLogins();

} // namespace tamberlyn
