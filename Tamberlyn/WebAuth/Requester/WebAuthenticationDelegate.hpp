// Whoever asked for a web login: an OpenVPN connection or the import from a server. Every
// login surface reports to it through these three calls; results that only one kind of
// requester understands go to that class's own handlers after a dynamic_pointer_cast on the
// surface's shared_ptr to its delegate.
//
// A connection that is a requester inherits both VPNGUIConnection and this class; its
// addLogEntry and name override both at once.
#pragma once

#include "Tamberlyn/Connections/VPNGUIConnection.hpp"

#include <string>

namespace tamberlyn {

class WebAuthenticationDelegate {
public:
    virtual ~WebAuthenticationDelegate() = default;
    // A line for the requester's log (the login surfaces use info, warning and error); any thread.
    virtual void addLogEntry(VPNGUIConnection::LogLevel level, const std::string& message) = 0;
    // The display name for window titles.
    virtual std::string name() const = 0;
    // The login failed or was given up; `reason` is a short fixed text ("Web Auth User Cancel" ...).
    virtual void webAuthenticationFailed(const std::string& reason) = 0;
};

} // namespace tamberlyn
