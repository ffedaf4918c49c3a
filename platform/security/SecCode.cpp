#include "platform/security/SecCode.hpp"

#include "platform/security/SigningKey.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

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

std::optional<std::string> readSmallFile(const std::filesystem::path& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() < (1u << 20)) text.append(buffer, n);
    ::close(fd);
    if (n < 0) return std::nullopt;
    return text;
}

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

std::uint32_t dynamicStatusOf(const SecCode& code, bool valid)
{
    std::uint32_t status = valid ? CS_VALID : 0;
    if (auto environ = readSmallFile(procPath(code, "environ"))) {
        bool injected = false;
        std::size_t start = 0;
        while (start < environ->size()) {
            auto end = environ->find('\0', start);
            if (end == std::string::npos) end = environ->size();
            std::string_view entry(environ->data() + start, end - start);
            for (std::string_view name : {"LD_PRELOAD=", "LD_LIBRARY_PATH=", "LD_AUDIT="})
                if (entry.size() > name.size() && entry.substr(0, name.size()) == name) injected = true;
            start = end + 1;
        }
        if (!injected) status |= CS_REQUIRE_LV;
    }
    if (auto text = readSmallFile(procPath(code, "status"))) {
        auto at = text->find("\nTracerPid:");
        if (at != std::string::npos && std::strtol(text->c_str() + at + 11, nullptr, 10) == 0) status |= CS_RUNTIME;
    }
    return status;
}

Evaluated evaluate(const SecStaticCode& code, bool dynamic)
{
    Evaluated result;
    auto live = dynamic_cast<const SecCode*>(&code);
    std::optional<Data> digest;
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
            digest = sha256OfDescriptor(fd);
            ::close(fd);
            if (error || result.executable.string().ends_with(" (deleted)")) digest.reset();
        } else if (auto program = rootProgramFromCommandLine(*live)) {
            result.executable = *program;
            digest = sha256OfFile(*program);
        }
        if (!digest) {
            result.status = errSecCSNoSuchCode;
            result.reason = "the process's executable cannot be read";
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
        digest = sha256OfFile(code.path());
        if (!digest) {
            result.status = errSecCSNoSuchCode;
            result.reason = code.path().string() + " cannot be read";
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
    if (live && dynamic) result.dynamicStatus = dynamicStatusOf(*live, result.valid);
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
