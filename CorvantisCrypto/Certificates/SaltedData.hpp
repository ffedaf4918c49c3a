// Data encrypted under a password the way `openssl enc -aes-128-cbc -md md5` does it: key and
// IV from MD5 over the password and an 8-byte salt (EVP_BytesToKey, one round), optionally
// preceded by "Salted__" and the salt.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "CorvantisCore/Core/Data.hpp"
#include "CorvantisCrypto/Certificates/SymmetricKey.hpp"

namespace corvantis::crypto {

struct SaltedKeyAndIV {
  SymmetricKey key;
  Data iv;
};

// Reads the marked form (its own salt wins over `salt`) or bare ciphertext under `salt`.
// nullopt for empty ciphertext, a salt shorter than 8 bytes, or a failed decryption.
std::optional<Data> saltedDecrypt(std::string_view password, std::span<const std::uint8_t> data,
                                                       std::optional<std::span<const std::uint8_t>> salt = std::nullopt);

// Bare ciphertext only; a caller wanting the marked form writes "Salted__" and the salt first.
std::optional<Data> saltedEncrypt(std::string_view password,
                                                       std::optional<std::span<const std::uint8_t>> salt,
                                                       std::span<const std::uint8_t> data);

// Only the first 8 bytes of a given salt count; a shorter salt gives nullopt.
std::optional<SaltedKeyAndIV> deriveSaltedKeyAndIV(std::string_view password,
                                                   std::optional<std::span<const std::uint8_t>> salt);

}  // namespace corvantis::crypto
