#include "com_corvantis_TamberlynHelper/Helper/HelperCodeSignature.hpp"

#include "CorvantisCore/Sockets/TamberlynIPCServer.hpp"
#include "com_corvantis_TamberlynHelper/Helper/BundleInfo.hpp"
#include "platform/security/SecCode.hpp"
#include "platform/security/SystemLog.hpp"

#include <sys/stat.h>

namespace tamberlyn::helper {

namespace {

constexpr const char* developmentClause =
    "certificate 1[field.1.2.840.113635.100.6.2.1] /* exists */ and certificate leaf[subject.OU] = \"";
constexpr const char* developerIDClause =
    "certificate 1[field.1.2.840.113635.100.6.2.6] /* exists */ and certificate leaf[field.1.2.840.113635.100.6.1.13] "
    "/* exists */ and certificate leaf[subject.OU] = \"";

// Validation flags: all architectures, nested code, strict.
constexpr platform::SecCSFlags validationFlags = 0x19;

const std::string* stringValue(const corvantis::IPCDictionary& entry, const char* key)
{
    auto found = entry.find(key);
    return found == entry.end() ? nullptr : found->second.asString();
}

std::string resultCode(platform::OSStatus status)
{
    return "Optional(" + std::to_string(status) + ")";
}

} // namespace

std::optional<std::string> upgradeRequirement(bool omitIdentifierAndVersion)
{
    return upgradeRequirement(omitIdentifierAndVersion, corvantis::TamberlynIPCServer::getSignatureInfoDict());
}

std::optional<std::string> upgradeRequirement(bool omitIdentifierAndVersion,
                                              const std::optional<corvantis::IPCDictionary>& signatureInfo)
{
    if (!signatureInfo || signatureInfo->empty()) return std::nullopt;
    auto allowed = signatureInfo->find("KRAllowedUpgrade");
    if (allowed == signatureInfo->end() || !allowed->second.isArray()) return std::nullopt;
    const auto& entries = *allowed->second.asArray();
    if (entries.empty()) return std::nullopt;
    // Every entry must be a dictionary of strings.
    for (const auto& entry : entries) {
        if (!entry.isDictionary()) return std::nullopt;
        for (const auto& [key, value] : *entry.asDictionary())
            if (!value.isString()) return std::nullopt;
    }

    std::string joined;
    bool first = true;
    for (const auto& value : entries) {
        const auto& entry = *value.asDictionary();
        if (entry.empty()) return std::nullopt;
        const std::string* team = stringValue(entry, "KRAllowedClientTeam");
        if (!team) return std::nullopt;
        const std::string* type = stringValue(entry, "KRAllowedClientType");
        std::string certificate = (type && *type == "Apple Development") ? developmentClause : developerIDClause;
        certificate += *team + "\"";

        const std::string* identifier = stringValue(entry, "KRAllowedClientIdentifier");
        const std::string* version = stringValue(entry, "KRAllowedClientBundleVersion");
        std::string clause;
        if (!omitIdentifierAndVersion && identifier && version)
            clause = "anchor apple generic and identifier \"" + *identifier + "\" and info [CFBundleVersion] >= \"" +
                     *version + "\" and " + certificate;
        else
            clause = "anchor apple generic and " + certificate;

        if (first)
            joined = "(" + clause + ")";
        else
            joined += " or (" + clause + ")";
        first = false;
    }
    return joined;
}

std::optional<std::filesystem::path> mainExecutableOfCode(const std::filesystem::path& url)
{
    struct stat info {};
    if (::stat(url.c_str(), &info) != 0) return std::nullopt;
    if (!S_ISDIR(info.st_mode)) return url;
    auto name = bundleInfoString(url, "CFBundleExecutable");
    // A name that is not a plain file name could point out of the bundle.
    if (!name || name->empty() || *name == "." || *name == ".." || name->find('/') != std::string::npos)
        return std::nullopt;
    return url / "Contents" / "MacOS" / *name;
}

bool checkCodeSignature(const std::filesystem::path& url, const std::string& requirement,
                        const std::optional<platform::Data>& detachedSignature)
{
    platform::SecRequirementRef compiled;
    auto status = platform::SecRequirementCreateWithString(requirement, platform::kSecCSDefaultFlags, &compiled);
    if (status != platform::errSecSuccess) {
        platform::systemLog("Failed to copy designated requirement " + resultCode(status));
        return false;
    }
    platform::SecStaticCodeRef code;
    auto executable = mainExecutableOfCode(url);
    status = executable ? platform::SecStaticCodeCreateWithPath(*executable, platform::kSecCSDefaultFlags, &code)
                        : platform::errSecCSNoSuchCode;
    if (status != platform::errSecSuccess) {
        platform::systemLog("Failed to get static code " + resultCode(status));
        return false;
    }
    if (detachedSignature) {
        status = platform::SecCodeSetDetachedSignature(code, *detachedSignature, platform::kSecCSDefaultFlags);
        if (status != platform::errSecSuccess) {
            platform::systemLog("Failed to set static deteched signature " + resultCode(status));
            return false;
        }
    }
    return platform::SecStaticCodeCheckValidityWithErrors(code, validationFlags, compiled) == platform::errSecSuccess;
}

} // namespace tamberlyn::helper
