// The BSD ifconfig(8) command lines this system runs, carried out over rtnetlink:
//
//   I up            I mtu N up        I lladdr xx:xx:xx:xx:xx:xx        I destroy
//
// "I create" and "B peer A" make fake-Ethernet pairs, which this stand-in does not build yet:
// they are refused like any other form.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "platform/net/Netlink.hpp"

namespace platform {

struct IfconfigCommand {
  std::string interface;
  bool destroy = false;
  LinkChange change;
};

std::variant<IfconfigCommand, std::string> parseIfconfigArguments(const std::vector<std::string>& arguments);

// 0 on success, 64 for refused arguments, 1 when the kernel refuses.
int runIfconfigTool(const std::vector<std::string>& arguments, std::string& error);

}  // namespace platform
