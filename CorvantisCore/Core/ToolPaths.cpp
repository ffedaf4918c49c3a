#include "CorvantisCore/Core/ToolPaths.hpp"

#include <map>
#include <mutex>

#include "platform/foundation/Paths.hpp"

namespace corvantis {

namespace {

std::mutex mutex;
std::map<std::filesystem::path, std::optional<std::filesystem::path>>& overrides() {
  static std::map<std::filesystem::path, std::optional<std::filesystem::path>> map;
  return map;
}

}  // namespace

std::filesystem::path ToolPaths::resolve(const std::filesystem::path& tool) {
  {
    std::lock_guard lock(mutex);
    auto it = overrides().find(tool);
    if (it != overrides().end() && it->second) return *it->second;
  }
  if (tool == "/sbin/route") return platform::Paths::helperToolsDirectory() / "tamberlyn-route";
  if (tool == "/sbin/ifconfig") return platform::Paths::helperToolsDirectory() / "tamberlyn-ifconfig";
  return tool;
}

void ToolPaths::set(const std::filesystem::path& tool, std::optional<std::filesystem::path> replacement) {
  std::lock_guard lock(mutex);
  if (replacement) overrides()[tool] = std::move(replacement);
  else overrides().erase(tool);
}

}  // namespace corvantis
