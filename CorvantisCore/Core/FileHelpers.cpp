#include "CorvantisCore/Core/FileHelpers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "CorvantisCore/Core/FileAttributes.hpp"
#include "CorvantisCore/Core/internal/MountTable.hpp"

namespace corvantis {

namespace {

std::optional<struct stat> statFollowingLinks(const std::filesystem::path& url) {
  if (url.empty()) return std::nullopt;
  struct stat st {};
  if (::stat(url.c_str(), &st) != 0) return std::nullopt;
  return st;
}

}  // namespace

bool exists(const std::filesystem::path& url) { return statFollowingLinks(url).has_value(); }

bool isFileAndExists(const std::filesystem::path& url) {
  const auto st = statFollowingLinks(url);
  return st && !S_ISDIR(st->st_mode);
}

bool isDirectoryAndExists(const std::filesystem::path& url) {
  const auto st = statFollowingLinks(url);
  return st && S_ISDIR(st->st_mode);
}

std::optional<platform::Date> creationDate(const std::filesystem::path& url) {
  if (url.empty()) return std::nullopt;
  const auto attributes = attributesOfItem(url);
  if (!attributes) return std::nullopt;
  const auto it = attributes->find(FileAttributeKey::creationDate);
  if (it == attributes->end()) return std::nullopt;
  return it->second.asDate();
}

std::optional<std::int16_t> posixFilePermissions(const std::filesystem::path& url) {
  if (url.empty()) return std::nullopt;
  const auto attributes = attributesOfItem(url);
  if (!attributes) return std::nullopt;
  const auto it = attributes->find(FileAttributeKey::posixPermissions);
  if (it == attributes->end()) return std::nullopt;
  const auto bits = it->second.asInt64();
  if (!bits || *bits < INT16_MIN || *bits > INT16_MAX) return std::nullopt;
  return static_cast<std::int16_t>(*bits);
}

bool isOnMountedDiskImage(const std::filesystem::path& url) {
  if (url.empty()) return false;
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(url, ec);
  if (ec) return false;
  const auto mounts = internal::currentMounts();
  const auto* volume = internal::volumeHolding(mounts, absolute);
  return volume && internal::isLoopDevice(volume->major, volume->minor);
}

bool isRunnableScript(const std::filesystem::path& url) {
  std::error_code ec;
  if (url.empty() || !std::filesystem::is_regular_file(url, ec) || ::access(url.c_str(), X_OK) != 0) return false;
  const int fd = ::open(url.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char start[2] = {};
  ssize_t n;
  do {
    n = ::read(fd, start, sizeof start);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n == 2 && start[0] == '#' && start[1] == '!';
}

const char* WriteWithPermissionsError::what() const noexcept {
  return kind_ == Kind::fileOpenFailed ? "fileOpenFailed" : "fileWriteFailed";
}

void write(const Data& data, const std::filesystem::path& to, std::uint16_t permissions) {
  if (to.empty()) throw WriteWithPermissionsError::fileOpenFailed();
  int fd;
  do {
    fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(permissions));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw WriteWithPermissionsError::fileOpenFailed();

  bool failed = false;
  std::size_t written = 0;
  while (written < data.size()) {
    const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed = true;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (failed) throw WriteWithPermissionsError::fileWriteFailed();
}

}  // namespace corvantis
