#pragma once

#include "platform/foundation/PropertyList.hpp"

#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

namespace platform {

class SigningKey;
class AnchorKeys;

class CodeSignatureError : public std::runtime_error {
public:
    explicit CodeSignatureError(const std::string& what) : std::runtime_error(what) {}
    std::string description() const { return what(); }
};

// The detached signature that sits beside each installed program as "<program>.signature":
// an XML property list with "identifier", "team", "version", "info" (the program's bundle
// information), "entitlements", "sha256" (of the executable) and "signature", an Ed25519
// signature over the canonical bytes.
//
// The canonical bytes are the XML property list of the dictionary of every field except
// "signature", written with sorted keys as PropertyListSerialization (and python3's plistlib)
// write it, so that any tool can rebuild them.
struct CodeSignature {
    std::string identifier;
    std::string team;
    std::string version;
    PropertyList::Dictionary info;
    PropertyList::Dictionary entitlements;
    Data sha256;
    Data signature;

    static std::filesystem::path pathFor(const std::filesystem::path& program);

    // Throws CodeSignatureError for anything but a complete, well-typed signature.
    static CodeSignature fromPropertyList(const PropertyList& value);
    static CodeSignature fromData(std::span<const std::uint8_t> bytes);
    static CodeSignature readFile(const std::filesystem::path& path);

    PropertyList propertyList() const;
    Data data() const;
    Data canonicalBytes() const;

    // True when an anchor verifies the signature and the executable's digest is `digest`.
    bool verify(const AnchorKeys& anchors, std::span<const std::uint8_t> digest) const;

    // Signs `program` (its digest, its information and entitlements) and writes
    // "<program>.signature" atomically. The version defaults to the information's
    // "CFBundleVersion" (or "" without one).
    static CodeSignature sign(const std::filesystem::path& program, const SigningKey& key, std::string identifier,
                              std::string team, PropertyList::Dictionary info = {},
                              PropertyList::Dictionary entitlements = {}, std::optional<std::string> version = {});
};

// SHA-256 of a file's contents; nothing when it cannot be read.
std::optional<Data> sha256OfFile(const std::filesystem::path& path);
std::optional<Data> sha256OfDescriptor(int fd);

} // namespace platform
