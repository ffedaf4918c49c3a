#include "CorvantisCore/Core/FileAttributes.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "CorvantisCore/Core/internal/FileAttributeChanges.hpp"

namespace corvantis {

namespace {

platform::Date dateFrom(const struct statx_timestamp& ts) {
  return platform::Date(std::chrono::duration_cast<platform::Date::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                             std::chrono::nanoseconds(ts.tv_nsec)));
}

std::optional<std::string> userName(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* result = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result) != 0 || !result) return std::nullopt;
  return std::string(result->pw_name);
}

std::optional<std::string> groupName(gid_t gid) {
  std::vector<char> buffer(16384);
  group entry{};
  group* result = nullptr;
  if (getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &result) != 0 || !result) return std::nullopt;
  return std::string(result->gr_name);
}

std::optional<uid_t> userID(const std::string& name) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* result = nullptr;
  if (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &result) != 0 || !result) return std::nullopt;
  return result->pw_uid;
}

std::optional<gid_t> groupID(const std::string& name) {
  std::vector<char> buffer(16384);
  group entry{};
  group* result = nullptr;
  if (getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &result) != 0 || !result) return std::nullopt;
  return result->gr_gid;
}

template <class Id>
std::optional<Id> idValue(const platform::PropertyList& value) {
  const auto id = value.asInt64();
  if (!id || *id < 0 || *id > static_cast<std::int64_t>(static_cast<Id>(-1) - 1)) return std::nullopt;
  return static_cast<Id>(*id);
}

}  // namespace

std::optional<FileAttributes> attributesOfItem(const std::filesystem::path& path) {
  if (path.empty()) return std::nullopt;
  struct statx st {};
  if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
    return std::nullopt;
  }
  FileAttributes attributes;
  attributes[FileAttributeKey::ownerAccountID] = platform::PropertyList(static_cast<std::int64_t>(st.stx_uid));
  attributes[FileAttributeKey::groupOwnerAccountID] = platform::PropertyList(static_cast<std::int64_t>(st.stx_gid));
  if (auto name = userName(st.stx_uid)) attributes[FileAttributeKey::ownerAccountName] = platform::PropertyList(*name);
  if (auto name = groupName(st.stx_gid)) attributes[FileAttributeKey::groupOwnerAccountName] = platform::PropertyList(*name);
  attributes[FileAttributeKey::posixPermissions] = platform::PropertyList(static_cast<std::int64_t>(st.stx_mode & 07777));
  attributes[FileAttributeKey::modificationDate] = platform::PropertyList(dateFrom(st.stx_mtime));
  // Without a birth time (ext2, ext4 with small inodes, some network file systems) the
  // modification time stands in.
  const bool hasBirthTime = (st.stx_mask & STATX_BTIME) != 0;
  attributes[FileAttributeKey::creationDate] = platform::PropertyList(dateFrom(hasBirthTime ? st.stx_btime : st.stx_mtime));
  return attributes;
}

bool setAttributes(const FileAttributes& attributes, const std::filesystem::path& path) {
  const auto change = internal::resolveAttributeChange(attributes);
  if (!change || path.empty()) return false;
  int dirFd = -1;
  std::string name;
  if (!internal::openContainingFolder(path, dirFd, name)) return false;
  const int itemFd = internal::openItemPath(dirFd, name);
  bool ok = false;
  struct stat status {};
  if (itemFd >= 0 && fstat(itemFd, &status) == 0) {
    ok = internal::applyAttributeChange(*change, itemFd, status, dirFd, name);
  }
  if (itemFd >= 0) close(itemFd);
  close(dirFd);
  return ok;
}

namespace internal {

std::optional<AttributeChange> resolveAttributeChange(const FileAttributes& attributes) {
  AttributeChange change;
  for (const auto& [key, value] : attributes) {
    switch (key) {
      case FileAttributeKey::ownerAccountID:
        // An account name given with it wins (below).
        if (!change.owner) {
          change.owner = idValue<uid_t>(value);
          if (!change.owner) return std::nullopt;
        }
        break;
      case FileAttributeKey::groupOwnerAccountID:
        if (!change.group) {
          change.group = idValue<gid_t>(value);
          if (!change.group) return std::nullopt;
        }
        break;
      case FileAttributeKey::ownerAccountName: {
        const auto* name = value.asString();
        if (!name) return std::nullopt;
        change.owner = userID(*name);
        if (!change.owner) return std::nullopt;
        break;
      }
      case FileAttributeKey::groupOwnerAccountName: {
        const auto* name = value.asString();
        if (!name) return std::nullopt;
        change.group = groupID(*name);
        if (!change.group) return std::nullopt;
        break;
      }
      case FileAttributeKey::posixPermissions: {
        const auto bits = value.asInt64();
        if (!bits || *bits < 0 || *bits > 07777) return std::nullopt;
        change.mode = static_cast<mode_t>(*bits);
        break;
      }
      case FileAttributeKey::creationDate:
        // Linux keeps the birth time to itself.
        if (!value.isDate()) return std::nullopt;
        break;
      case FileAttributeKey::modificationDate:
        change.modificationDate = value.asDate();
        if (!change.modificationDate) return std::nullopt;
        break;
    }
  }
  return change;
}

int openItemPath(int dirFd, const std::string& name) {
  int fd;
  do {
    fd = openat(dirFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool applyAttributeChange(const AttributeChange& change, int itemFd, const struct stat& status, int dirFd,
                          const std::string& name) {
  const bool isLink = S_ISLNK(status.st_mode);
  // The item through its descriptor: whatever is at the name now, this is the inode we looked at.
  const std::string pinned = "/proc/self/fd/" + std::to_string(itemFd);
  if (change.owner || change.group) {
    const uid_t owner = change.owner.value_or(static_cast<uid_t>(-1));
    const gid_t group = change.group.value_or(static_cast<gid_t>(-1));
    if (fchownat(itemFd, "", owner, group, AT_EMPTY_PATH) != 0) return false;
  }
  if (change.mode && !isLink) {
    if (chmod(pinned.c_str(), *change.mode) != 0) return false;
  }
  if (change.modificationDate) {
    const auto sinceEpoch = change.modificationDate->time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(seconds.count());
    times[1].tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch - seconds).count());
    const int result = isLink ? utimensat(dirFd, name.c_str(), times, AT_SYMLINK_NOFOLLOW)
                              : utimensat(AT_FDCWD, pinned.c_str(), times, 0);
    if (result != 0) return false;
  }
  return true;
}

bool openContainingFolder(const std::filesystem::path& path, int& dirFd, std::string& name) {
  std::filesystem::path normal = path.lexically_normal();
  std::string text = normal.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  normal = text;
  std::filesystem::path folder;
  const std::string leaf = normal.filename().string();
  if (leaf.empty() || leaf == "." || leaf == "..") {
    folder = normal;
    name = ".";
  } else {
    folder = normal.parent_path();
    if (folder.empty()) folder = ".";
    name = leaf;
  }
  do {
    dirFd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  } while (dirFd < 0 && errno == EINTR);
  return dirFd >= 0;
}

}  // namespace internal

}  // namespace corvantis
