// Platform's file-tree chores.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "CorvantisCore/Core/FileAttributes.hpp"
#include "CorvantisCore/Core/FileHelpers.hpp"
#include "CorvantisCore/Core/Platform.hpp"
#include "CorvantisCore/Core/internal/FileAttributeChanges.hpp"

namespace corvantis {

namespace {

class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) close(fd_);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The names in a folder open as `folderFd`; nothing when it cannot be listed.
std::optional<std::vector<std::string>> listFolder(int folderFd) {
  const int listFd = openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return std::nullopt;
  DIR* dir = fdopendir(listFd);
  if (!dir) {
    close(listFd);
    return std::nullopt;
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
  }
  const bool failed = errno != 0;
  closedir(dir);
  if (failed) return std::nullopt;
  return names;
}

// Children before their folder: until the folder itself has changed hands, its contents cannot
// be swapped by the new owner while we work on them. Links are changed, never followed.
bool applyTree(const internal::AttributeChange& change, int dirFd, const std::string& name) {
  const ScopedFd item(internal::openItemPath(dirFd, name));
  if (item.get() < 0) return false;
  struct stat status {};
  if (fstat(item.get(), &status) != 0) return false;
  if (!S_ISDIR(status.st_mode)) return internal::applyAttributeChange(change, item.get(), status, dirFd, name);

  bool appliedToFolder = false;
  auto names = listFolder(item.get());
  if (!names && errno == EACCES) {
    // The new permission bits may be what lets us in.
    if (!internal::applyAttributeChange(change, item.get(), status, dirFd, name)) return false;
    appliedToFolder = true;
    names = listFolder(item.get());
  }
  if (names) {
    const ScopedFd folder(openat(item.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return false;
    for (const auto& child : *names) {
      if (!applyTree(change, folder.get(), child)) return false;
    }
  }
  return appliedToFolder || internal::applyAttributeChange(change, item.get(), status, dirFd, name);
}

bool copyDates(const std::filesystem::path& from, const std::filesystem::path& to) {
  const auto attributes = attributesOfItem(from);
  if (!attributes) return false;
  const auto created = attributes->find(FileAttributeKey::creationDate);
  const auto modified = attributes->find(FileAttributeKey::modificationDate);
  if (created == attributes->end() || modified == attributes->end()) return true;
  return setAttributes({*created, *modified}, to);
}

}  // namespace

bool Platform::recursivelySetAttributes(const FileAttributes& attributes, const std::filesystem::path& location) {
  if (!corvantis::exists(location)) return true;
  const auto change = internal::resolveAttributeChange(attributes);
  if (!change) return false;
  int dirFd = -1;
  std::string name;
  if (!internal::openContainingFolder(location, dirFd, name)) return false;
  const ScopedFd folder(dirFd);
  return applyTree(*change, folder.get(), name);
}

bool Platform::recursivelyCopyDateAttributes(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!corvantis::exists(from)) return true;
  if (!copyDates(from, to)) return false;
  if (!isDirectoryAndExists(from)) return true;
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(from, ec), end;
  if (ec) return false;
  for (; it != end; it.increment(ec)) {
    if (ec) return false;
    const auto relative = it->path().lexically_relative(from);
    if (!copyDates(it->path(), to / relative)) return false;
  }
  return !ec;
}

}  // namespace corvantis
