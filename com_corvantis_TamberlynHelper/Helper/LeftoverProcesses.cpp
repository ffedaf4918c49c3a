#include "com_corvantis_TamberlynHelper/Helper/LeftoverProcesses.hpp"

#include <cerrno>
#include <csignal>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tamberlyn::helper {

namespace {

std::string userNameOf(uid_t uid)
{
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) return found->pw_name;
    return {};
}

} // namespace

std::optional<ProcessStatus> parseProcessStatus(std::string_view text)
{
    std::istringstream lines{std::string(text)};
    ProcessStatus status;
    bool sawUid = false;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string key;
        fields >> key;
        if (key == "PPid:") {
            fields >> status.parentPid;
        } else if (key == "Uid:") {
            uid_t real = 0, effective = 0;
            fields >> real >> effective;
            status.userId = effective;
            sawUid = true;
        }
    }
    if (!sawUid) return std::nullopt;
    return status;
}

std::optional<std::filesystem::path> processExecutable(pid_t pid)
{
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (ec) return std::nullopt;
    std::string text = target.string();
    const std::string deleted = " (deleted)";
    if (text.size() > deleted.size() && text.compare(text.size() - deleted.size(), deleted.size(), deleted) == 0)
        text.erase(text.size() - deleted.size());
    return std::filesystem::path(text);
}

std::optional<std::vector<LeftoverProcess>> readProcessTable()
{
    std::error_code ec;
    std::filesystem::directory_iterator it("/proc", ec);
    if (ec) return std::nullopt;
    std::vector<LeftoverProcess> processes;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        LeftoverProcess process;
        process.pid = static_cast<pid_t>(std::stol(name));
        std::ifstream file(it->path() / "status");
        if (!file) continue;  // ended meanwhile
        std::ostringstream text;
        text << file.rdbuf();
        auto status = parseProcessStatus(text.str());
        if (!status) continue;
        process.parentPid = status->parentPid;
        process.userId = status->userId;
        process.userName = userNameOf(process.userId);
        process.executable = processExecutable(process.pid).value_or(std::filesystem::path());
        processes.push_back(std::move(process));
    }
    return processes;
}

bool killProcessRunning(pid_t pid, const std::filesystem::path& executable)
{
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return false;
    // With the pidfd held the pid cannot be reused, so this check and the signal concern
    // the same process.
    bool sent = false;
    if (processExecutable(pid) == executable)
        sent = ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0;
    // What it held (a DNS engine's port) is free once it has ended: a little wait for that.
    if (sent) {
        pollfd ended{pidfd, POLLIN, 0};
        while (::poll(&ended, 1, 2000) < 0 && errno == EINTR) {
        }
    }
    ::close(pidfd);
    return sent;
}

} // namespace tamberlyn::helper
