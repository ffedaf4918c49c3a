#include "CorvantisCrypto/Certificates/SaltedData.hpp"

#include <algorithm>
#include <string_view>

#include "CorvantisCrypto/Certificates/Digest.hpp"

namespace corvantis::crypto {

namespace {

constexpr std::string_view kMarker = "Salted__";
constexpr std::size_t kSaltLength = 8;

}  // namespace

std::optional<SaltedKeyAndIV> deriveSaltedKeyAndIV(std::string_view password,
                                                   std::optional<std::span<const std::uint8_t>> salt) {
  std::span<const std::uint8_t> saltPart;
  if (salt) {
    if (salt->size() < kSaltLength) return std::nullopt;
    saltPart = salt->first(kSaltLength);
  }
  Data passwordAndSalt(password.begin(), password.end());
  passwordAndSalt.insert(passwordAndSalt.end(), saltPart.begin(), saltPart.end());

  Data d1 = md5Digest(passwordAndSalt);
  Data d1PasswordSalt = d1;
  d1PasswordSalt.insert(d1PasswordSalt.end(), passwordAndSalt.begin(), passwordAndSalt.end());
  Data d2 = md5Digest(d1PasswordSalt);

  auto key = SymmetricKey::create(std::move(d1), CipherAlgorithm::aes128cbc);
  if (!key) return std::nullopt;
  return SaltedKeyAndIV{std::move(*key), std::move(d2)};
}

std::optional<Data> saltedDecrypt(std::string_view password, std::span<const std::uint8_t> data,
                                                       std::optional<std::span<const std::uint8_t>> salt) {
  std::span<const std::uint8_t> ciphertext = data;
  const bool marked = data.size() >= kMarker.size() + kSaltLength + 1 &&
                      std::equal(kMarker.begin(), kMarker.end(), data.begin());
  if (marked) {
    salt = data.subspan(kMarker.size(), kSaltLength);
    ciphertext = data.subspan(kMarker.size() + kSaltLength);
  }
  if (ciphertext.empty()) return std::nullopt;
  auto derived = deriveSaltedKeyAndIV(password, salt);
  if (!derived) return std::nullopt;
  return derived->key.decrypt(ciphertext, derived->iv);
}

std::optional<Data> saltedEncrypt(std::string_view password,
                                                       std::optional<std::span<const std::uint8_t>> salt,
                                                       std::span<const std::uint8_t> data) {
  auto derived = deriveSaltedKeyAndIV(password, salt);
  if (!derived) return std::nullopt;
  return derived->key.encrypt(data, derived->iv);
}

}  // namespace corvantis::crypto
