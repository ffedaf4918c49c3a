#include "platform/openvpn/OpenVPNCommandLine.hpp"

#include <charconv>

namespace platform {

std::optional<OpenVPNCommandLine> OpenVPNCommandLine::parse(const std::vector<std::string>& arguments,
                                                           std::string& error) {
  OpenVPNCommandLine result;
  bool haveConfig = false;
  bool haveManagement = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& option = arguments[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= arguments.size()) {
        error = "Option " + option + " needs a value";
        return false;
      }
      out = arguments[++i];
      return true;
    };
    std::string v;
    if (option == "--config") {
      if (!value(result.configPath)) return std::nullopt;
      haveConfig = true;
    } else if (option == "--management") {
      if (!value(result.managementPath)) return std::nullopt;
      if (i + 1 >= arguments.size() || arguments[i + 1] != "unix") {
        error = "Only a Unix management socket is supported";
        return std::nullopt;
      }
      ++i;
      // A password file is not used on a socket that only the helper can open.
      if (i + 1 < arguments.size() && arguments[i + 1].rfind("--", 0) != 0) ++i;
      haveManagement = true;
    } else if (option == "--management-client-user") {
      if (!value(v)) return std::nullopt;
      result.managementClientUser = v;
    } else if (option == "--management-client-group") {
      if (!value(v)) return std::nullopt;
      result.managementClientGroup = v;
    } else if (option == "--script-security") {
      if (!value(v)) return std::nullopt;
      int level = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), level);
      if (ec != std::errc() || p != v.data() + v.size()) {
        error = "Invalid script-security level " + v;
        return std::nullopt;
      }
      result.scriptSecurity = level;
    } else if (option == "--dev") {
      if (!value(v)) return std::nullopt;
      result.dev = v;
    } else if (option == "--dev-type") {
      if (!value(v)) return std::nullopt;
      result.devType = v;
    } else if (option == "--dev-node") {
      if (!value(v)) return std::nullopt;
      result.devNode = v;
    } else {
      result.passThrough.push_back(option);
    }
  }
  if (!haveConfig || !haveManagement || result.configPath.empty() || result.managementPath.empty()) {
    error = "The command line needs --config and --management <path> unix";
    return std::nullopt;
  }
  return result;
}

}  // namespace platform
