// File attributes as a map from keys to property-list values, as the file manager of the
// other platform takes and gives them: ids and permission bits are integers, account names
// strings, dates dates.
//
// Neither function follows a symbolic link at the end of the path: the link itself is read
// or changed. A link has no permission bits of its own on Linux, so posixPermissions is not
// applied to one.
#pragma once

#include <filesystem>
#include <map>
#include <optional>

#include "platform/foundation/PropertyList.hpp"

namespace corvantis {

enum class FileAttributeKey {
  ownerAccountID,         // integer
  ownerAccountName,       // string
  groupOwnerAccountID,    // integer
  groupOwnerAccountName,  // string
  posixPermissions,       // integer, the bits of 07777
  creationDate,           // date
  modificationDate,       // date
};

using FileAttributes = std::map<FileAttributeKey, platform::PropertyList>;

// All seven keys (names only when the ids have an account); nothing when the item cannot be
// read. The creation date is the birth time where the file system records one, else the
// modification time: the oldest time the system still knows of the item, and the one that
// copies and unpacked archives keep.
std::optional<FileAttributes> attributesOfItem(const std::filesystem::path& path);

// Applies every attribute given: owner and group first (a change of owner clears set-id
// bits), then the permission bits, then the modification date. A creation date cannot be set
// on Linux and is ignored. False when a value has the wrong kind, an account name is unknown
// or a change fails; changes made before the failure stay.
bool setAttributes(const FileAttributes& attributes, const std::filesystem::path& path);

}  // namespace corvantis
