// Hands the OpenVPN connection (which stands below this library) its web logins.
#pragma once

namespace tamberlyn {

// Once, at launch: a connection's web request begins a WebAuthenticationSession.
void installConnectionWebLogins();

} // namespace tamberlyn
