#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform {

// The helper's command line for the OpenVPN program, split into what the adapter handles itself
// and what goes on to Debian's openvpn unchanged.
struct OpenVPNCommandLine {
  std::string configPath;
  std::string managementPath;
  std::optional<std::string> managementClientUser;
  std::optional<std::string> managementClientGroup;
  std::optional<int> scriptSecurity;
  std::optional<std::string> dev;
  std::optional<std::string> devType;
  std::optional<std::string> devNode;
  std::vector<std::string> passThrough;  // for openvpn, in the order given

  // Reads the argument list (without the program path); none, with the reason in error, when
  // it lacks the configuration or the Unix management socket, or an option lacks its value.
  static std::optional<OpenVPNCommandLine> parse(const std::vector<std::string>& arguments, std::string& error);
};

}  // namespace platform
