#include "platform/security/SecCode.hpp"

#include "platform/security/ProcessState.hpp"
#include "platform/security/SigningKey.hpp"
#include "platform/security/SystemLog.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <ctime>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

void put32(Data& out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t get32(const Data& in, std::size_t at)
{
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(in[at + i]) << (8 * i);
    return v;
}

// The whole of `fd`, which it closes, or nothing when it cannot be read or holds more than
// `limit` bytes: a check must never see only the start of what it checks.
std::optional<std::string> readWhole(int fd, std::size_t limit)
{
    std::string text;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || text.size() + static_cast<std::size_t>(n) > limit) {
            ::close(fd);
            return std::nullopt;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

std::optional<std::string> readSmallFile(const std::filesystem::path& path, std::size_t limit = 1u << 20)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    return readWhole(fd, limit);
}

// The kernel takes at most 6 MiB of arguments and environment together.
constexpr std::size_t maximumEnvironmentSize = std::size_t{8} << 20;
// Far above what our programs map (a few hundred lines); a peer that maps more is refused.
constexpr std::size_t maximumMapsSize = std::size_t{16} << 20;

// The pid a pidfd refers to, from /proc/self/fdinfo; -1 once the process has been reaped.
std::optional<pid_t> pidOfPidfd(int pidfd)
{
    auto text = readSmallFile("/proc/self/fdinfo/" + std::to_string(pidfd));
    if (!text) return std::nullopt;
    auto at = text->find("\nPid:");
    if (at == std::string::npos) return std::nullopt;
    return static_cast<pid_t>(std::strtol(text->c_str() + at + 5, nullptr, 10));
}

bool stillRunning(const SecCode& code)
{
    if (code.isSelf()) return true;
    if (code.pidfd() < 0) return false;
    struct pollfd p {code.pidfd(), POLLIN, 0};
    // A pidfd turns readable when its process exits; until then the pid cannot be reused.
    return ::poll(&p, 1, 0) == 0;
}

std::filesystem::path procPath(const SecCode& code, const char* leaf)
{
    return code.isSelf() ? std::filesystem::path("/proc/self") / leaf
                         : std::filesystem::path("/proc") / std::to_string(code.pid()) / leaf;
}

// What a code object's signature says and whether it holds.
struct Evaluated {
    OSStatus status = errSecSuccess;
    std::string reason;
    std::optional<CodeSignature> signature;
    std::filesystem::path executable;
    bool valid = false;
    std::optional<std::uint32_t> dynamicStatus;
};

// A root process's executable is not readable for other users. Its command line names it;
// root could lie there, but root can replace any program anyway, and no one else can be euid 0.
std::optional<std::filesystem::path> rootProgramFromCommandLine(const SecCode& code)
{
    if (code.euid() != 0) return std::nullopt;
    auto cmdline = readSmallFile(procPath(code, "cmdline"));
    if (!cmdline || cmdline->empty()) return std::nullopt;
    std::filesystem::path program(cmdline->c_str());
    if (!program.is_absolute()) return std::nullopt;
    struct stat info {};
    if (::stat(program.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != 0 ||
        (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return std::nullopt;
    return program;
}

// The process's executable mappings, through its /proc folder opened while the pidfd showed
// it running: that folder stays the process's even if its pid is reused later. The kernel is
// asked for those mappings alone where it can be (the whole text of a GUI program's maps costs
// a millisecond on every command); otherwise the text is read. `failure` says why there are none.
std::optional<std::vector<ExecutableMapping>> executableMappingsOf(const SecCode& code, std::string& failure)
{
    failure = "its maps cannot be read";
    const int folder = ::open(procPath(code, "").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return std::nullopt;
    std::optional<std::vector<ExecutableMapping>> mappings;
    if (stillRunning(code)) {
        const int fd = ::openat(folder, "maps", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            mappings = executableMappingsQueried(fd);
            if (mappings) {
                ::close(fd);
            } else if (auto text = readWhole(fd, maximumMapsSize)) {
                mappings = executableMappingsIn(*text);
                if (!mappings) failure = "its maps are malformed";
            }
        }
    }
    ::close(folder);
    return mappings;
}

// Whether all the code the process runs is its signed executable or root's (ProcessState.hpp);
// the reason is logged when it is not, so that a refused peer can be told why.
bool loadsOnlyTrustedCode(const SecCode& code, std::optional<FileIdentity> program)
{
    std::string failure;
    auto mappings = executableMappingsOf(code, failure);
    auto untrusted = mappings ? untrustedCodeIn(*mappings, program) : std::optional<std::string>(failure);
    if (untrusted) systemLog("Process " + std::to_string(code.pid()) + " runs code that is not root's: " + *untrusted);
    return !untrusted;
}

std::uint32_t dynamicStatusOf(const SecCode& code, bool valid, std::optional<FileIdentity> program)
{
    std::uint32_t status = valid ? CS_VALID : 0;
    if (auto environment = readSmallFile(procPath(code, "environ"), maximumEnvironmentSize);
        environment && !codeLoadingVariableIn(*environment) && loadsOnlyTrustedCode(code, program))
        status |= CS_REQUIRE_LV;
    const pid_t pid = code.isSelf() ? ::getpid() : code.pid();
    bool guarded = anyThreadTraced(pid) == false;
    // Another user's process must also be out of reach of that user's debuggers, or one could
    // attach once the check is done. A process of our own user is no safer than we are.
    if (guarded && code.euid() != ::geteuid() && !code.isSelf()) guarded = attachableByItsUser(pid) == false;
    if (guarded) status |= CS_RUNTIME;
    return status;
}

ExecutableFileKey keyOf(const struct stat& info)
{
    return ExecutableFileKey{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                             static_cast<std::int64_t>(info.st_size), static_cast<std::int64_t>(info.st_ctim.tv_sec),
                             static_cast<std::int64_t>(info.st_ctim.tv_nsec)};
}

// Digests of executables by their file's identity, shared by every check in the process. An
// entry is trusted only for a file whose change time lay well before its digest was taken:
// change times are coarse, and a file written again within the same tick keeps its time.
class DigestCache {
public:
    static DigestCache& shared()
    {
        static DigestCache cache;
        return cache;
    }
    std::optional<Data> find(const ExecutableFileKey& key)
    {
        std::lock_guard lock(mutex_);
        for (const auto& [known, digest] : entries_)
            if (known == key) return digest;
        return std::nullopt;
    }
    void add(const ExecutableFileKey& key, const Data& digest, const struct timespec& takenAt)
    {
        if (key.changeSeconds + settledSeconds >= takenAt.tv_sec) return;
        std::lock_guard lock(mutex_);
        for (const auto& entry : entries_)
            if (entry.first == key) return;
        if (entries_.size() >= capacity) entries_.erase(entries_.begin());
        entries_.emplace_back(key, digest);
    }

private:
    static constexpr std::size_t capacity = 64;
    // Above the coarsest timestamp granularity of the file systems programs are kept on.
    static constexpr std::int64_t settledSeconds = 2;
    std::mutex mutex_;
    std::vector<std::pair<ExecutableFileKey, Data>> entries_;
};

std::optional<FileIdentity> identityOf(int fd)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

// The digest of the open executable `fd`: remembered by `code`, cached, or read once. Files
// past the size bound are refused unread.
std::optional<Data> digestOfExecutable(int fd, const SecStaticCode& code, std::string& reason)
{
    struct stat before {};
    if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode)) {
        reason = "the executable is no regular file";
        return std::nullopt;
    }
    if (before.st_size > kSecCodeMaximumExecutableSize) {
        reason = "the executable is larger than " + std::to_string(kSecCodeMaximumExecutableSize >> 20) + " MiB";
        return std::nullopt;
    }
    const auto key = keyOf(before);
    if (auto digest = code.rememberedDigest(key)) return digest;
    if (auto digest = DigestCache::shared().find(key)) {
        code.rememberDigest(key, *digest);
        return digest;
    }
    struct timespec takenAt {};
    ::clock_gettime(CLOCK_REALTIME, &takenAt);
    auto digest = sha256OfDescriptor(fd);
    struct stat after {};
    // A file written while it was read has no one digest.
    if (!digest || ::fstat(fd, &after) != 0 || keyOf(after) != key) {
        reason = "the executable cannot be read whole";
        return std::nullopt;
    }
    code.rememberDigest(key, *digest);
    DigestCache::shared().add(key, *digest, takenAt);
    return digest;
}

Evaluated evaluate(const SecStaticCode& code, bool dynamic)
{
    Evaluated result;
    auto live = dynamic_cast<const SecCode*>(&code);
    std::optional<Data> digest;
    // The executable the digest was taken of: its mappings are covered by the signature.
    std::optional<FileIdentity> executableFile;
    std::string unreadable;
    if (live) {
        if (!stillRunning(*live)) {
            result.status = errSecCSGuestInvalid;
            result.reason = "the process has ended";
            return result;
        }
        auto exeLink = procPath(*live, "exe");
        int fd = ::open(exeLink.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            std::error_code error;
            result.executable = std::filesystem::read_symlink(exeLink, error);
            digest = digestOfExecutable(fd, code, unreadable);
            executableFile = identityOf(fd);
            ::close(fd);
            if (error || result.executable.string().ends_with(" (deleted)")) digest.reset();
        } else if (auto program = rootProgramFromCommandLine(*live)) {
            result.executable = *program;
            int programFd = ::open(program->c_str(), O_RDONLY | O_CLOEXEC);
            if (programFd >= 0) {
                digest = digestOfExecutable(programFd, code, unreadable);
                executableFile = identityOf(programFd);
                ::close(programFd);
            }
        }
        if (!digest) {
            result.status = errSecCSNoSuchCode;
            result.reason = "the process's executable cannot be read" + (unreadable.empty() ? "" : ": " + unreadable);
            return result;
        }
    } else {
        result.executable = code.path();
        struct stat info {};
        if (::stat(code.path().c_str(), &info) != 0) {
            result.status = errSecCSNoSuchCode;
            result.reason = "no file at " + code.path().string();
            return result;
        }
        if (!S_ISREG(info.st_mode)) {
            result.status = errSecCSUnimplemented;
            result.reason = code.path().string() + " is not a program file";
            return result;
        }
        int fd = ::open(code.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            digest = digestOfExecutable(fd, code, unreadable);
            ::close(fd);
        }
        if (!digest) {
            result.status = errSecCSNoSuchCode;
            result.reason = code.path().string() + " cannot be read" + (unreadable.empty() ? "" : ": " + unreadable);
            return result;
        }
    }

    try {
        if (code.detachedSignature())
            result.signature = CodeSignature::fromData(*code.detachedSignature());
        else
            result.signature = CodeSignature::readFile(CodeSignature::pathFor(result.executable));
    } catch (const CodeSignatureError& error) {
        result.status = errSecCSUnsigned;
        result.reason = error.description();
        return result;
    }
    result.valid = result.signature->verify(AnchorKeys::installed(), *digest);
    if (live && dynamic) result.dynamicStatus = dynamicStatusOf(*live, result.valid, executableFile);
    // Everything read from /proc above belongs to the peer only if it is still the same process.
    if (live && !stillRunning(*live)) {
        result.status = errSecCSGuestInvalid;
        result.reason = "the process has ended";
        return result;
    }
    if (!result.valid) {
        result.status = errSecCSSignatureFailed;
        result.reason = "the signature does not verify against an installed anchor or does not cover " +
                        result.executable.string();
    }
    return result;
}

OSStatus checkValidity(const SecStaticCode& code, const SecRequirementRef& requirement, std::string* errors)
{
    auto result = evaluate(code, false);
    if (result.status == errSecSuccess && requirement && !requirement->isSatisfiedBy(*result.signature, true)) {
        result.status = errSecCSReqFailed;
        result.reason = "the code does not satisfy the requirement " + requirement->text();
    }
    if (errors) *errors = result.reason;
    return result.status;
}

OSStatus copySigningInformation(const SecStaticCode& code, SecCSFlags flags, PropertyList* information)
{
    if (!information) return errSecCSInvalidObjectRef;
    auto result = evaluate(code, (flags & kSecCSDynamicInformation) != 0);
    if (result.status != errSecSuccess) return result.status;
    PropertyList::Dictionary info{
        {kSecCodeInfoIdentifier, result.signature->identifier},
        {kSecCodeInfoTeamIdentifier, result.signature->team},
        {kSecCodeInfoPList, result.signature->info},
        {kSecCodeInfoEntitlementsDict, result.signature->entitlements},
        {kSecCodeInfoMainExecutable, result.executable.string()},
    };
    if (result.dynamicStatus) info.emplace(kSecCodeInfoStatus, static_cast<std::int64_t>(*result.dynamicStatus));
    *information = std::move(info);
    return errSecSuccess;
}

} // namespace

Data AuditToken::data() const
{
    Data out;
    put32(out, static_cast<std::uint32_t>(pid));
    put32(out, static_cast<std::uint32_t>(euid));
    put32(out, static_cast<std::uint32_t>(egid));
    put32(out, static_cast<std::uint32_t>(pidfd));
    out.resize(32, 0);
    return out;
}

std::optional<AuditToken> AuditToken::fromData(const Data& bytes)
{
    if (bytes.size() != 32) return std::nullopt;
    AuditToken token;
    token.pid = static_cast<pid_t>(get32(bytes, 0));
    token.euid = static_cast<uid_t>(get32(bytes, 4));
    token.egid = static_cast<gid_t>(get32(bytes, 8));
    token.pidfd = static_cast<int>(get32(bytes, 12));
    return token;
}

std::optional<Data> SecStaticCode::rememberedDigest(const ExecutableFileKey& key) const
{
    std::lock_guard lock(digestMutex_);
    if (digest_ && digest_->first == key) return digest_->second;
    return std::nullopt;
}

void SecStaticCode::rememberDigest(const ExecutableFileKey& key, Data digest) const
{
    std::lock_guard lock(digestMutex_);
    digest_.emplace(key, std::move(digest));
}

SecCode::SecCode(pid_t pid, int pidfd, uid_t euid, bool isSelf)
    : SecStaticCode(isSelf ? std::filesystem::path("/proc/self/exe") : std::filesystem::path()),
      pid_(pid), pidfd_(pidfd), euid_(euid), self_(isSelf)
{
}

SecCode::~SecCode()
{
    if (pidfd_ >= 0) ::close(pidfd_);
}

OSStatus SecCodeCopySelf(SecCSFlags flags, SecCodeRef* self)
{
    if (!self) return errSecCSInvalidObjectRef;
    if (flags != kSecCSDefaultFlags) return errSecCSInvalidFlags;
    *self = std::make_shared<SecCode>(::getpid(), -1, ::geteuid(), true);
    return errSecSuccess;
}

OSStatus SecCodeCopyGuestWithAttributes(const SecCodeRef& host, const PropertyList::Dictionary& attributes,
                                        SecCSFlags, SecCodeRef* guest)
{
    if (!guest) return errSecCSInvalidObjectRef;
    if (host) return errSecCSUnimplemented;
    auto audit = attributes.find(kSecGuestAttributeAudit);
    if (audit == attributes.end()) return errSecCSUnsupportedGuestAttributes;
    const Data* bytes = audit->second.asData();
    auto token = bytes ? AuditToken::fromData(*bytes) : std::nullopt;
    if (!token || token->pidfd < 0 || token->pid <= 0) return errSecCSInvalidObjectRef;
    int pidfd = ::fcntl(token->pidfd, F_DUPFD_CLOEXEC, 0);
    if (pidfd < 0) return errSecCSInvalidObjectRef;
    // The descriptor must pin the very process the token names.
    auto pinned = pidOfPidfd(pidfd);
    if (!pinned || *pinned != token->pid) {
        ::close(pidfd);
        return errSecCSNoSuchCode;
    }
    *guest = std::make_shared<SecCode>(token->pid, pidfd, token->euid, false);
    return errSecSuccess;
}

OSStatus SecCodeCopyStaticCode(const SecCodeRef& code, SecCSFlags, SecStaticCodeRef* staticCode)
{
    if (!code || !staticCode) return errSecCSInvalidObjectRef;
    auto result = evaluate(*code, false);
    if (result.executable.empty()) return result.status == errSecSuccess ? errSecCSNoSuchCode : result.status;
    *staticCode = std::make_shared<SecStaticCode>(result.executable);
    return errSecSuccess;
}

OSStatus SecStaticCodeCreateWithPath(const std::filesystem::path& path, SecCSFlags, SecStaticCodeRef* staticCode)
{
    if (!staticCode) return errSecCSInvalidObjectRef;
    std::error_code error;
    if (!std::filesystem::exists(path, error)) return errSecCSNoSuchCode;
    *staticCode = std::make_shared<SecStaticCode>(path);
    return errSecSuccess;
}

OSStatus SecCodeSetDetachedSignature(const SecStaticCodeRef& code, const Data& signature, SecCSFlags)
{
    if (!code) return errSecCSInvalidObjectRef;
    code->setDetachedSignature(signature);
    return errSecSuccess;
}

OSStatus SecRequirementCreateWithString(std::string_view text, SecCSFlags, SecRequirementRef* requirement)
{
    if (!requirement) return errSecCSInvalidObjectRef;
    auto parsed = SecRequirement::parse(text);
    if (!parsed) return errSecCSReqInvalid;
    *requirement = std::move(parsed);
    return errSecSuccess;
}

OSStatus SecCodeCheckValidityWithErrors(const SecCodeRef& code, SecCSFlags, const SecRequirementRef& requirement,
                                        std::string* errors)
{
    if (!code) return errSecCSInvalidObjectRef;
    return checkValidity(*code, requirement, errors);
}

OSStatus SecStaticCodeCheckValidityWithErrors(const SecStaticCodeRef& code, SecCSFlags,
                                              const SecRequirementRef& requirement, std::string* errors)
{
    if (!code) return errSecCSInvalidObjectRef;
    return checkValidity(*code, requirement, errors);
}

OSStatus SecCodeCopySigningInformation(const SecStaticCodeRef& code, SecCSFlags flags, PropertyList* information)
{
    if (!code) return errSecCSInvalidObjectRef;
    return copySigningInformation(*code, flags, information);
}

} // namespace platform

extern "C" __attribute__((visibility("default"), used)) platform::OSStatus
SecCodeCopySigningInformationDynamic(platform::SecStaticCode* code, platform::SecCSFlags flags,
                                     platform::PropertyList* information)
{
    if (!code) return platform::errSecCSInvalidObjectRef;
    return platform::copySigningInformation(*code, flags, information);
}
