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

// openvpn reads a copy of the configuration the adapter was handed, in the adapter's private
// folder, with some lines left out; what it says of that copy ("... in COPY:12: frobnicate")
// is said of the handed file and its line instead. The line of the handed text that each line
// of the copy is (1-based, in order), and one output line told about the handed file.
std::vector<std::size_t> originalLineNumbers(std::string_view original, std::string_view copy);
std::string namingHandedConfiguration(std::string line, const std::string& copyPath, const std::string& handedPath,
                                      const std::vector<std::size_t>& originalLines);

}  // namespace platform
