#include "com_corvantis_TamberlynHelper/Helper/ServiceGuard.hpp"

#include "platform/foundation/Spawn.hpp"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tamberlyn::helper {

std::unique_ptr<ServiceGuard> ServiceGuard::start(const std::filesystem::path& helperExecutable)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return nullptr;
    platform::SpawnOptions options;
    options.arguments = {helperExecutable.string(), std::string("-") + launchSwitch, "YES"};
    options.standardInput = platform::ChildDescriptor::from(ends[0]);
    options.standardOutput = platform::ChildDescriptor::devNull();
    options.closeOtherDescriptors = true;
    // Outside our process group and session: what is sent to them is meant for the service.
    options.group = platform::SpawnOptions::Group::OwnSession;
    auto pid = platform::spawnProcess(options);
    ::close(ends[0]);
    if (!pid) {
        ::close(ends[1]);
        return nullptr;
    }
    return std::unique_ptr<ServiceGuard>(new ServiceGuard(*pid, ends[1]));
}

ServiceGuard::~ServiceGuard()
{
    if (writeEnd_ >= 0) ::close(writeEnd_);
    if (!reaped_) ::waitpid(pid_, nullptr, WNOHANG);
}

bool ServiceGuard::finish(std::chrono::milliseconds limit)
{
    if (writeEnd_ >= 0) {
        ::close(writeEnd_);
        writeEnd_ = -1;
    }
    if (reaped_) return true;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd >= 0) {
        pollfd ended{pidfd, POLLIN, 0};
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            const int n = ::poll(&ended, 1, static_cast<int>(left.count()));
            if (n >= 0 || errno != EINTR) break;
        }
        ::close(pidfd);
    }
    reaped_ = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
    return reaped_;
}

bool waitForServiceEnd(int input, pid_t service)
{
    struct stat st {};
    if (::fstat(input, &st) != 0 || !S_ISFIFO(st.st_mode)) return false;
    const int serviceFd = static_cast<int>(::syscall(SYS_pidfd_open, service, 0));
    if (serviceFd < 0 && errno == ESRCH) return true;
    // Without a pidfd the pipe alone tells (poll skips a negative descriptor).
    pollfd watched[2] = {{input, POLLIN, 0}, {serviceFd, POLLIN, 0}};
    while (::poll(watched, 2, -1) < 0 && errno == EINTR) {
    }
    if (serviceFd >= 0) ::close(serviceFd);
    return true;
}

} // namespace tamberlyn::helper
