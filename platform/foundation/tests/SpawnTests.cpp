#include "platform/foundation/Spawn.hpp"

#include "tests/support/FoundationTestSupport.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace platform {
namespace {

struct Ran {
    std::string output;
    int status = -1;
    pid_t pid = -1;
};

// Runs the child with its standard output (unless the options place it) into a pipe.
Ran run(SpawnOptions options)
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

std::string statusLine(const std::string& status, const std::string& name)
{
    std::istringstream lines(status);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 1);
    return "?";
}

// Whatever the calling thread blocks or ignores, the child starts with neither.
TEST(Spawn, TheChildStartsWithDefaultSignalsAndNoneBlocked)
{
    sigset_t blocked, before;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigaddset(&blocked, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &before);
    auto* oldPipe = std::signal(SIGPIPE, SIG_IGN);
    auto* oldInt = std::signal(SIGINT, SIG_IGN);
    const Ran ran = run({.arguments = {"/bin/cat", "/proc/self/status"}});
    std::signal(SIGINT, oldInt);
    std::signal(SIGPIPE, oldPipe);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    EXPECT_EQ(statusLine(ran.output, "SigBlk"), "\t0000000000000000");
    EXPECT_EQ(statusLine(ran.output, "SigIgn"), "\t0000000000000000");
}

// Kept descriptors arrive at their numbers (close-on-exec or not, moved or in place); with
// the others closed, nothing else of ours reaches the child.
TEST(Spawn, KeptDescriptorsArriveAndTheOthersCanBeClosed)
{
    const int leaked = ::open("/dev/null", O_RDONLY); // not close-on-exec
    ASSERT_GT(leaked, STDERR_FILENO);
    int inPlace[2];
    ASSERT_EQ(::pipe2(inPlace, O_CLOEXEC), 0);
    const std::string script = "echo moved >&9; echo here >&" + std::to_string(inPlace[1]) +
                               "; test -e /proc/$$/fd/" + std::to_string(leaked) + " && echo leaked; true";
    for (bool closeOthers : {false, true}) {
        SCOPED_TRACE(closeOthers);
        int moved[2];
        ASSERT_EQ(::pipe2(moved, O_CLOEXEC), 0);
        const Ran ran = run({.arguments = {"/bin/sh", "-c", script},
                             .standardError = ChildDescriptor::devNull(),
                             .keptDescriptors = {{moved[1], 9}, {inPlace[1], inPlace[1]}},
                             .closeOtherDescriptors = closeOthers});
        ::close(moved[1]);
        char buffer[64] = {};
        EXPECT_EQ(::read(moved[0], buffer, sizeof buffer), 6);
        EXPECT_STREQ(buffer, "moved\n");
        ::close(moved[0]);
        std::memset(buffer, 0, sizeof buffer);
        EXPECT_EQ(::read(inPlace[0], buffer, sizeof buffer), 5);
        EXPECT_STREQ(buffer, "here\n");
        EXPECT_EQ(ran.output, closeOthers ? "" : "leaked\n");
    }
    EXPECT_EQ(::fcntl(inPlace[1], F_GETFD), FD_CLOEXEC) << "ours stays close-on-exec";
    ::close(inPlace[0]);
    ::close(inPlace[1]);
    ::close(leaked);
}

TEST(Spawn, StandardDescriptorsEnvironmentAndFolder)
{
    test::TemporaryFolder folder;
    int input[2];
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    ASSERT_EQ(::write(input[1], "typed", 5), 5);
    ::close(input[1]);
    const Ran typed = run({.arguments = {"/bin/cat"}, .standardInput = ChildDescriptor::from(input[0])});
    ::close(input[0]);
    EXPECT_EQ(typed.output, "typed");
    // Errors joining the output, nothing to read, an environment of its own and a folder.
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const Ran both = run({.arguments = {"/bin/sh", "-c", "cat; echo \"[$A]\" >&2; pwd >&2"},
                          .environment = std::vector<std::string>{"A=1"},
                          .standardInput = ChildDescriptor::devNull(),
                          .standardOutput = ChildDescriptor::from(out[1]),
                          .standardError = ChildDescriptor::from(out[1]),
                          .workingDirectory = folder.path()});
    ::close(out[1]);
    char buffer[4096] = {};
    ASSERT_GT(::read(out[0], buffer, sizeof buffer - 1), 0);
    ::close(out[0]);
    EXPECT_EQ(std::string(buffer), "[1]\n" + std::filesystem::canonical(folder.path()).string() + "\n");
    EXPECT_TRUE(WIFEXITED(both.status) && WEXITSTATUS(both.status) == 0);
}

TEST(Spawn, AGroupOrASessionOfItsOwn)
{
    // Fields 5 and 6 of /proc/self/stat, after the command name in parentheses.
    auto groupAndSession = [](const std::string& stat) {
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string state;
        pid_t parent = 0, group = 0, session = 0;
        fields >> state >> parent >> group >> session;
        return std::pair{group, session};
    };
    const std::pair ours{::getpgrp(), ::getsid(0)};
    const Ran same = run({.arguments = {"/bin/cat", "/proc/self/stat"}});
    EXPECT_EQ(groupAndSession(same.output), ours);
    const Ran group = run({.arguments = {"/bin/cat", "/proc/self/stat"}, .group = SpawnOptions::Group::OwnGroup});
    EXPECT_EQ(groupAndSession(group.output), (std::pair{group.pid, ours.second}));
    const Ran session = run({.arguments = {"/bin/cat", "/proc/self/stat"}, .group = SpawnOptions::Group::OwnSession});
    EXPECT_EQ(groupAndSession(session.output), (std::pair{session.pid, session.pid}));
}

TEST(Spawn, TheProgramIsLookedUpInPathOnlyWhenAsked)
{
    EXPECT_EQ(run({.arguments = {"echo", "found"}, .searchPath = true}).output, "found\n");
    int error = 0;
    EXPECT_EQ(spawnProcess({.arguments = {"echo", "found"}}, &error), std::nullopt);
    EXPECT_EQ(error, ENOENT);
    EXPECT_EQ(spawnProcess({.arguments = {"/nonexistent/program"}}, &error), std::nullopt);
    EXPECT_EQ(error, ENOENT);
    EXPECT_EQ(spawnProcess({}, &error), std::nullopt);
    EXPECT_EQ(error, EINVAL);
}

} // namespace
} // namespace platform
