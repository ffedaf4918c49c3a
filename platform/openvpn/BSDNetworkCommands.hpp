#pragma once

#include "platform/openvpn/ScriptEnvironment.hpp"

#include <string>
#include <vector>

namespace platform {

using CommandWords = std::vector<std::string>;

// The /sbin/ifconfig and /sbin/route command lines, in the BSD forms that OpenVPN uses on
// macOS, that give the tunnel device the addresses and routes openvpn announces to its up and
// route-up scripts (their environment). With add false, the route commands that take the same
// routes away again.
std::vector<CommandWords> interfaceCommands(const ScriptEnvironment& environment);
std::vector<CommandWords> interfaceRouteCommands(const ScriptEnvironment& environment, bool add);
std::vector<CommandWords> routeCommands(const ScriptEnvironment& environment, bool add);

// What "redirect-gateway" options (the configuration's and the server's) ask for.
struct RedirectGateway {
  bool ipv4 = false;
  bool ipv6 = false;
  bool local = false;  // the server is on the local network: no host route to it

  void add(const std::vector<std::string>& optionWords);
};

// The routes that send all traffic through the tunnel: a host route to the server through the
// gateway in use before, then the two halves of the address space through the tunnel, which
// leaves the system's own default route alone. None for IPv4 when the gateway in use before
// is unknown (openvpn's note is in note then).
std::vector<CommandWords> redirectGatewayCommands(const ScriptEnvironment& environment, const RedirectGateway& redirect,
                                                  std::string& note);

}  // namespace platform
