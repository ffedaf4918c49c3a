#pragma once

#include "platform/foundation/PropertyList.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform {

class SigningKeyError : public std::runtime_error {
public:
    explicit SigningKeyError(const std::string& what) : std::runtime_error(what) {}
    std::string description() const { return what(); }
};

// An Ed25519 private key that signs programs. It lives only in the build tree (or wherever the
// maker keeps it); what gets installed is its public half, the anchor.
class SigningKey {
public:
    static SigningKey generate();
    // Throws SigningKeyError when the file is missing or holds no Ed25519 private key.
    static SigningKey fromPEMFile(const std::filesystem::path& path);

    // The private key as PEM, written with mode 0600 (never readable by others).
    void writePEMFile(const std::filesystem::path& path) const;
    std::string publicKeyPEM() const;
    Data sign(std::span<const std::uint8_t> message) const;

    SigningKey(SigningKey&&) noexcept;
    SigningKey& operator=(SigningKey&&) noexcept;
    ~SigningKey();

private:
    struct Impl;
    explicit SigningKey(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The public keys that programs' signatures are checked against.
class AnchorKeys {
public:
    // The PEM files under $TAMBERLYN_SYSTEM_DIR/anchors/. A file (or the folder) that another
    // user could have written is left out: it must belong to root or to this process's own
    // user and must not be writable by group or others.
    static AnchorKeys installed();
    // Public keys in PEM text (for tests and the signing tool's own check).
    static AnchorKeys fromPEM(const std::vector<std::string>& pems);

    bool empty() const { return keys_.empty(); }
    // True when any of the keys verifies the signature over the message.
    bool verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const;

private:
    std::vector<std::shared_ptr<void>> keys_; // EVP_PKEY
};

} // namespace platform
