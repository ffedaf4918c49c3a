/*
 * Works as root on behalf of the process that started it: installs or starts that application's
 * privileged helper, or copies its bundle to the applications folder. helperInstallerMain takes
 * the parent process as the caller, helperCaller turns it into a code object with its bundle and
 * ids, and the chosen verb works from that record. Installing and starting both need the helper to
 * meet the application's requirement and the application to meet one of the helper's, before
 * startInstalled runs. Verbs return nullopt for success and otherwise a reason, which is printed
 * on standard output.
 */
#include "platform/launch/HelperInstaller.hpp"

#include "platform/foundation/Paths.hpp"
#include "platform/foundation/Spawn.hpp"
#include "platform/launch/SocketActivation.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string_view>
#include <thread>

namespace platform {

namespace fs = std::filesystem;

namespace {

// 268435456 bytes. The limit matters because readBounded holds the whole file in memory.
constexpr std::uintmax_t maximumHelperSize = 256u * 1024 * 1024;

// The effective id of a "Uid:" or "Gid:" line of the process's status (its owner in /proc is
// root for a process that is not dumpable, as the application makes itself).
std::optional<unsigned long> effectiveIdOf(pid_t pid, std::string_view field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (!line.starts_with(field)) continue;
        // The ids follow in the order real, effective, saved, filesystem: "Uid: 1000 0 0 0" gives
        // 0.
        std::istringstream words(line.substr(field.size()));
        unsigned long real = 0, effective = 0;
        if (words >> real >> effective) return effective;
    }
    // Also the result when the process has ended and its status file cannot be opened.
    return std::nullopt;
}

// Null stands for a missing key as well as for a value of another type. The result points into
// `information` and must not outlive it.
const PropertyList::Dictionary* dictionaryIn(const PropertyList& information, const char* key)
{
    const auto* dictionary = information.asDictionary();
    if (!dictionary) return nullptr;
    auto found = dictionary->find(key);
    return found == dictionary->end() ? nullptr : found->second.asDictionary();
}

// The application's property list maps each helper's label to the requirement that helper must
// meet. A missing table, a missing label and a value that is not text all give nullopt, which the
// callers turn into a refusal.
std::optional<std::string> requirementFor(const HelperCaller& caller, const std::string& label)
{
    auto executables = caller.info.find("SMPrivilegedExecutables");
    if (executables == caller.info.end() || !executables->second.asDictionary()) return std::nullopt;
    auto entry = executables->second.asDictionary()->find(label);
    if (entry == executables->second.asDictionary()->end() || !entry->second.asString()) return std::nullopt;
    return *entry->second.asString();
}

// The helper at `program` satisfies `requirementText`, and one of its "SMAuthorizedClients"
// holds for the caller.
std::optional<std::string> checkHelper(const fs::path& program, const std::string& requirementText,
                                       const HelperCaller& caller)
{
    // Nullopt means that both directions hold; a text is the reason for refusing. The helper is
    // checked first, so its list of clients is read only after its signature has been found valid.
    SecRequirementRef requirement;
    if (SecRequirementCreateWithString(requirementText, kSecCSDefaultFlags, &requirement) != errSecSuccess)
        return std::string("the application's requirement for the helper is not valid");
    SecStaticCodeRef code;
    if (SecStaticCodeCreateWithPath(program, kSecCSDefaultFlags, &code) != errSecSuccess)
        return "no helper at " + program.string();
    std::string reason;
    if (SecStaticCodeCheckValidityWithErrors(code, kSecCSDefaultFlags, requirement, &reason) != errSecSuccess)
        return "the helper fails the application's requirement: " + reason;
    PropertyList information;
    if (SecCodeCopySigningInformation(code, kSecCSDefaultFlags, &information) != errSecSuccess)
        return std::string("the helper's signing information cannot be read");
    const auto* info = dictionaryIn(information, kSecCodeInfoPList);
    // Stays null when the helper has no property list or no array under the key, and then the
    // helper is refused at the end.
    const PropertyList::Array* clients = nullptr;
    if (info) {
        auto found = info->find("SMAuthorizedClients");
        if (found != info->end()) clients = found->second.asArray();
    }
    if (clients)
        for (const auto& client : *clients) {
            // An entry that is not text or does not parse is passed over and does not spoil the
            // others; one matching entry is enough.
            if (!client.asString()) continue;
            SecRequirementRef clientRequirement;
            if (SecRequirementCreateWithString(*client.asString(), kSecCSDefaultFlags, &clientRequirement) != errSecSuccess)
                continue;
            // This checks the running caller through the code object from helperCaller, while the
            // helper above is checked as a file.
            if (SecCodeCheckValidityWithErrors(caller.code, kSecCSDefaultFlags, clientRequirement) == errSecSuccess)
                return std::nullopt;
        }
    return std::string("the helper does not admit the calling application");
}

// The bytes of a regular file that is not a link (the bundle is the user's to arrange).
std::optional<std::string> readBounded(const fs::path& path)
{
    // O_NOFOLLOW refuses a link as the last part of the path. O_NONBLOCK keeps the open from
    // waiting for a writer when the name is a FIFO, which the type check below then refuses.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    // Type and size are asked of the open descriptor, so they belong to the very file that is
    // read, even if the name is given to another one meanwhile.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || static_cast<std::uintmax_t>(info.st_size) > maximumHelperSize) {
        ::close(fd);
        return std::nullopt;
    }
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // Counted again while reading, since the file can grow after fstat. Only a clean end of
        // file, n == 0, returns the bytes; a read error or too much data gives nullopt.
        if (n <= 0 || bytes.size() + static_cast<std::size_t>(n) > maximumHelperSize) {
            ::close(fd);
            if (n == 0) return bytes;
            return std::nullopt;
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

// Replaces whatever has the name with a fresh file of root's. It is true only if all bytes, the
// owner and the mode were set; otherwise the partial file is removed.
bool writeNew(const fs::path& path, const std::string& bytes, mode_t mode)
{
    std::error_code ignored;
    fs::remove(path, ignored);
    // O_EXCL fails if something has taken the name since the removal. The file begins as 0600 and
    // gets its real mode only when complete; fchmod also sets that mode regardless of the umask.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    const bool complete = written == bytes.size() && ::fchown(fd, 0, 0) == 0 && ::fchmod(fd, mode) == 0;
    ::close(fd);
    if (!complete) fs::remove(path, ignored);
    return complete;
}

// Quotes and backslashes get a backslash in front, so a path with a space stays one word in
// ExecStart: /opt/a "b" becomes "/opt/a \"b\"".
std::string quotedWord(const std::string& word)
{
    std::string text = "\"";
    for (char c : word) {
        if (c == '"' || c == '\\') text += '\\';
        text += c;
    }
    return text + "\"";
}

// Gives the exit code, or -1 if the program could not be spawned or was ended by a signal. Its
// output is dropped because standard output carries the installer's own answer.
int runQuietly(const std::vector<std::string>& arguments)
{
    const auto pid = spawnProcess({.arguments = arguments,
                                   .standardOutput = ChildDescriptor::devNull(),
                                   .standardError = ChildDescriptor::devNull()});
    if (!pid) return -1;
    int status = 0;
    while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A root helper of its own session, not a child of anyone who waits for it.
bool startDetached(const fs::path& executable)
{
    // With the null device on all three streams, the helper does not keep the caller's output pipe
    // open after the installer has ended.
    const auto pid = spawnProcess({.arguments = {executable.string()},
                                   .standardInput = ChildDescriptor::devNull(),
                                   .standardOutput = ChildDescriptor::devNull(),
                                   .standardError = ChildDescriptor::devNull(),
                                   .closeOtherDescriptors = true,
                                   .group = SpawnOptions::Group::OwnSession});
    if (!pid) return false;
    // Reaped when it ends; our own end hands it to init.
    std::thread([pid = *pid] {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

// There are two ways to start. For a machine installation under systemd only the sockets are
// enabled, and systemd runs the service at the first connection; otherwise the program is launched
// directly and its socket is awaited.
std::optional<std::string> startInstalled(const HelperInstallation& installation, const std::string& label)
{
    if (installation.machineInstallation && SocketActivation::systemdIsRunning()) {
        // Without the reload systemd would go on using the unit files it read earlier, not those
        // just written.
        runQuietly({"/bin/systemctl", "daemon-reload"});
        // Entries 0 and 2 are the two sockets. The service is left out, as the sockets bring it up
        // when needed.
        for (const auto& socketJob : {installation.jobNames[0], installation.jobNames[2]})
            if (runQuietly({"/bin/systemctl", "enable", "--now", socketJob}) != 0)
                return "systemctl could not start " + socketJob;
        return std::nullopt;
    }
    const fs::path socket = Paths::runDirectory() / (label + ".socket");
    // A socket file without a listener is what an ended helper leaves behind.
    if (socketIsListening(socket)) return std::nullopt;
    if (!startDetached(installation.executable)) return std::string("the helper could not be started");
    // Looks every 20 ms for up to 10 seconds, so success is reported only once clients can
    // connect. The steady clock keeps changes of the wall clock out of the limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!socketIsListening(socket)) {
        if (std::chrono::steady_clock::now() >= deadline) return std::string("the helper did not open its socket");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

} // namespace

// The order counts: take the process descriptor, confirm that `pid` is still the parent, read its
// ids, then look up its code. On failure the reason goes to `error`, if one is given.
std::optional<HelperCaller> helperCaller(pid_t pid, std::string* error)
{
    auto fail = [&](std::string reason) -> std::optional<HelperCaller> {
        if (error) *error = std::move(reason);
        return std::nullopt;
    };
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return fail("the calling process is gone");
    // The descriptor pins the process; the pid could have been reused before it was taken.
    if (::getppid() != pid) {
        ::close(pidfd);
        return fail("the calling process is gone");
    }
    auto euid = effectiveIdOf(pid, "Uid:");
    auto egid = effectiveIdOf(pid, "Gid:");
    if (!euid || !egid) {
        ::close(pidfd);
        return fail("the calling process cannot be read");
    }
    // The token holds the number of the descriptor, which is therefore closed only after the
    // lookup that uses the token.
    const AuditToken token{pid, static_cast<uid_t>(*euid), static_cast<gid_t>(*egid), pidfd};
    HelperCaller caller;
    const OSStatus guest =
        SecCodeCopyGuestWithAttributes(nullptr, {{kSecGuestAttributeAudit, PropertyList(token.data())}},
                                       kSecCSDefaultFlags, &caller.code);
    ::close(pidfd);
    if (guest != errSecSuccess) return fail("the calling process cannot be identified");
    PropertyList information;
    if (SecCodeCopySigningInformation(caller.code, kSecCSDefaultFlags, &information) != errSecSuccess)
        return fail("the calling application is not validly signed");
    // Without a property list `info` stays empty; the caller is still returned, but installing and
    // starting then find no requirement.
    if (const auto* info = dictionaryIn(information, kSecCodeInfoPList)) caller.info = *info;
    const auto* dictionary = information.asDictionary();
    // The empty iterator only fills the other branch. The condition below tests `dictionary`
    // first, so it is never compared or read.
    auto executable = dictionary ? dictionary->find(kSecCodeInfoMainExecutable) : PropertyList::Dictionary::const_iterator{};
    if (!dictionary || executable == dictionary->end() || !executable->second.asString())
        return fail("the calling application's executable is unknown");
    const fs::path program(*executable->second.asString());
    // For /Applications/Example.app/Contents/MacOS/Example this is the MacOS folder, its parent
    // must be Contents, and the bundle is /Applications/Example.app.
    const fs::path macOS = program.parent_path();
    if (macOS.filename() != "MacOS" || macOS.parent_path().filename() != "Contents")
        return fail("the calling application does not run from a bundle");
    caller.bundle = macOS.parent_path().parent_path();
    // The effective ids go along because moveApplication copies only what this user could read.
    caller.uid = token.euid;
    caller.gid = token.egid;
    return caller;
}

std::string helperServiceUnit(const std::string& label, const fs::path& executable)
{
    // Sockets= hands both listening sockets to the one service, which can tell them apart by the
    // FileDescriptorName set in their units. KillMode=process means that stopping the service ends
    // its main process and leaves its children running.
    return "[Unit]\n"
           "Description=Tamberlyn privileged helper\n"
           "Requires=" + label + ".socket " + label + ".authorization.socket\n"
           "After=" + label + ".socket " + label + ".authorization.socket\n\n"
           "[Service]\n"
           "Type=simple\n"
           "Sockets=" + label + ".socket " + label + ".authorization.socket\n"
           "ExecStart=" + quotedWord(executable.string()) + "\n"
           "User=root\nGroup=root\nKillMode=process\nTimeoutStopSec=20\nRestart=no\n";
}

std::string helperSocketUnit(const std::string& label, const fs::path& socket)
{
    // No Service= is needed: a socket unit activates the service of the same name, here the label
    // with ".service". Accept=no passes on the listening socket itself, so one helper process
    // serves all connections.
    return "[Unit]\n"
           "Description=Tamberlyn helper command channel\n\n"
           "[Socket]\n"
           "ListenStream=" + socket.string() + "\n"
           "FileDescriptorName=" + label + "\n"
           "SocketUser=root\nSocketGroup=root\nSocketMode=0666\nDirectoryMode=0755\nRemoveOnStop=yes\nAccept=no\n\n"
           "[Install]\nWantedBy=sockets.target\n";
}

std::string helperAuthorizationSocketUnit(const std::string& label, const fs::path& socket)
{
    // Service= is required here, since by its own name this unit would look for a service ending
    // in ".authorization.service".
    return "[Unit]\n"
           "Description=Tamberlyn helper administrator authorizations\n\n"
           "[Socket]\n"
           "ListenStream=" + socket.string() + "\n"
           "FileDescriptorName=" + label + ".authorization\n"
           "Service=" + label + ".service\n"
           "SocketUser=root\nSocketGroup=root\nSocketMode=0666\nDirectoryMode=0755\nRemoveOnStop=yes\nAccept=no\n\n"
           "[Install]\nWantedBy=sockets.target\n";
}

std::optional<std::string> installHelper(const HelperCaller& caller, const std::string& label)
{
    // The label becomes part of file and unit names. A slash could lead out of the folders, and
    // the leading dot rules out "." and "..".
    if (label.empty() || label.find('/') != std::string::npos || label.starts_with('.'))
        return std::string("the label is not a plain name");
    auto requirement = requirementFor(caller, label);
    if (!requirement) return "the application names no requirement for " + label;
    const fs::path source = caller.bundle / "Contents/Library/LaunchServices" / label;
    auto program = readBounded(source);
    // The signature is a file of its own beside the program. Both are read completely before
    // anything is written, so a bundle lacking one of them changes nothing on disk.
    auto signature = readBounded(CodeSignature::pathFor(source));
    if (!program || !signature) return "the application carries no signed helper " + label;

    const auto installation = HelperInstallation::forIdentifier(label);
    const fs::path folder = installation.executable.parent_path();
    std::error_code error;
    // The error is not read here; if the folder is missing, writeNew fails below and gives the
    // reason.
    fs::create_directories(folder, error);
    // The copy is checked where nobody else can change it, then moved into place.
    // Named for this process: two installers at once must not take each other's copy.
    const fs::path staged = folder / ("." + label + ".installing." + std::to_string(::getpid()));
    // It has an error code of its own, so the message of a failed rename is still in `error` after
    // the removal.
    auto removeStaged = [&] {
        std::error_code ignored;
        fs::remove(staged, ignored);
        fs::remove(CodeSignature::pathFor(staged), ignored);
    };
    // Owner-only until it is known to be the helper.
    if (!writeNew(staged, *program, 0700) || !writeNew(CodeSignature::pathFor(staged), *signature, 0644)) {
        removeStaged();
        return "the helper could not be copied to " + folder.string();
    }
    // The staged copy is judged, not the bundle's file, so the bytes checked are the bytes
    // installed.
    if (auto refused = checkHelper(staged, *requirement, caller)) {
        removeStaged();
        return refused;
    }
    // Other users can read and run the program only from here on, after the check.
    if (::chmod(staged.c_str(), 0755) != 0) {
        removeStaged();
        return std::string("the helper could not be made executable");
    }
    // The signature goes first, and the program follows only if that worked, so a new program does
    // not appear under its final name without its signature.
    fs::rename(CodeSignature::pathFor(staged), CodeSignature::pathFor(installation.executable), error);
    if (!error) fs::rename(staged, installation.executable, error);
    if (error) {
        removeStaged();
        return "the helper could not be installed: " + error.message();
    }

    fs::create_directories(installation.socketUnit().parent_path(), error);
    // The order must match jobFiles: command socket, service, authorization socket. The loop pairs
    // them by index.
    const std::string units[] = {helperSocketUnit(label, Paths::runDirectory() / (label + ".socket")),
                                 helperServiceUnit(label, installation.executable),
                                 helperAuthorizationSocketUnit(label, Paths::runDirectory() / (label + ".authorization.socket"))};
    for (std::size_t i = 0; i < std::size(units); ++i)
        if (!writeNew(installation.jobFiles[i], units[i], 0644))
            return "the unit " + installation.jobFiles[i].string() + " could not be written";
    return startInstalled(installation, label);
}

// Starts a helper that is already installed, and copies nothing. The label must be one the caller
// names, and the job's first program argument must be exactly the installed executable.
std::optional<std::string> startHelper(const HelperCaller& caller, const std::string& label)
{
    auto requirement = requirementFor(caller, label);
    if (!requirement) return "the application names no requirement for " + label;
    const auto installation = HelperInstallation::forIdentifier(label);
    auto job = SMJobCopyDictionary(label);
    // Points into `job`, which must therefore live until the comparison below is done.
    const PropertyList::Array* arguments = nullptr;
    if (job) {
        auto found = job->find("ProgramArguments");
        if (found != job->end()) arguments = found->second.asArray();
    }
    // Only the program this installer installs is ever started.
    if (!arguments || arguments->empty() || !arguments->front().asString() ||
        fs::path(*arguments->front().asString()) != installation.executable)
        return "no helper is installed for " + label;
    // Checked again at each start, because the caller need not be the application that installed
    // the helper, and either may have changed since.
    if (auto refused = checkHelper(installation.executable, *requirement, caller)) return refused;
    return startInstalled(installation, label);
}

namespace {

// Copying a bundle with descriptors only: every item is opened below the descriptor of its
// folder without following links, so that a folder swapped for a link while the copy runs
// cannot take root elsewhere.
class BundleCopier {
public:
    BundleCopier(uid_t uid, gid_t gid) : uid_(uid), gid_(gid) {}

    // Calls copyItem for each entry, which calls back here for subfolders. The first failure ends
    // the whole copy and travels up as the reason. Both descriptors stay the property of the one
    // who passed them.
    std::optional<std::string> copyFolder(int from, int to, int depth)
    {
        // The bundle's top folder has depth 0, so 64 is still copied and 65 refused. The limit
        // bounds the recursion and the descriptors that each open level holds.
        if (depth > 64) return std::string("the bundle is nested too deeply");
        // fdopendir takes over its descriptor and closedir closes it. The duplicate leaves `from`
        // usable for copyItem and for the caller to close.
        const int listed = ::dup(from);
        DIR* folder = listed < 0 ? nullptr : ::fdopendir(listed);
        if (!folder) {
            if (listed >= 0) ::close(listed);
            return std::string("a folder of the bundle cannot be read");
        }
        std::optional<std::string> failed;
        while (!failed) {
            // readdir returns null both at the end and on failure; only errno tells them apart, so
            // it must be cleared before each call.
            errno = 0;
            const dirent* entry = ::readdir(folder);
            if (!entry) {
                if (errno != 0) failed = "a folder of the bundle cannot be read";
                break;
            }
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            failed = copyItem(from, to, name, depth);
        }
        ::closedir(folder);
        return failed;
    }

    // What the caller itself could read (and, for folders, enter).
    bool mayRead(const struct stat& st, bool folder) const
    {
        if (uid_ == 0) return true;
        // Exactly one class decides, as in the kernel: owner, else group, else others. Mode 0640
        // lets its owner read (0640 >> 6 is 6, and 6 & 4 is set) but not a stranger (0640 & 4 is
        // 0). Only the one group id is compared, not supplementary groups.
        const mode_t bits = st.st_uid == uid_ ? (st.st_mode >> 6) : st.st_gid == gid_ ? (st.st_mode >> 3) : st.st_mode;
        return (bits & 04) && (!folder || (bits & 01));
    }

private:

    std::optional<std::string> copyItem(int from, int to, const std::string& name, int depth)
    {
        struct stat st {};
        if (::fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return "\"" + name + "\" cannot be read";
        // A link is made anew with the same text and never followed, so its target is neither read
        // nor copied.
        if (S_ISLNK(st.st_mode)) {
            std::string target(PATH_MAX, '\0');
            const ssize_t n = ::readlinkat(from, name.c_str(), target.data(), target.size());
            // readlinkat cuts long targets without an error, so a full buffer is treated as a
            // failure. It adds no zero byte either, hence the resize to n.
            if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return "\"" + name + "\" cannot be read";
            target.resize(static_cast<std::size_t>(n));
            if (::symlinkat(target.c_str(), to, name.c_str()) != 0) return "\"" + name + "\" cannot be written";
            return std::nullopt;
        }
        if (S_ISDIR(st.st_mode)) {
            const int source = ::openat(from, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            struct stat opened {};
            // The folder is examined again through its descriptor, because the name may have
            // changed hands since fstatat. Root could open it anyway, so the caller's own rights
            // are tested explicitly.
            if (source < 0 || ::fstat(source, &opened) != 0 || !mayRead(opened, true)) {
                if (source >= 0) ::close(source);
                return "\"" + name + "\" cannot be read";
            }
            int target = -1;
            // The new folder is root's alone while it is being filled; its final mode comes after
            // its contents.
            if (::mkdirat(to, name.c_str(), 0700) == 0)
                target = ::openat(to, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (target < 0) {
                ::close(source);
                return "\"" + name + "\" cannot be written";
            }
            auto failed = copyFolder(source, target, depth + 1);
            // The mask drops write access for group and others and the set-id and sticky bits:
            // 0775 and 04777 both become 0755.
            if (!failed && ::fchmod(target, opened.st_mode & 0755) != 0) failed = "\"" + name + "\" cannot be written";
            ::close(source);
            ::close(target);
            return failed;
        }
        // One FIFO, socket or device makes the whole copy fail; it is not left out silently.
        if (!S_ISREG(st.st_mode)) return "\"" + name + "\" is neither a file, a folder nor a link";
        const int source = ::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat opened {};
        if (source < 0 || ::fstat(source, &opened) != 0 || !S_ISREG(opened.st_mode) || !mayRead(opened, false)) {
            if (source >= 0) ::close(source);
            return "\"" + name + "\" cannot be read";
        }
        const int target = ::openat(to, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        std::optional<std::string> failed;
        if (target < 0) failed = "\"" + name + "\" cannot be written";
        char buffer[65536];
        while (!failed) {
            const ssize_t n = ::read(source, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) failed = "\"" + name + "\" cannot be read";
            if (n <= 0) break;
            // write() may take less than offered: with 65536 bytes read and 4096 written, the next
            // turn goes on at 4096.
            for (ssize_t done = 0; done < n && !failed;) {
                const ssize_t written = ::write(target, buffer + done, static_cast<std::size_t>(n - done));
                if (written < 0 && errno == EINTR) continue;
                if (written <= 0) failed = "\"" + name + "\" cannot be written";
                else done += written;
            }
        }
        if (!failed && ::fchmod(target, opened.st_mode & 0755) != 0) failed = "\"" + name + "\" cannot be written";
        ::close(source);
        // Some file systems report a failed write only at close, so its result counts, unless an
        // earlier failure is already noted.
        if (target >= 0 && ::close(target) != 0 && !failed) failed = "\"" + name + "\" cannot be written";
        return failed;
    }

    uid_t uid_;
    gid_t gid_;
};

} // namespace

std::optional<std::string> moveApplication(const HelperCaller& caller, fs::path* installed)
{
    const fs::path folder = Paths::applicationsDirectory();
    const fs::path source = caller.bundle;
    if (source.extension() != ".app") return std::string("the calling application does not run from a bundle");
    const fs::path target = folder / source.filename();
    std::error_code ec;
    // When nothing is there yet this is false, and the move goes on.
    if (fs::equivalent(source, target, ec)) return "the application is already in " + folder.string();
    if (!fs::exists(folder, ec)) {
        fs::create_directories(folder, ec);
        // Set explicitly, since the umask affects the mode create_directories gives.
        if (!ec) fs::permissions(folder, fs::perms(0755), ec);
        if (ec) return "the applications folder cannot be made: " + ec.message();
    }
    // Nobody but root may change what goes there.
    struct stat st {};
    // lstat shows a link as a link, so a linked folder is refused, as is one that group or others
    // may write to (022).
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022))
        return "the applications folder " + folder.string() + " is not root's alone";

    // The staging folder is made inside the applications folder so that putting the bundle in
    // place is a rename on one file system, not a second copy. mkdtemp writes the chosen name into
    // `pattern` itself.
    std::string pattern = (folder / ".incoming.XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return "the applications folder cannot be written";
    const fs::path staging = pattern;
    auto cleanUp = [&] { fs::remove_all(staging, ec); };

    const int from = ::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat top {};
    // copyFolder tests only what lies below, so the bundle's top folder needs its own test of the
    // caller's rights.
    if (from < 0 || ::fstat(from, &top) != 0 || !BundleCopier(caller.uid, caller.gid).mayRead(top, true)) {
        if (from >= 0) ::close(from);
        cleanUp();
        return "the calling application's bundle cannot be read";
    }
    const fs::path copy = staging / source.filename();
    int to = -1;
    if (::mkdir(copy.c_str(), 0700) == 0) to = ::open(copy.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    std::optional<std::string> failed;
    if (to < 0)
        failed = "the applications folder cannot be written";
    else
        failed = BundleCopier(caller.uid, caller.gid).copyFolder(from, to, 0);
    // The top folder gets a fixed 0755, whatever mode the source had.
    if (!failed && ::fchmod(to, 0755) != 0) failed = "the applications folder cannot be written";
    ::close(from);
    if (to >= 0) ::close(to);
    if (failed) {
        cleanUp();
        return "the bundle could not be copied: " + *failed;
    }
    // The bundle there before goes aside first, so that the name always holds a whole bundle.
    if (fs::exists(fs::symlink_status(target, ec))) {
        fs::rename(target, staging / "previous", ec);
        if (ec) {
            cleanUp();
            return "the bundle in the applications folder cannot be replaced: " + ec.message();
        }
    }
    fs::rename(copy, target, ec);
    if (ec) {
        // Kept now, because the next two calls write to `ec` again.
        const std::string reason = ec.message();
        fs::rename(staging / "previous", target, ec);
        cleanUp();
        return "the bundle cannot be put in place: " + reason;
    }
    // Also deletes the replaced bundle, which lies in the staging folder as "previous".
    cleanUp();
    if (installed) *installed = target;
    return std::nullopt;
}

int helperInstallerMain(const std::vector<std::string>& arguments,
                        const std::map<std::string, HelperInstallerVerb>& moreVerbs)
{
    const bool move = arguments.size() == 1 && arguments[0] == "move-application";
    // The end iterator means that no extra verb was asked for; it also covers an empty argument
    // list, where arguments[0] must not be read.
    const auto more = arguments.empty() ? moreVerbs.end() : moreVerbs.find(arguments[0]);
    // An extra verb passes with any number of arguments and receives the whole list, its own name
    // included. The built-in ones are accepted only in the shapes the usage line shows; anything
    // else ends with 2, before the caller is looked at.
    if (!move && more == moreVerbs.end() &&
        (arguments.size() != 2 || (arguments[0] != "install" && arguments[0] != "start"))) {
        std::cout << "usage: tamberlyn-helper-installer install|start <label> | move-application" << std::endl;
        return 2;
    }
    if (::geteuid() != 0) {
        std::cout << "the installer must run as root" << std::endl;
        return 1;
    }
    std::string reason;
    // The parent counts as the calling application, so the installer has to be its direct child; a
    // shell in between would be taken for the caller.
    auto caller = helperCaller(::getppid(), &reason);
    fs::path installed;
    // The first test guards the rest, which read *caller. Extra verbs come before the built-in
    // ones, and `start` is what remains when nothing else has matched.
    std::optional<std::string> refused =
        !caller  ? std::optional(reason)
        : more != moreVerbs.end() ? more->second(*caller, arguments)
        : move   ? moveApplication(*caller, &installed)
        : arguments[0] == "install" ? installHelper(*caller, arguments[1])
                                    : startHelper(*caller, arguments[1]);
    if (refused) {
        std::cout << *refused << std::endl;
        return 1;
    }
    // A successful move prints the new path as its answer; the other built-in verbs succeed
    // without output.
    if (move) std::cout << installed.string() << std::endl;
    return 0;
}

} // namespace platform
