#include "platform/net/IfconfigCommand.hpp"

#include <net/if.h>

#include <cctype>
#include <cstring>

namespace platform {

namespace {

bool isInterfaceName(const std::string& text) {
  if (text.empty() || text.size() >= IFNAMSIZ || text[0] == '-') return false;
  for (char c : text) {
    if (c == '/' || c == ' ' || c == '\0' || c == '%' || c == ':') return false;
  }
  return true;
}

std::optional<std::array<std::uint8_t, 6>> parseEther(const std::string& text) {
  std::array<std::uint8_t, 6> bytes{};
  std::size_t position = 0;
  for (std::size_t i = 0; i < 6; ++i) {
    if (i > 0) {
      if (position >= text.size() || text[position] != ':') return std::nullopt;
      ++position;
    }
    unsigned value = 0;
    std::size_t digits = 0;
    while (position < text.size() && digits < 2 && std::isxdigit(static_cast<unsigned char>(text[position]))) {
      const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[position])));
      value = value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
      ++digits;
      ++position;
    }
    if (digits == 0) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(value);
  }
  if (position != text.size()) return std::nullopt;
  return bytes;
}

std::optional<unsigned> parseMTU(const std::string& text) {
  if (text.empty() || text.size() > 6) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0) return std::nullopt;
  return value;
}

}  // namespace

std::variant<IfconfigCommand, std::string> parseIfconfigArguments(const std::vector<std::string>& arguments) {
  std::string joined;
  for (const auto& a : arguments) joined += (joined.empty() ? "" : " ") + a;
  const std::string refused = "unsupported arguments: " + joined;
  if (arguments.size() < 2) return refused;
  IfconfigCommand command;
  if (!isInterfaceName(arguments[0])) return "bad interface name: " + arguments[0];
  command.interface = arguments[0];
  const std::string& verb = arguments[1];
  if (arguments.size() == 2 && verb == "up") {
    command.change.up = true;
  } else if (arguments.size() == 2 && verb == "destroy") {
    command.destroy = true;
  } else if (arguments.size() == 4 && verb == "mtu" && arguments[3] == "up") {
    auto mtu = parseMTU(arguments[2]);
    if (!mtu) return "bad mtu: " + arguments[2];
    command.change.mtu = mtu;
    command.change.up = true;
  } else if (arguments.size() == 3 && verb == "lladdr") {
    auto address = parseEther(arguments[2]);
    if (!address) return "bad link-level address: " + arguments[2];
    command.change.hardwareAddress = address;
  } else {
    return refused;
  }
  return command;
}

int runIfconfigTool(const std::vector<std::string>& arguments, std::string& error) {
  auto parsed = parseIfconfigArguments(arguments);
  if (auto* problem = std::get_if<std::string>(&parsed)) {
    error = "ifconfig: " + *problem + "\n";
    return 64;
  }
  const auto& command = std::get<IfconfigCommand>(parsed);
  const int rc = command.destroy ? deleteLink(command.interface) : changeLink(command.interface, command.change);
  if (rc != 0) {
    error = "ifconfig: " + command.interface + ": " + std::strerror(rc) + "\n";
    return 1;
  }
  return 0;
}

}  // namespace platform
