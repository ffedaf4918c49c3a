// The symmetric ciphers the library offers; the text form is also OpenSSL's cipher name.
#pragma once

#include <optional>
#include <string_view>

namespace corvantis::crypto {

enum class CipherAlgorithm {
  aes128cbc,
  aes128cfb,
  aes128cfb1,
  aes128cfb8,
  aes128ctr,
  aes192ctr,
  aes256ctr,
  aes128gcm,
  aes128ofb,
};

// "AES-128-CBC" and so on.
std::string_view rawValue(CipherAlgorithm algorithm);

// Exact, case-sensitive match of the text form; anything else gives no case.
std::optional<CipherAlgorithm> cipherAlgorithmFromRawValue(std::string_view text);

}  // namespace corvantis::crypto
