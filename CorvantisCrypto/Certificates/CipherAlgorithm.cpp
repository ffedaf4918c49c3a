#include "CorvantisCrypto/Certificates/CipherAlgorithm.hpp"

#include <array>
#include <utility>

namespace corvantis::crypto {

namespace {

constexpr std::array<std::pair<CipherAlgorithm, std::string_view>, 9> kNames{{
    {CipherAlgorithm::aes128cbc, "AES-128-CBC"},
    {CipherAlgorithm::aes128cfb, "AES-128-CFB"},
    {CipherAlgorithm::aes128cfb1, "AES-128-CFB1"},
    {CipherAlgorithm::aes128cfb8, "AES-128-CFB8"},
    {CipherAlgorithm::aes128ctr, "AES-128-CTR"},
    {CipherAlgorithm::aes192ctr, "AES-192-CTR"},
    {CipherAlgorithm::aes256ctr, "AES-256-CTR"},
    {CipherAlgorithm::aes128gcm, "AES-128-GCM"},
    {CipherAlgorithm::aes128ofb, "AES-128-OFB"},
}};

}  // namespace

std::string_view rawValue(CipherAlgorithm algorithm) {
  for (const auto& [value, name] : kNames) {
    if (value == algorithm) return name;
  }
  return {};
}

std::optional<CipherAlgorithm> cipherAlgorithmFromRawValue(std::string_view text) {
  for (const auto& [value, name] : kNames) {
    if (name == text) return value;
  }
  return std::nullopt;
}

}  // namespace corvantis::crypto
