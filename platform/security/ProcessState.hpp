#pragma once

// What /proc tells about a running process that bears on trusting it: the environment
// variables that make our programs load code from elsewhere, whether any of its threads is
// traced, and whether processes of its own user can attach a debugger to it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace platform {

// True for a variable that makes the dynamic loader, glibc's character-set conversion, GTK,
// GIO, GdkPixbuf, GStreamer, the GL loaders, libproxy, OpenSSL or the token watcher load a
// library or a plug-in named by the environment. Whatever its value: an empty one can still
// mean the current folder. No such list is complete: what a process has loaded is checked
// from its maps (below).
bool isCodeLoadingVariable(std::string_view name);

// The name of the first such variable in a NUL-separated environment block (as
// /proc/<pid>/environ holds it); nothing when there is none.
std::optional<std::string> codeLoadingVariableIn(std::string_view environment);

// The TracerPid of a /proc/<pid>/status text: 0 when untraced; nothing when the field is
// missing or malformed.
std::optional<pid_t> tracerPidIn(std::string_view status);

// Whether a thread of the process is traced, reading every /proc/<pid>/task/*/status (a
// debugger may attach to one thread only). Nothing when that cannot be read.
std::optional<bool> anyThreadTraced(pid_t pid);

// Whether processes of the process's own user could attach to it. A process that is not
// dumpable shows its /proc files as root's; one in a user namespace of its own shows them as
// that namespace's owner, who can attach. Nothing when that cannot be read.
std::optional<bool> attachableByItsUser(pid_t pid);

// One executable mapping of a /proc/<pid>/maps text: the file behind it as the kernel shows it
// (its path, device and inode), or, for memory of no file, the kernel's name for it ("[vdso]")
// or an empty path.
struct ExecutableMapping {
    std::string path;
    unsigned deviceMajor = 0;
    unsigned deviceMinor = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const ExecutableMapping&, const ExecutableMapping&) = default;
};

// Every executable mapping of a maps text, in order; nothing when a line is not of the
// kernel's form (a check must not skip what it cannot read).
std::optional<std::vector<ExecutableMapping>> executableMappingsIn(std::string_view maps);

// The same, asked of the kernel one executable mapping at a time through `mapsFd` (an open
// /proc/<pid>/maps): without the text of every other mapping. Nothing when the kernel cannot
// be asked (before Linux 6.11) or stops answering; the text is then read instead.
std::optional<std::vector<ExecutableMapping>> executableMappingsQueried(int mapsFd);

// A file by its device (st_dev) and inode.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// Why some of the code is not known to be root's; nothing when every mapping is memory of no
// file (the kernel's [vdso], or what the program's own libraries generate: JIT compilers run
// in the application, and only code already inside can write there), the program's own
// executable (`program`, whose contents its signature covers), or a regular file that is still
// the one mapped, owned by root and writable by no one else, in folders up to / that are
// root's and writable by no one else. Anything else a path names (a deleted file, a memfd, a
// file out of our sight) is refused.
std::optional<std::string> untrustedCodeIn(const std::vector<ExecutableMapping>& mappings,
                                           std::optional<FileIdentity> program);

} // namespace platform
