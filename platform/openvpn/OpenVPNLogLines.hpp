#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// One ">LOG:" real-time message of the management interface: time, flags, text.
struct ManagementLogMessage {
  std::string time;
  std::string flags;
  std::string text;

  static std::optional<ManagementLogMessage> parse(std::string_view line);
  std::string line() const;  // ">LOG:time,flags,text" without line end
};

// The private "tamberlyn_" log texts that the driver reads, made from one stock openvpn log
// text: one "tamberlyn_pushed_option:" per pushed option, "tamberlyn_crypto" for the data and
// control channel lines. Empty for every other text.
std::vector<std::string> privateLogTexts(std::string_view text);

}  // namespace platform
