#include "platform/foundation/Spawn.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace platform {

namespace {

// posix_spawn's two records, destroyed on every way out.
struct Setup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    Setup()
    {
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawnattr_init(&attributes);
    }
    ~Setup()
    {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attributes);
    }
    Setup(const Setup&) = delete;
    Setup& operator=(const Setup&) = delete;
};

int place(posix_spawn_file_actions_t* actions, const ChildDescriptor& what, int number)
{
    switch (what.kind) {
    case ChildDescriptor::Kind::Inherited:
        return 0;
    case ChildDescriptor::Kind::DevNull:
        return ::posix_spawn_file_actions_addopen(actions, number, "/dev/null", number == 0 ? O_RDONLY : O_WRONLY, 0);
    case ChildDescriptor::Kind::Descriptor:
        // dup2 clears close-on-exec on the copy, and on the descriptor itself when the two
        // numbers are one.
        return ::posix_spawn_file_actions_adddup2(actions, what.descriptor, number);
    }
    return EINVAL;
}

int prepare(Setup& setup, const SpawnOptions& options)
{
    if (options.arguments.empty()) return EINVAL;
    int rc = 0;
    const ChildDescriptor* standard[] = {&options.standardInput, &options.standardOutput, &options.standardError};
    for (int number = 0; number < 3 && rc == 0; ++number) rc = place(&setup.actions, *standard[number], number);
    std::set<int> kept;
    for (const auto& [ours, theirs] : options.keptDescriptors) {
        if (theirs <= STDERR_FILENO || ours < 0) return EINVAL;
        if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&setup.actions, ours, theirs);
        kept.insert(theirs);
    }
    if (rc == 0 && options.closeOtherDescriptors) {
        // Closing a number that is not open is no failure.
        int next = STDERR_FILENO + 1;
        for (int number : kept) {
            for (; next < number && rc == 0; ++next) rc = ::posix_spawn_file_actions_addclose(&setup.actions, next);
            next = number + 1;
        }
        if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, next);
    }
    if (rc == 0 && options.workingDirectory)
        rc = ::posix_spawn_file_actions_addchdir_np(&setup.actions, options.workingDirectory->c_str());
    if (rc != 0) return rc;

    sigset_t none, all;
    sigemptyset(&none);
    // Every bit: sigfillset leaves out the C library's own two signals, which posix_spawn would
    // then hand to the program as ignored.
    std::memset(&all, 0xff, sizeof all);
    ::posix_spawnattr_setsigmask(&setup.attributes, &none);
    ::posix_spawnattr_setsigdefault(&setup.attributes, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.group == SpawnOptions::Group::OwnGroup) {
        ::posix_spawnattr_setpgroup(&setup.attributes, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    } else if (options.group == SpawnOptions::Group::OwnSession) {
        flags |= POSIX_SPAWN_SETSID;
    }
    return ::posix_spawnattr_setflags(&setup.attributes, flags);
}

} // namespace

std::optional<pid_t> spawnProcess(const SpawnOptions& options, int* error)
{
    Setup setup;
    int rc = prepare(setup, options);
    pid_t pid = -1;
    if (rc == 0) {
        std::vector<char*> argv;
        for (const auto& argument : options.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        if (options.environment) {
            for (const auto& entry : *options.environment) envp.push_back(const_cast<char*>(entry.c_str()));
            envp.push_back(nullptr);
        }
        char* const* environment = options.environment ? envp.data() : environ;
        const char* program = options.program ? options.program->c_str() : argv[0];
        rc = options.searchPath
                 ? ::posix_spawnp(&pid, program, &setup.actions, &setup.attributes, argv.data(), environment)
                 : ::posix_spawn(&pid, program, &setup.actions, &setup.attributes, argv.data(), environment);
    }
    if (error) *error = rc;
    if (rc != 0) return std::nullopt;
    return pid;
}

} // namespace platform
