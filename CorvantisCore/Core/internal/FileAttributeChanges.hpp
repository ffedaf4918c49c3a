// Attribute changes on items pinned by descriptor, so that nothing is followed or swapped
// between looking at an item and changing it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "CorvantisCore/Core/FileAttributes.hpp"

namespace corvantis::internal {

struct AttributeChange {
  std::optional<uid_t> owner;
  std::optional<gid_t> group;
  std::optional<mode_t> mode;
  std::optional<platform::Date> modificationDate;
};

// Nothing when a value has the wrong kind or names an unknown account.
std::optional<AttributeChange> resolveAttributeChange(const FileAttributes& attributes);

// An O_PATH descriptor of the item `name` in the folder `dirFd`, the last component not
// followed; -1 with errno set on failure.
int openItemPath(int dirFd, const std::string& name);

// Applies the change to the item open as `itemFd` (from openItemPath(dirFd, name)), whose
// status is `status`.
bool applyAttributeChange(const AttributeChange& change, int itemFd, const struct stat& status, int dirFd,
                          const std::string& name);

// The folder holding `path` (opened as a path descriptor, links in it followed) and the name
// of the item in it. For paths without a last name ("/", "a/..") the folder is the item itself
// and the name is ".". False when the folder cannot be opened.
bool openContainingFolder(const std::filesystem::path& path, int& dirFd, std::string& name);

}  // namespace corvantis::internal
