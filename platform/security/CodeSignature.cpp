#include "platform/security/CodeSignature.hpp"

#include "platform/foundation/AtomicFile.hpp"
#include "platform/foundation/PropertyListSerialization.hpp"
#include "platform/security/SigningKey.hpp"

#include <openssl/evp.h>

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr std::size_t maximumSignatureSize = 1 << 20;

const std::string& requiredString(const PropertyList::Dictionary& dictionary, const char* key)
{
    auto it = dictionary.find(key);
    if (it == dictionary.end() || !it->second.isString())
        throw CodeSignatureError(std::string("signature has no text \"") + key + "\"");
    return *it->second.asString();
}

const PropertyList::Dictionary& requiredDictionary(const PropertyList::Dictionary& dictionary, const char* key)
{
    auto it = dictionary.find(key);
    if (it == dictionary.end() || !it->second.isDictionary())
        throw CodeSignatureError(std::string("signature has no dictionary \"") + key + "\"");
    return *it->second.asDictionary();
}

const Data& requiredData(const PropertyList::Dictionary& dictionary, const char* key, std::size_t size)
{
    auto it = dictionary.find(key);
    if (it == dictionary.end() || !it->second.isData() || it->second.asData()->size() != size)
        throw CodeSignatureError(std::string("signature has no ") + std::to_string(size) + "-byte \"" + key + "\"");
    return *it->second.asData();
}

PropertyList::Dictionary unsignedFields(const CodeSignature& s)
{
    return PropertyList::Dictionary{{"identifier", s.identifier}, {"team", s.team},     {"version", s.version},
                                    {"info", s.info},             {"entitlements", s.entitlements},
                                    {"sha256", s.sha256}};
}

} // namespace

std::filesystem::path CodeSignature::pathFor(const std::filesystem::path& program)
{
    auto path = program;
    path += ".signature";
    return path;
}

CodeSignature CodeSignature::fromPropertyList(const PropertyList& value)
{
    const auto* dictionary = value.asDictionary();
    if (!dictionary) throw CodeSignatureError("signature is not a dictionary");
    CodeSignature s;
    s.identifier = requiredString(*dictionary, "identifier");
    s.team = requiredString(*dictionary, "team");
    s.version = requiredString(*dictionary, "version");
    s.info = requiredDictionary(*dictionary, "info");
    s.entitlements = requiredDictionary(*dictionary, "entitlements");
    s.sha256 = requiredData(*dictionary, "sha256", 32);
    s.signature = requiredData(*dictionary, "signature", 64);
    return s;
}

CodeSignature CodeSignature::fromData(std::span<const std::uint8_t> bytes)
{
    if (bytes.size() > maximumSignatureSize) throw CodeSignatureError("signature is too large");
    try {
        return fromPropertyList(PropertyListSerialization::propertyList(bytes));
    } catch (const PropertyListError& error) {
        throw CodeSignatureError("signature is no property list: " + error.description());
    }
}

CodeSignature CodeSignature::readFile(const std::filesystem::path& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw CodeSignatureError("no signature at " + path.string());
    struct stat info {};
    Data bytes;
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
              static_cast<std::size_t>(info.st_size) <= maximumSignatureSize;
    if (ok) {
        bytes.resize(static_cast<std::size_t>(info.st_size));
        ok = ::read(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    ::close(fd);
    if (!ok) throw CodeSignatureError("unreadable signature at " + path.string());
    return fromData(bytes);
}

PropertyList CodeSignature::propertyList() const
{
    auto fields = unsignedFields(*this);
    fields.emplace("signature", signature);
    return fields;
}

Data CodeSignature::data() const { return PropertyListSerialization::xmlData(propertyList()); }

Data CodeSignature::canonicalBytes() const { return PropertyListSerialization::xmlData(unsignedFields(*this)); }

bool CodeSignature::verify(const AnchorKeys& anchors, std::span<const std::uint8_t> digest) const
{
    if (sha256.size() != 32 || digest.size() != sha256.size()) return false;
    if (!std::equal(sha256.begin(), sha256.end(), digest.begin())) return false;
    auto message = canonicalBytes();
    return anchors.verify(message, signature);
}

CodeSignature CodeSignature::sign(const std::filesystem::path& program, const SigningKey& key, std::string identifier,
                                  std::string team, PropertyList::Dictionary info,
                                  PropertyList::Dictionary entitlements, std::optional<std::string> version)
{
    auto digest = sha256OfFile(program);
    if (!digest) throw CodeSignatureError("cannot read " + program.string());
    CodeSignature s;
    s.identifier = std::move(identifier);
    s.team = std::move(team);
    if (version) {
        s.version = *version;
    } else if (auto it = info.find("CFBundleVersion"); it != info.end() && it->second.isString()) {
        s.version = *it->second.asString();
    }
    s.info = std::move(info);
    s.entitlements = std::move(entitlements);
    s.sha256 = std::move(*digest);
    s.signature = key.sign(s.canonicalBytes());
    std::string error;
    if (!writeFileAtomically(pathFor(program), s.data(), 0644, &error))
        throw CodeSignatureError("cannot write the signature of " + program.string() + ": " + error);
    return s;
}

std::optional<Data> sha256OfDescriptor(int fd)
{
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (!context || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(context);
        return std::nullopt;
    }
    std::uint8_t buffer[65536];
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) break;
        EVP_DigestUpdate(context, buffer, static_cast<size_t>(n));
    }
    Data digest(32);
    unsigned int length = 0;
    ok = ok && EVP_DigestFinal_ex(context, digest.data(), &length) == 1 && length == 32;
    EVP_MD_CTX_free(context);
    if (!ok) return std::nullopt;
    return digest;
}

std::optional<Data> sha256OfFile(const std::filesystem::path& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    auto digest = sha256OfDescriptor(fd);
    ::close(fd);
    return digest;
}

} // namespace platform
