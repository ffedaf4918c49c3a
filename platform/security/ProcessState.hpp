#pragma once

// What /proc tells about a running process that bears on trusting it: the environment
// variables that make our programs load code from elsewhere, whether any of its threads is
// traced, and whether processes of its own user can attach a debugger to it.

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace platform {

// True for a variable that makes the dynamic loader, glibc's character-set conversion, GTK,
// GIO, GdkPixbuf, GStreamer, the GL loaders or libproxy load a library or a plug-in named by
// the environment. Whatever its value: an empty one can still mean the current folder.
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

} // namespace platform
