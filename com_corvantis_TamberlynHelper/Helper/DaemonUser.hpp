#pragma once

// The unprivileged account "_tamberlyn" (user and group) that OpenVPN, the DNS engine and
// the web-request child run as. createDaemonUserAndGroup() (HelperRoles.hpp) makes whichever
// of the two is missing, with groupadd and useradd, choosing ids from 499 downwards.

#include "com_corvantis_TamberlynHelper/Helper/HelperRoles.hpp"

#include <sys/types.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tamberlyn::helper {

struct DaemonUserDirectory {
    // The id of the named group or user, when it exists.
    std::function<std::optional<gid_t>(const std::string&)> groupID;
    std::function<std::optional<uid_t>(const std::string&)> userID;
    // The system's account databases (getpwnam and getgrnam).
    static DaemonUserDirectory system();
};

DaemonUserCreation createDaemonUserAndGroup(const DaemonUserDirectory& directory);

// The ids named by "getent" lines ("name:password:id:..."); lines without a number there add
// nothing.
std::set<long long> usedIDs(const std::vector<std::string>& lines);
// The highest id from 499 downwards that is not used; nothing when 0 to 499 are all used.
std::optional<long long> freeIDBelow500(const std::set<long long>& used);

} // namespace tamberlyn::helper
