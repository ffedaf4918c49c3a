// Where the system tools that the code names by their macOS paths really are on this machine.
// "/sbin/route" and "/sbin/ifconfig" go to our own shims in the helper's tools folder
// (tamberlyn-route, tamberlyn-ifconfig); every other path runs as given.
#pragma once

#include <filesystem>
#include <optional>

namespace corvantis {

class ToolPaths {
 public:
  ToolPaths() = delete;

  // The program to start for `tool`.
  static std::filesystem::path resolve(const std::filesystem::path& tool);
  // Sends `tool` elsewhere (tests point the shims at the build tree); nothing restores the
  // default.
  static void set(const std::filesystem::path& tool, std::optional<std::filesystem::path> replacement);
};

}  // namespace corvantis
