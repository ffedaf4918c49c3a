// Where plain http is allowed: to this machine's own loopback only, whose traffic never
// leaves it; every other address must be https.
#pragma once

#include "platform/foundation/URL.hpp"

#include <string>

namespace platform {

inline bool isLoopbackHost(const std::string& host)
{
    return host == "127.0.0.1" || host == "localhost" || host == "::1" || host == "[::1]";
}

// https with a host, or http to the loopback.
inline bool allowedWebAddress(const URL& url)
{
    const std::string host = url.host().value_or("");
    if (host.empty()) return false;
    return url.scheme() == "https" || (url.scheme() == "http" && isLoopbackHost(host));
}

} // namespace platform
