#include "CorvantisCrypto/PKI/TLSCryptV2.hpp"

#include <openssl/evp.h>

#include "CorvantisCrypto/Certificates/Base64.hpp"
#include "CorvantisCrypto/Certificates/OpenSSLCipherAlgorithm.hpp"
#include "CorvantisCrypto/Certificates/OpenSSLSymmetricKey.hpp"
#include "CorvantisCrypto/Certificates/TextHelpers.hpp"
#include "CorvantisCrypto/PKI/HashMix.hpp"
#include "CorvantisCrypto/Certificates/PEMHelpers.hpp"
#include "CorvantisCrypto/PKI/PKIError.hpp"
#include "CorvantisCrypto/PKI/PKIHelpers.hpp"

namespace corvantis::crypto {

namespace {

constexpr std::size_t kServerKeySize = 128;
constexpr std::size_t kClientKeySize = 256;
constexpr std::size_t kTagSize = 32;
constexpr std::size_t kLengthFieldSize = 2;
constexpr std::size_t kMaxWrappedSize = 1024;
constexpr std::size_t kMaxMetadataSize = kMaxWrappedSize - kTagSize - kClientKeySize - kLengthFieldSize;  // 734

Data randomBytes(std::size_t count) {
  Data bytes(count);
  if (PKIBuilder::fillRandomBytes(bytes, static_cast<std::int32_t>(count)) != 1)
    throw PKIError::opensslFailureWithQueue("Unable to generate random bytes");
  return bytes;
}

}  // namespace

Data OpenVPNTLSCryptV2Metadata::encodedData() const {
  Data encoded{type_};
  if (kind_ == Kind::timestamp) {
    const auto seconds = static_cast<std::uint64_t>(secondsSince1970(date_));
    for (int shift = 56; shift >= 0; shift -= 8) encoded.push_back(static_cast<std::uint8_t>(seconds >> shift));
  } else {
    encoded.insert(encoded.end(), payload_.begin(), payload_.end());
  }
  return encoded;
}

std::optional<std::uint8_t> OpenVPNTLSCryptV2UnwrappedClientKey::metadataType() const {
  if (metadata.empty()) return std::nullopt;
  return metadata.front();
}

Data OpenVPNTLSCryptV2UnwrappedClientKey::metadataPayload() const {
  if (metadata.size() < 2) return {};
  return Data(metadata.begin() + 1, metadata.end());
}

std::optional<PKIDate> OpenVPNTLSCryptV2UnwrappedClientKey::metadataTimestamp() const {
  if (metadata.size() < 9 || metadata.front() != 0x01) return std::nullopt;
  std::uint64_t seconds = 0;
  for (std::size_t i = 1; i < 9; ++i) seconds = (seconds << 8) | metadata[i];
  return PKIDate(std::chrono::seconds(static_cast<std::int64_t>(seconds)));
}

Data PKIBuilder::decodePEMBlock(std::string_view text, std::string_view label) {
  const std::string begin = "-----BEGIN " + std::string(label) + "-----";
  const std::string end = "-----END " + std::string(label) + "-----";
  const auto body = pemBodyText(text, begin, end);
  if (!body) throw PKIError::invalidInput("Invalid PEM block for " + std::string(label));
  auto bytes = base64Decoded(removingWhitespaceAndNewlines(*body));
  if (!bytes) throw PKIError::invalidInput("Invalid base64 payload for " + std::string(label));
  return std::move(*bytes);
}

std::string PKIBuilder::encodePEMBlock(std::span<const std::uint8_t> bytes, std::string_view label) {
  return pemText(label, bytes);
}

void PKIBuilder::validateTLSCryptV2ServerKey(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kServerKeySize)
    throw PKIError::invalidInput("OpenVPN tls-crypt-v2 server key must be " + std::to_string(kServerKeySize) + " bytes");
}

void PKIBuilder::validateTLSCryptV2ClientKey(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kClientKeySize + kTagSize + kLengthFieldSize)
    throw PKIError::invalidInput("OpenVPN tls-crypt-v2 client key is too short");
  if (bytes.size() - kClientKeySize > kMaxWrappedSize)
    throw PKIError::invalidInput("OpenVPN tls-crypt-v2 wrapped key exceeds maximum size");
}

