#pragma once

// The lines of the adapter's two management streams, openvpn's and the helper's, as the adapter
// reads them: split off what came in, then taken apart. Nothing here does any input or output.

#include "platform/openvpn/OpenVPNLogLines.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Longer than any line openvpn or the helper writes.
inline constexpr std::size_t kMaximumManagementLine = 1 << 20;

// The lines of one stream as reads give its bytes. A line that grows past the maximum is
// dropped up to its end: a peer that never ends its line would take memory without bound.
class ManagementLineReader {
 public:
  explicit ManagementLineReader(std::size_t maximumLine = kMaximumManagementLine) : maximumLine_(maximumLine) {}

  // The complete lines the chunk ends go to lines, without their "\n" or "\r\n". False when a
  // line began to be dropped.
  bool add(std::string_view chunk, std::vector<std::string>& lines);
  // The unfinished line, taken away (the last words of a stream without a line end).
  std::string takeRest();
  std::size_t restSize() const { return rest_.size(); }

 private:
  std::size_t maximumLine_;
  std::string rest_;
  bool dropping_ = false;
};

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
