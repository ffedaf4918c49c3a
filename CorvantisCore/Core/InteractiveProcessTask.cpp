#include "CorvantisCore/Core/InteractiveProcessTask.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/foundation/Spawn.hpp"

extern char** environ;

namespace corvantis::detail {

std::map<std::string, std::string> childEnvironment(
    const std::optional<std::map<std::string, std::string>>& environment) {
  std::map<std::string, std::string> result;
  if (environment) {
    result = *environment;
  } else {
    for (char** entry = environ; entry && *entry; ++entry) {
      const char* equals = std::strchr(*entry, '=');
      if (!equals) continue;
      result.emplace(std::string(static_cast<const char*>(*entry), equals), std::string(equals + 1));
    }
  }
  result.erase("OS_ACTIVITY_DT_MODE");
  return result;
}

int pidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

int pidfdSendSignal(int pidfd, int signalNumber) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signalNumber, nullptr, 0));
}

InteractiveProcessTask::~InteractiveProcessTask() {
  std::lock_guard lock(mutex_);
  if (pidfd_ >= 0) ::close(pidfd_);
}

int InteractiveProcessTask::pidfd() const {
  std::lock_guard lock(mutex_);
  return pidfd_;
}

bool InteractiveProcessTask::launch() {
  std::vector<std::string> argvStrings;
  argvStrings.push_back(executable.string());
  argvStrings.insert(argvStrings.end(), arguments.begin(), arguments.end());
  std::vector<std::string> entries;
  for (const auto& [name, value] : childEnvironment(environment)) entries.push_back(name + "=" + value);

  // Every other descriptor of ours is close-on-exec.
  platform::SpawnOptions options{.arguments = std::move(argvStrings), .environment = std::move(entries)};
  if (standardInput >= 0) options.standardInput = platform::ChildDescriptor::from(standardInput);
  if (standardOutput >= 0) options.standardOutput = platform::ChildDescriptor::from(standardOutput);
  if (standardError >= 0) options.standardError = platform::ChildDescriptor::from(standardError);
  options.workingDirectory = workingDirectory;
  const auto spawned = platform::spawnProcess(options);
  if (!spawned) return false;
  const pid_t pid = *spawned;

  // The child cannot be reaped by anyone else before we open the pidfd, so the pid is ours.
  const int fd = pidfdOpen(pid);
  {
    std::lock_guard lock(mutex_);
    pidfd_ = fd;
  }
  if (fd < 0) {
    // Without a pidfd we could not signal it safely later: end it now (the pid is still ours,
    // unreaped) and report the launch as failed.
    ::kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return false;
  }
  pid_.store(pid);
  running_.store(true);
  return true;
}

bool InteractiveProcessTask::sendSignal(int signalNumber) {
  std::lock_guard lock(mutex_);
  if (pidfd_ < 0 || !running_.load()) return false;
  return pidfdSendSignal(pidfd_, signalNumber) == 0;
}

bool InteractiveProcessTask::terminate() { return sendSignal(SIGTERM); }

bool InteractiveProcessTask::reap(bool block) {
  if (!running_.load()) return true;  // reaped already (or never started)
  int fd;
  {
    std::lock_guard lock(mutex_);
    fd = pidfd_;
  }
  if (fd < 0) return !running_.load();
  siginfo_t info{};
  int rc;
  do {
    rc = waitid(P_PIDFD, static_cast<id_t>(fd), &info, WEXITED | (block ? 0 : WNOHANG));
  } while (rc < 0 && errno == EINTR);
  if (rc == 0 && info.si_pid == 0) return false;  // still running (WNOHANG)
  // si_status is the exit code for CLD_EXITED and the signal number otherwise.
  const int status = rc == 0 ? info.si_status : -1;
  std::lock_guard lock(mutex_);
  status_.store(status);
  running_.store(false);
  return true;
}

void InteractiveProcessTask::closePidfd() {
  std::lock_guard lock(mutex_);
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
}

}  // namespace corvantis::detail
