#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace platform {

// What a child finds at one of its standard descriptors.
struct ChildDescriptor {
    enum class Kind { Inherited, DevNull, Descriptor };
    Kind kind = Kind::Inherited;
    int descriptor = -1;

    static ChildDescriptor inherited() { return {}; }
    static ChildDescriptor devNull() { return {Kind::DevNull, -1}; }
    // A descriptor of ours, close-on-exec or not.
    static ChildDescriptor from(int descriptor) { return {Kind::Descriptor, descriptor}; }
};

struct SpawnOptions {
    // The argument vector; the first names the program unless `program` does.
    std::vector<std::string> arguments;
    std::optional<std::filesystem::path> program;
    // A first argument without a "/" is looked up in PATH.
    bool searchPath = false;
    // "NAME=value" entries; none: our own environment.
    std::optional<std::vector<std::string>> environment;
    ChildDescriptor standardInput, standardOutput, standardError;
    // Descriptors of ours the child gets besides 0 to 2: {ours, the child's number}. A number
    // that is also a source of another entry is not supported.
    std::vector<std::pair<int, int>> keptDescriptors;
    // Every descriptor other than 0 to 2 and the kept ones is closed in the child, whether
    // close-on-exec or not.
    bool closeOtherDescriptors = false;
    std::optional<std::filesystem::path> workingDirectory;
    // A process group of its own (so that a signal to the group ends what it starts too), or a
    // session of its own (no controlling terminal, outside our group).
    enum class Group { Ours, OwnGroup, OwnSession };
    Group group = Group::Ours;
    // The user, group and supplementary groups (replacing ours) the program runs as; a start
    // by root drops to them.
    struct Credentials {
        uid_t user = 0;
        gid_t group = 0;
        std::vector<gid_t> supplementaryGroups;
    };
    std::optional<Credentials> credentials;
    // The signal the program gets when the thread that started it ends, as it does when our
    // process ends (PR_SET_PDEATHSIG). It is set after the change of user, which clears it; a
    // program whose starter has already ended is not started.
    std::optional<int> parentDeathSignal;
};

// Starts a program with default signal dispositions and no signal blocked, whatever the
// calling thread blocks or ignores. With credentials or a parent-death signal, which
// posix_spawn cannot give, the child is forked and does only async-signal-safe calls until
// the program runs; an error before then is reported as posix_spawn reports it. The child's pid; none on failure, with the errno in
// `error`. The caller reaps the child.
std::optional<pid_t> spawnProcess(const SpawnOptions& options, int* error = nullptr);

} // namespace platform
