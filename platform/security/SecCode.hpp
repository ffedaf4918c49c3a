#pragma once

// Code objects of programs on disk and of running processes, requirement checks and signing
// information, in the shape of the Security framework calls the command channel and the
// helper use. Identity comes from the detached signature beside each program
// (CodeSignature.hpp), checked against the installed anchors. A missing, unreadable or
// mismatched signature never passes.

#include "platform/foundation/PropertyList.hpp"
#include "platform/security/CodeSignature.hpp"
#include "platform/security/SecRequirement.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>

namespace platform {

using OSStatus = std::int32_t;
using SecCSFlags = std::uint32_t;

constexpr OSStatus errSecSuccess = 0;
constexpr OSStatus errSecCSUnimplemented = -67072;
constexpr OSStatus errSecCSInvalidObjectRef = -67071;
constexpr OSStatus errSecCSInvalidFlags = -67070;
constexpr OSStatus errSecCSNoSuchCode = -67065;
constexpr OSStatus errSecCSGuestInvalid = -67063;
constexpr OSStatus errSecCSUnsigned = -67062;
constexpr OSStatus errSecCSSignatureFailed = -67061;
constexpr OSStatus errSecCSReqInvalid = -67052;
constexpr OSStatus errSecCSReqFailed = -67050;
constexpr OSStatus errSecCSUnsupportedGuestAttributes = -67046;

constexpr SecCSFlags kSecCSDefaultFlags = 0;
constexpr SecCSFlags kSecCSDynamicInformation = 8;

// Bits of the dynamic status word (kSecCodeInfoStatus) of a running program.
constexpr std::uint32_t CS_VALID = 0x1;        // the running executable is the one its signature covers
// No variable in its environment that loads code from elsewhere, and no code mapped but its
// own executable and root's files in root's folders (ProcessState.hpp).
constexpr std::uint32_t CS_REQUIRE_LV = 0x2000;
// No thread traced, and, for a process of another user than the checker's, none of its own
// user's processes can attach to it (it made itself non-dumpable).
constexpr std::uint32_t CS_RUNTIME = 0x10000;

// Executables past this size are refused unread: our programs are a small part of it, and a
// huge (sparse) file must not keep a check busy.
constexpr std::int64_t kSecCodeMaximumExecutableSize = std::int64_t{512} << 20;

// Keys of the signing information.
inline constexpr const char* kSecCodeInfoIdentifier = "identifier";
inline constexpr const char* kSecCodeInfoTeamIdentifier = "teamid";
inline constexpr const char* kSecCodeInfoPList = "info-plist";
inline constexpr const char* kSecCodeInfoEntitlementsDict = "entitlements-dict";
inline constexpr const char* kSecCodeInfoStatus = "status";
inline constexpr const char* kSecCodeInfoMainExecutable = "main-executable";

// Keys of guest attributes.
inline constexpr const char* kSecGuestAttributeAudit = "audit";
inline constexpr const char* kSecGuestAttributePid = "pid";

// The audit token of a peer: its process and credentials as the kernel reported them at
// accept, with a pidfd that pins the process (so a recycled pid cannot stand in for it).
// Serialised as 32 bytes for kSecGuestAttributeAudit; the pidfd stays owned by whoever took it.
struct AuditToken {
    pid_t pid = -1;
    uid_t euid = 0;
    gid_t egid = 0;
    int pidfd = -1;

    Data data() const;
    static std::optional<AuditToken> fromData(const Data& bytes);
};

// The identity of an executable file's contents as the kernel reports it: a change of the
// contents changes the change time. Digests are kept by it, for the process, once a file's
// change time lies well in the past (SecCode.cpp).
struct ExecutableFileKey {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t changeSeconds = 0;
    std::int64_t changeNanoseconds = 0;
    friend bool operator==(const ExecutableFileKey&, const ExecutableFileKey&) = default;
};

class SecStaticCode {
public:
    explicit SecStaticCode(std::filesystem::path path) : path_(std::move(path)) {}
    virtual ~SecStaticCode() = default;
    const std::filesystem::path& path() const { return path_; }
    const std::optional<Data>& detachedSignature() const { return detached_; }
    void setDetachedSignature(Data bytes) { detached_ = std::move(bytes); }

    // The digest this object last took of its executable, kept so that the checks of one
    // peer read its executable once.
    std::optional<Data> rememberedDigest(const ExecutableFileKey& key) const;
    void rememberDigest(const ExecutableFileKey& key, Data digest) const;

private:
    std::filesystem::path path_;
    std::optional<Data> detached_;
    mutable std::mutex digestMutex_;
    mutable std::optional<std::pair<ExecutableFileKey, Data>> digest_;
};

// A running program. The self code reads /proc/self; a guest holds its own pidfd and reads
// /proc/<pid> only while that pidfd shows the process still running.
class SecCode : public SecStaticCode {
public:
    SecCode(pid_t pid, int pidfd, uid_t euid, bool isSelf);
    ~SecCode() override;
    SecCode(const SecCode&) = delete;
    SecCode& operator=(const SecCode&) = delete;
    pid_t pid() const { return pid_; }
    int pidfd() const { return pidfd_; }
    uid_t euid() const { return euid_; }
    bool isSelf() const { return self_; }

private:
    pid_t pid_;
    int pidfd_;
    uid_t euid_;
    bool self_;
};

using SecStaticCodeRef = std::shared_ptr<SecStaticCode>;
using SecCodeRef = std::shared_ptr<SecCode>;
using SecRequirementRef = std::shared_ptr<const SecRequirement>;

OSStatus SecCodeCopySelf(SecCSFlags flags, SecCodeRef* self);
// Attributes: kSecGuestAttributeAudit with an AuditToken's data. A bare kSecGuestAttributePid
// is refused: a pid alone can name a different process by the time it is read.
OSStatus SecCodeCopyGuestWithAttributes(const SecCodeRef& host, const PropertyList::Dictionary& attributes,
                                        SecCSFlags flags, SecCodeRef* guest);
OSStatus SecCodeCopyStaticCode(const SecCodeRef& code, SecCSFlags flags, SecStaticCodeRef* staticCode);
OSStatus SecStaticCodeCreateWithPath(const std::filesystem::path& path, SecCSFlags flags, SecStaticCodeRef* staticCode);
OSStatus SecCodeSetDetachedSignature(const SecStaticCodeRef& code, const Data& signature, SecCSFlags flags);
OSStatus SecRequirementCreateWithString(std::string_view text, SecCSFlags flags, SecRequirementRef* requirement);
// Valid when the signature verifies against an installed anchor and covers the (running)
// executable, and the requirement, when given, holds. `errors` receives the reason.
OSStatus SecCodeCheckValidityWithErrors(const SecCodeRef& code, SecCSFlags flags, const SecRequirementRef& requirement,
                                        std::string* errors = nullptr);
OSStatus SecStaticCodeCheckValidityWithErrors(const SecStaticCodeRef& code, SecCSFlags flags,
                                              const SecRequirementRef& requirement, std::string* errors = nullptr);
// The signing information of a code object: identifier, team, information dictionary,
// entitlements and main executable; with kSecCSDynamicInformation and a running program also
// the status word. Fails unless the signature verifies and covers the executable.
OSStatus SecCodeCopySigningInformation(const SecStaticCodeRef& code, SecCSFlags flags, PropertyList* information);

} // namespace platform

// Exported by every program that links this library; the command channel reads signing
// information through it.
extern "C" platform::OSStatus SecCodeCopySigningInformationDynamic(platform::SecStaticCode* code,
                                                                    platform::SecCSFlags flags,
                                                                    platform::PropertyList* information);
