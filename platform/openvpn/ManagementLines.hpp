#pragma once

// The lines of the adapter's two management streams, openvpn's and the helper's, as the adapter
// reads them: split off what came in, then taken apart. Nothing here does any input or output.

#include "platform/openvpn/OpenVPNLogLines.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Moves the complete lines off the front of a buffer into lines, without their "\n" or "\r\n".
void takeManagementLines(std::string& buffer, std::vector<std::string>& lines);

// One line from the helper.
struct HelperLine {
  enum class Kind {
    Blank,
    ControlResponse,      // the answer to the adapter's own request: text
    VerifyServer,         // accepted or not
    RouteDelayRelease,
    SocketFilterEnable,
    SocketFilterDisable,
    ForOpenVPN,           // text, trimmed, goes to openvpn
  };
  Kind kind = Kind::Blank;
  std::string text;
  bool accepted = false;
  // What a line for openvpn turns the relayed ">LOG:" and ">STATE:" lines to, when it does.
  std::optional<bool> log;
  std::optional<bool> state;

  static HelperLine read(std::string_view raw);
};

// One line from openvpn's management interface, which the adapter relays with the lines added
// after it.
struct OpenVPNManagementLine {
  bool connected = false;   // a ">STATE:" line of the CONNECTED state
  bool completion = false;  // a ">LOG:" line that says the connection is complete
  std::optional<ManagementLogMessage> log;
  std::vector<std::string> addedLines;                  // ">LOG:" lines with the private texts
  std::vector<std::vector<std::string>> pushedOptions;  // the words of each option pushed

  static OpenVPNManagementLine read(std::string_view line);
};

}  // namespace platform