PKIBuilder::TLSCryptV2WorkingKeys PKIBuilder::splitTLSCryptV2ServerKey(std::span<const std::uint8_t> serverKey) {
  if (serverKey.size() != kServerKeySize)
    throw PKIError::invalidInput("Invalid OpenVPN tls-crypt-v2 server key length");
  return {Data(serverKey.begin(), serverKey.begin() + 32), Data(serverKey.begin() + 64, serverKey.begin() + 96)};
}

Data PKIBuilder::hmacSHA256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  Data output(64);
  std::size_t length = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(), data.data(), data.size(),
                output.data(), output.size(), &length) == nullptr)
    throw PKIError::opensslFailureWithQueue("Unable to calculate HMAC-SHA256");
  if (length < 1 || length > 64) throw PKIError::opensslFailure("Unexpected HMAC-SHA256 output length");
  output.resize(length);
  return output;
}

Data PKIBuilder::aes256CTR(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                           std::span<const std::uint8_t> input) {
  if (key.size() != 32) throw PKIError::invalidInput("AES-256-CTR key must be 32 bytes");
  if (iv.size() != 16) throw PKIError::invalidInput("AES-256-CTR IV must be 16 bytes");
  auto cipher = OpenSSLCipherAlgorithm::create(CipherAlgorithm::aes256ctr);
  auto symmetricKey = cipher ? OpenSSLSymmetricKey::create(Data(key.begin(), key.end()), cipher) : nullptr;
  if (!symmetricKey) throw PKIError::opensslFailure("Unable to initialize AES-256-CTR key");
  auto output = symmetricKey->encrypt(input, iv);
  if (!output) throw PKIError::opensslFailure("Unable to process AES-256-CTR input");
  return std::move(*output);
}

bool PKIBuilder::constantTimeEquals(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  volatile std::uint8_t difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference = difference | (a[i] ^ b[i]);
  return difference == 0;
}

OpenVPNTLSCryptV2ClientKey OpenVPNTLSCryptV2ClientKey::fromRawData(Data rawData) {
  PKIBuilder::validateTLSCryptV2ClientKey(rawData);
  return OpenVPNTLSCryptV2ClientKey(std::move(rawData));
}

OpenVPNTLSCryptV2ClientKey OpenVPNTLSCryptV2ClientKey::fromPemString(std::string_view pemString) {
  return fromRawData(PKIBuilder::decodePEMBlock(pemString, pemLabel));
}

std::string OpenVPNTLSCryptV2ClientKey::pemString() const { return PKIBuilder::encodePEMBlock(rawData_, pemLabel); }

OpenVPNTLSCryptV2ServerKey OpenVPNTLSCryptV2ServerKey::generate() { return fromRawData(randomBytes(kServerKeySize)); }

OpenVPNTLSCryptV2ServerKey OpenVPNTLSCryptV2ServerKey::fromRawData(Data rawData) {
  PKIBuilder::validateTLSCryptV2ServerKey(rawData);
  return OpenVPNTLSCryptV2ServerKey(std::move(rawData));
}

OpenVPNTLSCryptV2ServerKey OpenVPNTLSCryptV2ServerKey::fromPemString(std::string_view pemString) {
  return fromRawData(PKIBuilder::decodePEMBlock(pemString, pemLabel));
}

std::string OpenVPNTLSCryptV2ServerKey::pemString() const { return PKIBuilder::encodePEMBlock(rawData_, pemLabel); }

OpenVPNTLSCryptV2ClientKey OpenVPNTLSCryptV2ServerKey::generateClientKey(const OpenVPNTLSCryptV2Metadata& metadata) const {
  const Data encoded = metadata.encodedData();
  if (encoded.size() > kMaxMetadataSize)
    throw PKIError::invalidInput("OpenVPN tls-crypt-v2 metadata exceeds maximum size");
  const Data clientKey = randomBytes(kClientKeySize);
  Data plaintext = clientKey;
  plaintext.insert(plaintext.end(), encoded.begin(), encoded.end());
  const std::size_t wrappedLength = plaintext.size() + kTagSize + kLengthFieldSize;
  const Data lengthField{static_cast<std::uint8_t>(wrappedLength >> 8), static_cast<std::uint8_t>(wrappedLength)};
  const auto keys = PKIBuilder::splitTLSCryptV2ServerKey(rawData_);
  // The tag authenticates the length and the plaintext, not the ciphertext.
  Data authenticated = lengthField;
  authenticated.insert(authenticated.end(), plaintext.begin(), plaintext.end());
  const Data tag = PKIBuilder::hmacSHA256(keys.hmacKey, authenticated);
  if (tag.size() != kTagSize) throw PKIError::opensslFailure("Invalid HMAC-SHA256 tag length");
  const Data ciphertext = PKIBuilder::aes256CTR(keys.aesKey, std::span(tag).first(16), plaintext);
  Data file = clientKey;
  file.insert(file.end(), tag.begin(), tag.end());
  file.insert(file.end(), ciphertext.begin(), ciphertext.end());
  file.insert(file.end(), lengthField.begin(), lengthField.end());
  return OpenVPNTLSCryptV2ClientKey::fromRawData(std::move(file));
}

