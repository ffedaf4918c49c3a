// Which kind of server a web login is for.
#pragma once

#include <cstdint>

namespace tamberlyn {

enum class WebAuthenticationMode : std::uint8_t {
    // An OpenVPN server's web authentication (the management interface's web and URL requests).
    openvpn,
    // An AWS Client VPN SAML login; its response comes back through the local listener.
    aws,
    // A WatchGuard SAML login; the server's "/sslvpn_success.shtml" page signals success.
    watchguard,
};

} // namespace tamberlyn
