#pragma once

// The child roles the helper executable runs in its launch modes. Each is defined by the
// part of the helper that owns the role.

#include <string>

namespace tamberlyn::helper {

// The DNS engine (launch mode "dnsEngine"); returns the exit status (0 once the engine has
// run and stopped).
int dnsEngineMain();
// The tunnelled web-request child (launch mode "webRequest", WebRequest.hpp); returns the
// exit status.
int webRequestMain();

struct DaemonUserCreation {
    bool success = false;
    std::string error;
};
// Creates the unprivileged user and group "_tamberlyn" (launch mode "createDaemonUser").
DaemonUserCreation createDaemonUserAndGroup();

} // namespace tamberlyn::helper
