// The BSD ifconfig(8) command lines this system runs, carried out over rtnetlink:
//
//   I up            I mtu N up        I lladdr xx:xx:xx:xx:xx:xx        I destroy
//
// and the address forms OpenVPN runs (A, B: IPv4; A6/P: IPv6 with its prefix length):
//
//   I A B mtu N netmask M up     I A B netmask M mtu N up     I A netmask M mtu N up
//   I inet6 A6/P mtu N up
//
// "I A B" with B not A is point-to-point with peer B. With B equal to A the address gets no
// route to its subnet, as on BSD, where OpenVPN adds that route itself.
//
// "I create" and "B peer A" make fake-Ethernet pairs, which this stand-in does not build yet:
// they are refused like any other form.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/net/Netlink.hpp"

namespace platform {

struct IfconfigCommand {
  std::string interface;
  bool destroy = false;
  LinkChange change;
  std::optional<AddressChange> address;  // added after the link change
};

std::variant<IfconfigCommand, std::string> parseIfconfigArguments(const std::vector<std::string>& arguments);

// 0 on success, 64 for refused arguments, 1 when the kernel refuses.
int runIfconfigTool(const std::vector<std::string>& arguments, std::string& error);

}  // namespace platform
