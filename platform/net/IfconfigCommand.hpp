// The BSD ifconfig(8) command lines this system runs, carried out over rtnetlink:
//
//   I up            I mtu N up        I mtu N        I lladdr|ether xx:xx:xx:xx:xx:xx
//   I destroy
//
// and the address forms OpenVPN runs (A, B: IPv4; A6/P: IPv6 with its prefix length):
//
//   I A B mtu N netmask M up     I A B netmask M mtu N up     I A netmask M mtu N up
//   I inet6 A6/P mtu N up
//
// and the alias forms: I A B netmask M add, I inet A netmask M add, I inet6 A6/P.
//
// "I" alone prints the interface as the BSD tool does (a missing one: status 1):
//
//   utun3: flags=51<UP,POINTOPOINT,RUNNING> mtu 1500
//   	ether 02:00:5e:10:00:01
//   	inet 10.8.0.2 --> 10.8.0.1 netmask 0xffffff00
//   	inet 192.168.5.2 netmask 0xffffff00 broadcast 192.168.5.255
//   	inet6 fe80::1%utun3 prefixlen 64 scopeid 0x5
//
// A point-to-point address without a peer (a TUN device in a subnet topology) prints with
// itself as the destination, as the BSD tool prints a utun in that topology.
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

// The query's output for interface `name`; nothing when there is no such interface.
std::optional<std::string> describeInterface(const std::string& name);

// 0 on success, 64 for refused arguments, 1 when the kernel refuses.
int runIfconfigTool(const std::vector<std::string>& arguments, std::string& output, std::string& error);

}  // namespace platform
