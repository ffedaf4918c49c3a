#include "platform/foundation/Spawn.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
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

// What the forked child needs, made before the fork: the child allocates nothing.
struct ForkPlan {
    // The programs to try in turn: one, or one per PATH entry.
    std::vector<std::string> programs;
    // The numbers the child's descriptors take, sorted, and the first number above them.
    std::vector<int> taken;
    int firstFree = STDERR_FILENO + 1;
};

int makePlan(ForkPlan& plan, const SpawnOptions& options, const char* program)
{
    if (options.arguments.empty()) return EINVAL;
    const ChildDescriptor* standard[] = {&options.standardInput, &options.standardOutput, &options.standardError};
    for (int number = 0; number < 3; ++number)
        if (standard[number]->kind != ChildDescriptor::Kind::Inherited) plan.taken.push_back(number);
    for (const auto& [ours, theirs] : options.keptDescriptors) {
        if (theirs <= STDERR_FILENO || ours < 0) return EINVAL;
        plan.taken.push_back(theirs);
    }
    std::sort(plan.taken.begin(), plan.taken.end());
    if (!plan.taken.empty()) plan.firstFree = std::max(plan.firstFree, plan.taken.back() + 1);
    const std::string name = program;
    if (!options.searchPath || name.find('/') != std::string::npos) {
        plan.programs.push_back(name);
        return 0;
    }
    if (name.empty()) return ENOENT;
    // Our PATH, as posix_spawnp reads it, and the C library's default without one.
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/bin:/usr/bin";
    for (std::size_t start = 0;;) {
        const std::size_t end = folders.find(':', start);
        const std::string folder = folders.substr(start, end == std::string::npos ? end : end - start);
        plan.programs.push_back((folder.empty() ? "." : folder) + "/" + name);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return 0;
}

// A failure in the forked child goes to `report` as an errno, which the parent reads; the
// exec's success closes it.
[[noreturn]] void failStart(int report, int error)
{
    while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

// The forked child, until the program runs: async-signal-safe calls only.
[[noreturn]] void becomeProgram(const SpawnOptions& options, const ForkPlan& plan, char* const* argv,
                                char* const* environment, int report, pid_t parent)
{
    auto fail = [&report](int error) { failStart(report, error); };
    // Every signal is blocked until the dispositions are the defaults.
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    for (int number = 1; number < NSIG; ++number) ::sigaction(number, &standard, nullptr);
    if (options.group == SpawnOptions::Group::OwnGroup && ::setpgid(0, 0) != 0) fail(errno);
    if (options.group == SpawnOptions::Group::OwnSession && ::setsid() < 0) fail(errno);

    // The report moves out of the way of the numbers the child's descriptors take.
    if (std::binary_search(plan.taken.begin(), plan.taken.end(), report)) {
        report = ::fcntl(report, F_DUPFD_CLOEXEC, plan.firstFree);
        if (report < 0) ::_exit(127);
    }
    auto place = [&](const ChildDescriptor& what, int number) {
        int from = what.descriptor;
        if (what.kind == ChildDescriptor::Kind::Inherited) return;
        if (what.kind == ChildDescriptor::Kind::DevNull) {
            from = ::open("/dev/null", number == 0 ? O_RDONLY : O_WRONLY);
            if (from < 0) fail(errno);
        }
        // One number: only the close-on-exec flag goes, as posix_spawn's dup2 does.
        if (from == number ? ::fcntl(number, F_SETFD, 0) != 0 : ::dup2(from, number) != number) fail(errno);
        if (what.kind == ChildDescriptor::Kind::DevNull && from != number) ::close(from);
    };
    place(options.standardInput, STDIN_FILENO);
    place(options.standardOutput, STDOUT_FILENO);
    place(options.standardError, STDERR_FILENO);
    for (const auto& [ours, theirs] : options.keptDescriptors) place(ChildDescriptor::from(ours), theirs);
    if (options.closeOtherDescriptors) {
        // Everything above 2 but the kept numbers and the report (close-on-exec itself).
        unsigned next = STDERR_FILENO + 1;
        auto keep = [&next](int number) {
            if (static_cast<unsigned>(number) < next) return;
            if (static_cast<unsigned>(number) > next) ::close_range(next, static_cast<unsigned>(number) - 1, 0);
            next = static_cast<unsigned>(number) + 1;
        };
        bool reportKept = false;
        for (int number : plan.taken) {
            if (!reportKept && report < number) {
                keep(report);
                reportKept = true;
            }
            keep(number);
        }
        if (!reportKept) keep(report);
        ::close_range(next, ~0U, 0);
    }
    if (options.workingDirectory && ::chdir(options.workingDirectory->c_str()) != 0) fail(errno);
    if (options.credentials) {
        // The system calls themselves: the C library's wrappers would also signal the threads
        // that exist only in the parent.
        const auto& groups = options.credentials->supplementaryGroups;
        if (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0 ||
            ::syscall(SYS_setresgid, options.credentials->group, options.credentials->group,
                      options.credentials->group) != 0 ||
            ::syscall(SYS_setresuid, options.credentials->user, options.credentials->user,
                      options.credentials->user) != 0)
            fail(errno);
    }
    if (options.parentDeathSignal) {
        if (::prctl(PR_SET_PDEATHSIG, *options.parentDeathSignal) != 0) fail(errno);
        // The starter ended before the signal was armed.
        if (::getppid() != parent) ::_exit(127);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // As execvp goes through PATH: on past a missing or refused one, stop at another error.
    int error = ENOENT;
    bool refused = false;
    for (const auto& program : plan.programs) {
        ::execve(program.c_str(), argv, environment);
        error = errno;
        if (error == EACCES) refused = true;
        else if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENODEV && error != ETIMEDOUT)
            fail(error);
    }
    failStart(report, refused ? EACCES : error);
}

int forkProgram(const SpawnOptions& options, const char* program, char* const* argv, char* const* environment,
                pid_t& pid)
{
    ForkPlan forkPlan;
    if (int rc = makePlan(forkPlan, options, program); rc != 0) return rc;
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return errno;
    sigset_t all, before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    const pid_t parent = ::getpid();
    // No fork handlers: they may allocate.
    pid = ::_Fork();
    if (pid == 0) {
        ::close(report[0]);
        becomeProgram(options, forkPlan, argv, environment, report[1], parent);
    }
    const int forkError = errno;
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        return forkError;
    }
    int childError = 0;
    ssize_t n;
    while ((n = ::read(report[0], &childError, sizeof childError)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (n != sizeof childError) return 0;
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return childError;
}

} // namespace

std::optional<pid_t> spawnProcess(const SpawnOptions& options, int* error)
{
    int rc = options.arguments.empty() ? EINVAL : 0;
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
        if (options.credentials || options.parentDeathSignal) {
            rc = forkProgram(options, program, argv.data(), environment, pid);
        } else {
            Setup setup;
            rc = prepare(setup, options);
            if (rc == 0)
                rc = options.searchPath
                         ? ::posix_spawnp(&pid, program, &setup.actions, &setup.attributes, argv.data(), environment)
                         : ::posix_spawn(&pid, program, &setup.actions, &setup.attributes, argv.data(), environment);
        }
    }
    if (error) *error = rc;
    if (rc != 0) return std::nullopt;
    return pid;
}

} // namespace platform
