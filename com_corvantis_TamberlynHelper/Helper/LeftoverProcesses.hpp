#pragma once

// The process table as the leftover clean-up reads it: each process with its parent, its
// effective user and the executable it runs, so that our programs are recognised by what
// they run rather than by a name anyone can give a program.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace tamberlyn::helper {

struct LeftoverProcess {
    pid_t pid = 0;
    pid_t parentPid = 0;
    uid_t userId = 0;
    std::string userName;
    std::filesystem::path executable;  // empty when it cannot be read
};

struct ProcessStatus {
    pid_t parentPid = 0;
    uid_t userId = 0;  // the effective one
};

// The text of /proc/<pid>/status read for the table; nothing without a "Uid:" line.
std::optional<ProcessStatus> parseProcessStatus(std::string_view text);

// Nothing when /proc cannot be read.
std::optional<std::vector<LeftoverProcess>> readProcessTable();

// The executable of a running process; a replaced file's " (deleted)" mark is dropped.
std::optional<std::filesystem::path> processExecutable(pid_t pid);

// Sends SIGKILL through a pidfd, after checking that the pid still runs `executable` (so a
// recycled pid is never hit), and waits up to 2 s for it to end. True when the signal was sent.
bool killProcessRunning(pid_t pid, const std::filesystem::path& executable);

} // namespace tamberlyn::helper
