#include "CorvantisCore/Core/internal/MountTable.hpp"

#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

namespace corvantis::internal {

namespace {

constexpr unsigned kLoopMajor = 7;

std::string decodeOctalEscapes(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      const std::string_view digits = text.substr(i + 1, 3);
      unsigned value = 0;
      auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 8);
      if (ec == std::errc() && ptr == digits.data() + digits.size() && value < 256) {
        out += static_cast<char>(value);
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

bool isComponentPrefix(const std::string& prefix, const std::string& path) {
  if (prefix == "/") return true;
  if (path.compare(0, prefix.size(), prefix) != 0) return false;
  return path.size() == prefix.size() || path[prefix.size()] == '/';
}

}  // namespace

std::vector<MountEntry> parseMountInfo(std::string_view text) {
  std::vector<MountEntry> mounts;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    // id parent major:minor root mount-point options ...
    std::istringstream fields(line);
    std::string id, parent, device, root, mountPoint;
    if (!(fields >> id >> parent >> device >> root >> mountPoint)) continue;
    const auto colon = device.find(':');
    if (colon == std::string::npos) continue;
    MountEntry entry;
    auto [p1, e1] = std::from_chars(device.data(), device.data() + colon, entry.major);
    auto [p2, e2] = std::from_chars(device.data() + colon + 1, device.data() + device.size(), entry.minor);
    if (e1 != std::errc() || e2 != std::errc() || p1 != device.data() + colon ||
        p2 != device.data() + device.size()) {
      continue;
    }
    entry.mountPoint = decodeOctalEscapes(mountPoint);
    if (entry.mountPoint.empty() || entry.mountPoint.front() != '/') continue;
    mounts.push_back(std::move(entry));
  }
  return mounts;
}

std::vector<MountEntry> currentMounts() {
  std::ifstream in("/proc/self/mountinfo");
  if (!in) return {};
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parseMountInfo(text);
}

const MountEntry* volumeHolding(const std::vector<MountEntry>& mounts, const std::filesystem::path& path) {
  std::string target = path.lexically_normal().string();
  if (target.size() > 1 && target.back() == '/') target.pop_back();
  const MountEntry* best = nullptr;
  for (const auto& mount : mounts) {
    if (!isComponentPrefix(mount.mountPoint, target)) continue;
    if (!best || mount.mountPoint.size() >= best->mountPoint.size()) best = &mount;
  }
  return best;
}

bool isLoopDevice(unsigned major, unsigned minor) {
  if (major == kLoopMajor) return true;
  // Partitions of a loop device get numbers of their own; sysfs puts them below the device.
  std::error_code ec;
  const std::filesystem::path node = "/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
  const auto device = std::filesystem::canonical(node, ec);
  if (ec) return false;
  if (std::filesystem::exists(device / "loop", ec)) return true;
  return std::filesystem::exists(device / "partition", ec) && std::filesystem::exists(device.parent_path() / "loop", ec);
}

}  // namespace corvantis::internal
