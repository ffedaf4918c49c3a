#pragma once

// The root half of SMJobBless: the installer program that copies the helper out of the calling
// application's bundle into the helper tools folder, writes its units and starts it. It
// installs only a helper that satisfies the requirement the calling application names for it
// ("SMPrivilegedExecutables" in the application's signed information) and whose
// "SMAuthorizedClients" admit that application, and it starts only such a helper.
//
//   tamberlyn-helper-installer install <label>
//   tamberlyn-helper-installer start <label>
//   tamberlyn-helper-installer move-application
//   tamberlyn-helper-installer save-filter-configuration ...   (platform/netfilter/FilterManager.hpp)
//
// The caller is the installer's parent process (the application, or pkexec's caller, since
// pkexec runs the installer in its own process).

#include "platform/launch/ServiceManagement.hpp"
#include "platform/security/SecCode.hpp"

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct HelperCaller {
    SecCodeRef code;
    PropertyList::Dictionary info;        // the caller's signed bundle information
    std::filesystem::path bundle;         // the application bundle its executable lies in
    uid_t uid = 0;                        // its effective user and group
    gid_t gid = 0;
};

// The running process `pid` as a signed application in a bundle; the reason in `error` when it
// is not one.
std::optional<HelperCaller> helperCaller(pid_t pid, std::string* error);

// The units of a helper installed at `executable`, its socket at `socket`.
std::string helperServiceUnit(const std::string& label, const std::filesystem::path& executable);
std::string helperSocketUnit(const std::string& label, const std::filesystem::path& socket);
// The socket that issues administrator authorizations; asking on it starts an idle helper too.
std::string helperAuthorizationSocketUnit(const std::string& label, const std::filesystem::path& socket);

// Each gives nothing on success, else the reason.
std::optional<std::string> installHelper(const HelperCaller& caller, const std::string& label);
std::optional<std::string> startHelper(const HelperCaller& caller, const std::string& label);
// Copies the calling application's bundle into the applications folder (Paths), as root's and
// writable by root alone, in place of a bundle of the same name there; `installed` is its new
// place. Only what the caller itself may read is copied, links stay links and are never
// followed. The caller removes its old bundle itself.
std::optional<std::string> moveApplication(const HelperCaller& caller, std::filesystem::path* installed);

// A verb the program adds (its name is the first argument): nothing on success, else the reason.
using HelperInstallerVerb =
    std::function<std::optional<std::string>(const HelperCaller& caller, const std::vector<std::string>& arguments)>;

// The program: exit status 0 on success (move-application prints the new bundle's path), 1
// with the reason on standard output otherwise. The caller of a further verb is checked as
// the others' is.
int helperInstallerMain(const std::vector<std::string>& arguments,
                        const std::map<std::string, HelperInstallerVerb>& moreVerbs = {});

} // namespace platform
