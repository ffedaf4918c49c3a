// A file system in an image file on a loop device, for tests that need a disk image.
#pragma once

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace corvantis::testing {

// A file system made in an image file in `folder`, attached to a free loop device and mounted
// at folder/mnt (`size` bytes, sparse). Everything is undone in the destructor, whatever the test did.
class LoopMount {
 public:
  LoopMount(const std::filesystem::path& folder, const std::string& mkfs, const std::string& type,
            off_t size = 16 << 20)
      : image_(folder / "disk.img"), mountPoint_(folder / "mnt") {
    if (!std::filesystem::exists("/dev/loop-control")) {
      problem_ = "loop devices unavailable (no /dev/loop-control)";
      return;
    }
    if (truncate(image_, size)) return;
    const std::string command = mkfs + " " + image_.string() + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
      problem_ = "\"" + mkfs + "\" failed or is not installed";
      return;
    }
    std::filesystem::create_directory(mountPoint_);
    if (!attach()) return;
    if (mount(device_.c_str(), mountPoint_.c_str(), type.c_str(), 0, nullptr) != 0) {
      problem_ = "mount " + type + ": " + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }

  ~LoopMount() {
    if (mounted_) umount2(mountPoint_.c_str(), 0);
    if (loopFd_ >= 0) {
      ioctl(loopFd_, LOOP_CLR_FD, 0);
      close(loopFd_);
    }
  }

  LoopMount(const LoopMount&) = delete;
  LoopMount& operator=(const LoopMount&) = delete;

  bool ready() const { return mounted_; }
  // Makes the mounted file system read-only, as a disk image usually is.
  bool remountReadOnly() {
    return mounted_ && mount(device_.c_str(), mountPoint_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }
  const std::string& problem() const { return problem_; }
  const std::filesystem::path& mountPoint() const { return mountPoint_; }

 private:
  bool truncate(const std::filesystem::path& path, off_t size) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    const bool failed = fd < 0 || ftruncate(fd, size) != 0;
    if (fd >= 0) close(fd);
    if (failed) problem_ = "cannot make the image file";
    return failed;
  }

  bool attach() {
    const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    const int imageFd = open(image_.c_str(), O_RDWR | O_CLOEXEC);
    for (int attempt = 0; attempt < 10 && control >= 0 && imageFd >= 0; ++attempt) {
      const int number = ioctl(control, LOOP_CTL_GET_FREE);
      if (number < 0) break;
      device_ = "/dev/loop" + std::to_string(number);
      const int fd = open(device_.c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0) continue;
      if (ioctl(fd, LOOP_SET_FD, imageFd) == 0) {
        loopFd_ = fd;
        break;
      }
      close(fd);  // taken by someone else meanwhile: try the next free one
    }
    if (control >= 0) close(control);
    if (imageFd >= 0) close(imageFd);
    if (loopFd_ < 0) problem_ = "loop devices unavailable (no free device could be attached)";
    return loopFd_ >= 0;
  }

  std::filesystem::path image_;
  std::filesystem::path mountPoint_;
  std::string device_;
  int loopFd_ = -1;
  bool mounted_ = false;
  std::string problem_;
};

}  // namespace corvantis::testing
