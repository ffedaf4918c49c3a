#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// What the adapter takes out of a connection's configuration before Debian's openvpn reads it:
// the scripts (the adapter runs them through the helper), the device choice (the helper opens
// the device), the options of the patched build that stock openvpn refuses, and the options
// that would undo the adapter's own (user and group, daemon, logging, management socket).
struct FilteredConfiguration {
  std::string text;                            // what openvpn reads
  std::map<std::string, std::string> scripts;  // "up", "route-up" ... -> command text
  std::optional<std::string> dev;
  std::optional<std::string> devType;
  std::optional<std::string> devNode;
  std::optional<int> scriptSecurity;
  bool routeDelayAuto = false;  // "route-delay auto": routes wait for "route-delay-release"
  bool verifyServer = false;    // "management-verify-server": the driver checks the certificate
  std::vector<std::vector<std::string>> redirectGateway;  // its "redirect-gateway" lines, kept for openvpn too
  bool refusesPushedRedirect = false;  // route-nopull, or a pull-filter that drops "redirect-gateway"
};

FilteredConfiguration filterConfiguration(std::string_view text);

}  // namespace platform