OpenVPNTLSCryptV2UnwrappedClientKey OpenVPNTLSCryptV2ServerKey::unwrapClientKey(
    const OpenVPNTLSCryptV2ClientKey& clientKey) const {
  const std::span<const std::uint8_t> file(clientKey.rawData());
  const auto wrapped = file.size() > kClientKeySize ? file.subspan(kClientKeySize) : std::span<const std::uint8_t>();
  if (wrapped.size() < kTagSize + kLengthFieldSize || wrapped.size() > kMaxWrappedSize)
    throw PKIError::invalidInput("Invalid OpenVPN tls-crypt-v2 wrapped client key length");
  const auto lengthField = wrapped.last(kLengthFieldSize);
  if ((static_cast<std::size_t>(lengthField[0]) << 8 | lengthField[1]) != wrapped.size())
    throw PKIError::invalidInput("Invalid OpenVPN tls-crypt-v2 wrapped client key length field");
  const auto tag = wrapped.first(kTagSize);
  const auto ciphertext = wrapped.subspan(kTagSize, wrapped.size() - kTagSize - kLengthFieldSize);
  const auto keys = PKIBuilder::splitTLSCryptV2ServerKey(rawData_);
  const Data plaintext = PKIBuilder::aes256CTR(keys.aesKey, tag.first(16), ciphertext);
  Data authenticated(lengthField.begin(), lengthField.end());
  authenticated.insert(authenticated.end(), plaintext.begin(), plaintext.end());
  if (!PKIBuilder::constantTimeEquals(PKIBuilder::hmacSHA256(keys.hmacKey, authenticated), tag))
    throw PKIError::invalidInput("OpenVPN tls-crypt-v2 client key authentication failed");
  if (plaintext.size() < kClientKeySize) throw PKIError::invalidInput("OpenVPN tls-crypt-v2 payload is too short");
  return {Data(plaintext.begin(), plaintext.begin() + kClientKeySize), Data(plaintext.begin() + kClientKeySize, plaintext.end())};
}

}  // namespace corvantis::crypto

using namespace corvantis::crypto;

std::size_t std::hash<OpenVPNTLSCryptV2Metadata>::operator()(const OpenVPNTLSCryptV2Metadata& value) const noexcept {
  const std::size_t kind = value.kind() == OpenVPNTLSCryptV2Metadata::Kind::timestamp ? 0
                           : value.kind() == OpenVPNTLSCryptV2Metadata::Kind::user    ? 1
                                                                                      : 2;
  if (value.kind() == OpenVPNTLSCryptV2Metadata::Kind::timestamp)
    return hashMix(kind, std::hash<std::int64_t>()(value.date().time_since_epoch().count()));
  return hashMix(hashMix(kind, value.type()), hashBytes(value.payload()));
}

std::size_t std::hash<OpenVPNTLSCryptV2UnwrappedClientKey>::operator()(
    const OpenVPNTLSCryptV2UnwrappedClientKey& value) const noexcept {
  return hashMix(hashBytes(value.keyData), hashBytes(value.metadata));
}

std::size_t std::hash<OpenVPNTLSCryptV2ClientKey>::operator()(const OpenVPNTLSCryptV2ClientKey& value) const noexcept {
  return hashBytes(value.rawData());
}

std::size_t std::hash<OpenVPNTLSCryptV2ServerKey>::operator()(const OpenVPNTLSCryptV2ServerKey& value) const noexcept {
  return hashBytes(value.rawData());
}
