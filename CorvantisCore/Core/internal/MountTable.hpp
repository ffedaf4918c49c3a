// The mounted volumes as /proc/self/mountinfo lists them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corvantis::internal {

struct MountEntry {
  std::string mountPoint;
  unsigned major = 0;
  unsigned minor = 0;
};

// Lines that do not parse are skipped; octal escapes in mount points (\040) are decoded.
std::vector<MountEntry> parseMountInfo(std::string_view text);
std::vector<MountEntry> currentMounts();

// The volume holding an absolute path: the deepest mount point that is the path or one of its
// parent folders (whole components only: /media/disk does not hold /media/disk2). Of two
// mounts on one point the later one, which hides the other, wins. Nothing when none matches.
const MountEntry* volumeHolding(const std::vector<MountEntry>& mounts, const std::filesystem::path& path);

// The block device is a loop device or a partition of one.
bool isLoopDevice(unsigned major, unsigned minor);

}  // namespace corvantis::internal
