#include "com_corvantis_TamberlynHelper/Helper/DaemonUser.hpp"

#include "CorvantisCore/Core/Platform.hpp"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <cstdlib>

namespace tamberlyn::helper {

namespace {

constexpr const char* accountName = "_tamberlyn";

std::optional<std::vector<std::string>> listOf(const std::string& database)
{
    return corvantis::Platform::runProcess("/usr/bin/getent", std::vector<std::string>{database}, std::nullopt,
                                           std::nullopt, std::nullopt, true)
        .output;
}

bool run(const std::string& tool, const std::vector<std::string>& arguments)
{
    return corvantis::Platform::runProcess(tool, arguments, std::nullopt, std::nullopt, std::nullopt, true).status == 0;
}

} // namespace

DaemonUserDirectory DaemonUserDirectory::system()
{
    return {[](const std::string& name) -> std::optional<gid_t> {
                group entry {};
                group* found = nullptr;
                std::vector<char> buffer(16384);
                if (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
                    return std::nullopt;
                return found->gr_gid;
            },
            [](const std::string& name) -> std::optional<uid_t> {
                passwd entry {};
                passwd* found = nullptr;
                std::vector<char> buffer(16384);
                if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
                    return std::nullopt;
                return found->pw_uid;
            }};
}

std::set<long long> usedIDs(const std::vector<std::string>& lines)
{
    std::set<long long> used;
    for (const auto& line : lines) {
        const auto first = line.find(':');
        const auto second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const auto end = line.find(':', second + 1);
        const std::string piece = line.substr(second + 1, end == std::string::npos ? end : end - second - 1);
        if (piece.empty()) continue;
        errno = 0;
        char* stop = nullptr;
        const long long id = std::strtoll(piece.c_str(), &stop, 10);
        if (errno == 0 && stop && *stop == '\0' && stop != piece.c_str() && piece.front() != ' ') used.insert(id);
    }
    return used;
}

std::optional<long long> freeIDBelow500(const std::set<long long>& used)
{
    for (long long id = 499; id >= 0; --id)
        if (!used.count(id)) return id;
    return std::nullopt;
}

DaemonUserCreation createDaemonUserAndGroup() { return createDaemonUserAndGroup(DaemonUserDirectory::system()); }

DaemonUserCreation createDaemonUserAndGroup(const DaemonUserDirectory& directory)
{
    auto groupID = directory.groupID(accountName);
    if (!groupID) {
        auto lines = listOf("group");
        if (!lines) return {false, "Failed to get list of group IDs"};
        auto id = freeIDBelow500(usedIDs(*lines));
        if (!id) return {false, "Failed to find an available group ID"};
        if (!run("/usr/sbin/groupadd", {"--system", "--gid", std::to_string(*id), accountName}))
            return {false, "Failed to create _tamberlyn group"};
        groupID = gid_t(*id);
    }

    if (directory.userID(accountName)) return {true, {}};
    auto lines = listOf("passwd");
    if (!lines) return {false, "Failed to get list of user IDs"};
    auto id = freeIDBelow500(usedIDs(*lines));
    if (!id) return {false, "Failed to obtain UID for _tamberlyn user"};
    // A locked password, no login shell and no home folder ("/nonexistent" is Debian's name
    // for none).
    if (!run("/usr/sbin/useradd", {"--system", "--uid", std::to_string(*id), "--gid", std::to_string(*groupID),
                                   "--shell", "/usr/bin/false", "--no-create-home", "--home-dir", "/nonexistent",
                                   "--comment", "Tamberlyn Daemon", "--password", "*", accountName}))
        return {false, "Failed to set UniqueID for _tamberlyn user"};
    return {true, {}};
}

} // namespace tamberlyn::helper
