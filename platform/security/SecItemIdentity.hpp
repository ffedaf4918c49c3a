#pragma once

// How an identity item is stored: attributes "sha256" (the leaf certificate's SHA-256 in
// upper-case hex) and "chain" (each certificate's DER in Base64, leaf first, joined by ","); the
// secret is the private key as unencrypted PKCS#8 DER. Reading checks all of it, since other
// programs can write into the same collection.

#include "platform/security/SecItem.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::detail {

// Upper-case hex SHA-256 of the bytes.
std::string sha256Hex(const Data& bytes);
std::string encodeChain(const std::vector<Data>& chain);

// Nothing unless every certificate is DER, the hash names the leaf and the key is PKCS#8 DER.
std::optional<SecItem::Identity> identityFromStored(std::string_view sha256, std::string_view chain,
                                                    const Data& privateKey);

// Why a PKCS#12 file gives no identity.
enum class PKCS12Refusal {
    notPKCS12,    // not a PKCS#12 structure at all
    unreadable,   // the wrong password, or a damaged file
    noIdentity,   // no certificate with its private key
    keyMismatch,  // the certificate and the key do not belong together
    tooCostly,    // asks for more key-derivation work than real files do
};

// Whether the bytes start with a PKCS#12 structure (asked before the password is).
bool isPKCS12(const Data& file);
// The identity a PKCS#12 file holds, as the keychain tool stores it: its certificate first,
// then the file's other certificates, and the private key as PKCS#8 DER.
std::variant<SecItem::Identity, PKCS12Refusal> identityFromPKCS12(const Data& file, const std::string& password);

} // namespace platform::detail
