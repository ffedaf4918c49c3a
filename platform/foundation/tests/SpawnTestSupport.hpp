// The spawn tests' runs: a program's output and status, and how it ends when its starter does.
#pragma once

#include "platform/foundation/Spawn.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace platform::test {

struct Ran {
    std::string output;
    int status = -1;
    pid_t pid = -1;
};

// Runs the child with its standard output (unless the options place it) into a pipe.
inline Ran run(SpawnOptions options)
{
    Ran ran;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return ran;
    if (options.standardOutput.kind == ChildDescriptor::Kind::Inherited)
        options.standardOutput = ChildDescriptor::from(ends[1]);
    int error = 0;
    const auto pid = spawnProcess(options, &error);
    ::close(ends[1]);
    if (!pid) {
        ::close(ends[0]);
        ADD_FAILURE() << "spawn: " << std::strerror(error);
        return ran;
    }
    ran.pid = *pid;
    char chunk[4096];
    for (ssize_t n; (n = ::read(ends[0], chunk, sizeof chunk)) > 0;) ran.output.append(chunk, static_cast<std::size_t>(n));
    ::close(ends[0]);
    while (::waitpid(*pid, &ran.status, 0) < 0 && errno == EINTR) {
    }
    return ran;
}

// What follows "Name:" in a /proc status text.
inline std::string statusLine(const std::string& status, const std::string& name)
{
    std::istringstream lines(status);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 1);
    return "?";
}

// Starts the program from a process of its own, which then ends: the signal that ended the
// program within `wait`, 0 for an exit, none while it runs on (it is killed then). We are the
// subreaper meanwhile, so that the orphan comes back to us and its pid stays ours.
inline std::optional<int> endAfterItsStarter(const SpawnOptions& options, std::chrono::milliseconds wait)
{
    int report[2], release[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::nullopt;
    if (::pipe2(release, O_CLOEXEC) != 0) {
        ::close(report[0]);
        ::close(report[1]);
        return std::nullopt;
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    const pid_t starter = ::fork();
    if (starter == 0) {
        ::close(report[0]);
        ::close(release[1]);
        const pid_t program = spawnProcess(options).value_or(-1);
        (void)!::write(report[1], &program, sizeof program);
        char byte;
        (void)!::read(release[0], &byte, 1);
        ::_exit(0);
    }
    ::close(report[1]);
    ::close(release[0]);
    pid_t program = -1;
    if (starter > 0 && ::read(report[0], &program, sizeof program) != sizeof program) program = -1;
    ::close(report[0]);
    ::close(release[1]); // the starter ends
    if (starter > 0)
        while (::waitpid(starter, nullptr, 0) < 0 && errno == EINTR) {
        }
    std::optional<int> ended;
    if (program > 0) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        int status = 0;
        while (!ended) {
            if (::waitpid(program, &status, WNOHANG) == program) ended = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            else if (std::chrono::steady_clock::now() >= deadline) break;
            else std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!ended) {
            ::kill(program, SIGKILL);
            ::waitpid(program, nullptr, 0);
        }
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    EXPECT_GT(program, 0) << "the starter could not start the program";
    return ended;
}

} // namespace platform::test
