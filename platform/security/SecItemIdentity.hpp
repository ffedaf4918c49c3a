#pragma once

// How an identity item is stored: attributes "sha256" (the leaf certificate's SHA-256 in
// upper-case hex) and "chain" (each certificate's DER in Base64, leaf first, joined by ","); the
// secret is the private key as unencrypted PKCS#8 DER. Reading checks all of it, since other
// programs can write into the same collection.

#include "platform/security/SecItem.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::detail {

// Upper-case hex SHA-256 of the bytes.
std::string sha256Hex(const Data& bytes);
std::string encodeChain(const std::vector<Data>& chain);

// Nothing unless every certificate is DER, the hash names the leaf and the key is PKCS#8 DER.
std::optional<SecItem::Identity> identityFromStored(std::string_view sha256, std::string_view chain,
                                                    const Data& privateKey);

} // namespace platform::detail
