// A spawned child tracked through a pidfd, so that signals never reach a reused pid. Used by
// InteractiveProcess and Platform::runProcess; not meant for other callers.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvantis::detail {

// Copy of `environment` (or of this process's own environment) without "OS_ACTIVITY_DT_MODE".
std::map<std::string, std::string> childEnvironment(
    const std::optional<std::map<std::string, std::string>>& environment);

// pidfd calls made directly (some C libraries' headers lack C++ linkage for them).
int pidfdOpen(pid_t pid);
int pidfdSendSignal(int pidfd, int signalNumber);

class InteractiveProcessTask {
 public:
  std::filesystem::path executable;
  std::vector<std::string> arguments;
  std::optional<std::map<std::string, std::string>> environment;  // absent: inherit ours
  std::optional<std::filesystem::path> workingDirectory;
  // Descriptors the child gets as 0, 1 and 2; -1 leaves ours in place.
  int standardInput = -1;
  int standardOutput = -1;
  int standardError = -1;

  InteractiveProcessTask() = default;
  ~InteractiveProcessTask();
  InteractiveProcessTask(const InteractiveProcessTask&) = delete;
  InteractiveProcessTask& operator=(const InteractiveProcessTask&) = delete;

  // Spawns the child; false when it could not be started (the error is not kept).
  bool launch();

  bool isRunning() const { return running_.load(); }
  pid_t processIdentifier() const { return pid_.load(); }
  // Exit code, or the number of the signal that ended the child; -1 while it runs.
  int terminationStatus() const { return status_.load(); }
  // Readable once the child has exited; -1 before launch and after closePidfd().
  int pidfd() const;

  // Sends the signal while the child runs and has not been reaped; false otherwise.
  bool sendSignal(int signalNumber);
  bool terminate();

  // Collects the child's status. With `block` false it gives false while the child still runs.
  bool reap(bool block);
  // Once reaped (or given up on); whoever watches the pidfd closes it when no longer watching.
  void closePidfd();

 private:
  mutable std::mutex mutex_;  // guards pidfd_ against a concurrent close
  int pidfd_ = -1;
  std::atomic<pid_t> pid_{0};
  std::atomic<bool> running_{false};
  std::atomic<int> status_{-1};
};

}  // namespace corvantis::detail
