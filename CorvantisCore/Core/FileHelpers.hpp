// File tests and writes used all over the system. They keep no state, lock nothing and may be
// called from any thread; their answers are of the moment.
//
// File URLs are paths here; an empty path stands for a URL without a file-system path and
// gets the negative answer. Call these qualified (corvantis::exists): unqualified, argument-
// dependent lookup also finds std::filesystem::exists.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>

#include "CorvantisCore/Core/Data.hpp"
#include "platform/foundation/PropertyList.hpp"

namespace corvantis {

// An item exists at the path; a symbolic link counts by its target.
bool exists(const std::filesystem::path& url);
// An item exists and is not a directory (links followed).
bool isFileAndExists(const std::filesystem::path& url);
// An item exists and is a directory (links followed).
bool isDirectoryAndExists(const std::filesystem::path& url);
// The item's creation date as attributesOfItem() gives it (FileAttributes.hpp): the birth
// time, else the modification time where the file system keeps no birth time.
std::optional<platform::Date> creationDate(const std::filesystem::path& url);
// The permission bits (07777) of the item itself, a link not followed.
std::optional<std::int16_t> posixFilePermissions(const std::filesystem::path& url);
// The volume holding the path is a disk image: a file system on a loop device (or on a
// partition of one).
bool isOnMountedDiskImage(const std::filesystem::path& url);
// A file that runs as its own program: a regular, executable file that starts with "#!".
bool isRunnableScript(const std::filesystem::path& url);

class WriteWithPermissionsError : public std::exception {
 public:
  enum class Kind { fileOpenFailed, fileWriteFailed };

  static WriteWithPermissionsError fileOpenFailed() { return WriteWithPermissionsError(Kind::fileOpenFailed); }
  static WriteWithPermissionsError fileWriteFailed() { return WriteWithPermissionsError(Kind::fileWriteFailed); }

  Kind kind() const { return kind_; }
  const char* what() const noexcept override;
  friend bool operator==(const WriteWithPermissionsError& a, const WriteWithPermissionsError& b) {
    return a.kind_ == b.kind_;
  }

 private:
  explicit WriteWithPermissionsError(Kind kind) : kind_(kind) {}
  Kind kind_;
};

// Writes the bytes in place: created with `permissions` (filtered by the umask) when missing,
// truncated when present, an existing file keeping its mode and owner. A symbolic link at
// the path is refused, not followed, so a link planted in a folder others can write cannot
// redirect the write. Throws fileOpenFailed (also for an empty path) or fileWriteFailed;
// after the latter the file holds what was written so far.
void write(const Data& data, const std::filesystem::path& to, std::uint16_t permissions);

}  // namespace corvantis

template <>
struct std::hash<corvantis::WriteWithPermissionsError> {
  std::size_t operator()(const corvantis::WriteWithPermissionsError& e) const noexcept {
    return std::hash<int>()(static_cast<int>(e.kind()));
  }
};
