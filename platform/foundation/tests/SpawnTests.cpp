#include "platform/foundation/Spawn.hpp"

#include "platform/foundation/tests/SpawnTestSupport.hpp"
#include "tests/support/FoundationTestSupport.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform {
namespace {

using test::endAfterItsStarter;
using test::Ran;
using test::run;
using test::statusLine;

// Each case on both ways of starting: posix_spawn, and the fork that a parent-death signal
// (here one that never comes) takes.
class SpawnPaths : public ::testing::TestWithParam<bool> {
protected:
    SpawnOptions through(SpawnOptions options) const
    {
        if (GetParam()) options.parentDeathSignal = SIGKILL;
        return options;
    }
};

INSTANTIATE_TEST_SUITE_P(Spawn, SpawnPaths, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Forked" : "PosixSpawn"; });

// Whatever the calling thread blocks or ignores, the child starts with neither.
TEST_P(SpawnPaths, TheChildStartsWithDefaultSignalsAndNoneBlocked)
{
    sigset_t blocked, before;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigaddset(&blocked, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &before);
    auto* oldPipe = std::signal(SIGPIPE, SIG_IGN);
    auto* oldInt = std::signal(SIGINT, SIG_IGN);
    const Ran ran = run(through({.arguments = {"/bin/cat", "/proc/self/status"}}));
    std::signal(SIGINT, oldInt);
    std::signal(SIGPIPE, oldPipe);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    EXPECT_EQ(statusLine(ran.output, "SigBlk"), "\t0000000000000000");
    EXPECT_EQ(statusLine(ran.output, "SigIgn"), "\t0000000000000000");
}

// Kept descriptors arrive at their numbers (close-on-exec or not, moved or in place); with
// the others closed, nothing else of ours reaches the child.
TEST_P(SpawnPaths, KeptDescriptorsArriveAndTheOthersCanBeClosed)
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
        const Ran ran = run(through({.arguments = {"/bin/sh", "-c", script},
                             .standardError = ChildDescriptor::devNull(),
                             .keptDescriptors = {{moved[1], 9}, {inPlace[1], inPlace[1]}},
                             .closeOtherDescriptors = closeOthers}));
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

TEST_P(SpawnPaths, StandardDescriptorsEnvironmentAndFolder)
{
    test::TemporaryFolder folder;
    int input[2];
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    ASSERT_EQ(::write(input[1], "typed", 5), 5);
    ::close(input[1]);
    const Ran typed = run(through({.arguments = {"/bin/cat"}, .standardInput = ChildDescriptor::from(input[0])}));
    ::close(input[0]);
    EXPECT_EQ(typed.output, "typed");
    // Errors joining the output, nothing to read, an environment of its own and a folder.
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const Ran both = run(through({.arguments = {"/bin/sh", "-c", "cat; echo \"[$A]\" >&2; pwd >&2"},
                          .environment = std::vector<std::string>{"A=1"},
                          .standardInput = ChildDescriptor::devNull(),
                          .standardOutput = ChildDescriptor::from(out[1]),
                          .standardError = ChildDescriptor::from(out[1]),
                          .workingDirectory = folder.path()}));
    ::close(out[1]);
    char buffer[4096] = {};
    ASSERT_GT(::read(out[0], buffer, sizeof buffer - 1), 0);
    ::close(out[0]);
    EXPECT_EQ(std::string(buffer), "[1]\n" + std::filesystem::canonical(folder.path()).string() + "\n");
    EXPECT_TRUE(WIFEXITED(both.status) && WEXITSTATUS(both.status) == 0);
}

TEST_P(SpawnPaths, AGroupOrASessionOfItsOwn)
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
    const Ran same = run(through({.arguments = {"/bin/cat", "/proc/self/stat"}}));
    EXPECT_EQ(groupAndSession(same.output), ours);
    const Ran group = run(through({.arguments = {"/bin/cat", "/proc/self/stat"}, .group = SpawnOptions::Group::OwnGroup}));
    EXPECT_EQ(groupAndSession(group.output), (std::pair{group.pid, ours.second}));
    const Ran session = run(through({.arguments = {"/bin/cat", "/proc/self/stat"}, .group = SpawnOptions::Group::OwnSession}));
    EXPECT_EQ(groupAndSession(session.output), (std::pair{session.pid, session.pid}));
}

TEST_P(SpawnPaths, TheProgramIsLookedUpInPathOnlyWhenAsked)
{
    EXPECT_EQ(run(through({.arguments = {"echo", "found"}, .searchPath = true})).output, "found\n");
    int error = 0;
    EXPECT_EQ(spawnProcess(through({.arguments = {"echo", "found"}}), &error), std::nullopt);
    EXPECT_EQ(error, ENOENT);
    EXPECT_EQ(spawnProcess(through({.arguments = {"/nonexistent/program"}}), &error), std::nullopt);
    EXPECT_EQ(error, ENOENT);
    EXPECT_EQ(spawnProcess(through({}), &error), std::nullopt);
    EXPECT_EQ(error, EINVAL);
    // A program that may not run is passed over for a later one, and named when none is left.
    test::TemporaryFolder folder;
    test::writeFile(folder.path() / "echo", "#!/bin/sh\necho refused\n");
    ::chmod((folder.path() / "echo").c_str(), 0644);
    {
        test::ScopedEnv path("PATH", (folder.path().string() + ":/bin").c_str());
        EXPECT_EQ(run(through({.arguments = {"echo", "found"}, .searchPath = true})).output, "found\n");
    }
    test::ScopedEnv path("PATH", folder.path().c_str());
    EXPECT_EQ(spawnProcess(through({.arguments = {"echo", "found"}, .searchPath = true}), &error), std::nullopt);
    EXPECT_EQ(error, EACCES);
}

// The numbers a start takes for itself next are the ones the child's descriptors take: they
// still arrive, and a failed start is still reported.
TEST_P(SpawnPaths, KeptNumbersMayBeTheNextFreeOnes)
{
    for (const char* program : {"/bin/sh", "/nonexistent/program"}) {
        SCOPED_TRACE(program);
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        const int reader = ::fcntl(ends[0], F_DUPFD_CLOEXEC, 100), writer = ::fcntl(ends[1], F_DUPFD_CLOEXEC, 100);
        ::close(ends[0]);
        ::close(ends[1]);
        const int next = ::dup(STDIN_FILENO);
        ASSERT_GT(next, STDERR_FILENO);
        ::close(next);
        ASSERT_EQ(::fcntl(next + 1, F_GETFD), -1) << next + 1 << " is not free";
        const std::string number = std::to_string(next + 1);
        int error = 0;
        const auto pid = spawnProcess(through({.arguments = {program, "-c", "echo at " + number + " >&" + number},
                                               .keptDescriptors = {{writer, next}, {writer, next + 1}}}),
                                      &error);
        ::close(writer);
        char buffer[64] = {};
        const ssize_t n = ::read(reader, buffer, sizeof buffer - 1);
        ::close(reader);
        if (pid) ::waitpid(*pid, nullptr, 0);
        if (std::string(program) == "/bin/sh") {
            EXPECT_TRUE(pid) << std::strerror(error);
            EXPECT_EQ(std::string(buffer), "at " + number + "\n");
        } else {
            EXPECT_EQ(pid, std::nullopt);
            EXPECT_EQ(error, ENOENT);
            EXPECT_EQ(n, 0) << "the report went into a kept descriptor";
        }
    }
}

// The program gets the signal when the process that started it ends, and only when asked;
// ours goes on.
TEST(Spawn, AParentDeathSignalComesWhenTheStarterEnds)
{
    using namespace std::chrono_literals;
    EXPECT_EQ(endAfterItsStarter({.arguments = {"/bin/sleep", "30"}, .parentDeathSignal = SIGTERM}, 10s), SIGTERM);
    EXPECT_EQ(endAfterItsStarter({.arguments = {"/bin/sleep", "30"}}, 300ms), std::nullopt);
}

} // namespace
} // namespace platform
