#pragma once

#include <map>
#include <string>
#include <vector>

namespace platform {

using ScriptEnvironment = std::map<std::string, std::string>;
using CommandWords = std::vector<std::string>;

// The /sbin/ifconfig and /sbin/route command lines, in the BSD forms that OpenVPN uses on
// macOS, that give the tunnel device the addresses and routes openvpn announces to its up and
// route-up scripts (their environment). With add false, the route commands that take the same
// routes away again.
std::vector<CommandWords> interfaceCommands(const ScriptEnvironment& environment);
std::vector<CommandWords> interfaceRouteCommands(const ScriptEnvironment& environment, bool add);
std::vector<CommandWords> routeCommands(const ScriptEnvironment& environment, bool add);

}  // namespace platform
