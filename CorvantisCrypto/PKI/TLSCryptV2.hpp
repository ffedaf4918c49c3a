// OpenVPN tls-crypt-v2 keys: the server key, client key files with the client key wrapped under
// the server key, the metadata bound to a client key, and their PEM text.
//
//   auto server = OpenVPNTLSCryptV2ServerKey::generate();
//   auto client = server.generateClientKey(OpenVPNTLSCryptV2Metadata::timestamp(now));
//   server.unwrapClientKey(client).metadataTimestamp();
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "CorvantisCore/Core/Data.hpp"
#include "CorvantisCrypto/PKI/Validity.hpp"

namespace corvantis::crypto {

class OpenVPNTLSCryptV2Metadata final {
 public:
  enum class Kind { timestamp, user, custom };

  static OpenVPNTLSCryptV2Metadata timestamp(PKIDate date) { return {Kind::timestamp, 0x01, {}, date}; }
  static OpenVPNTLSCryptV2Metadata user(Data bytes) { return {Kind::user, 0x00, std::move(bytes), {}}; }
  static OpenVPNTLSCryptV2Metadata custom(std::uint8_t type, Data payload) {
    return {Kind::custom, type, std::move(payload), {}};
  }

  Kind kind() const { return kind_; }
  std::uint8_t type() const { return type_; }
  const Data& payload() const { return payload_; }
  PKIDate date() const { return date_; }
  // The type byte, then the payload: 0x01 and the seconds since 1970 (64-bit big-endian) for a
  // timestamp, 0x00 and the bytes for user data.
  Data encodedData() const;

  friend bool operator==(const OpenVPNTLSCryptV2Metadata&, const OpenVPNTLSCryptV2Metadata&) = default;

 private:
  OpenVPNTLSCryptV2Metadata(Kind kind, std::uint8_t type, Data payload, PKIDate date)
      : kind_(kind), type_(type), payload_(std::move(payload)), date_(date) {}

  Kind kind_;
  std::uint8_t type_;
  Data payload_;
  PKIDate date_;
};

struct OpenVPNTLSCryptV2UnwrappedClientKey {
  Data keyData;   // 256 bytes
  Data metadata;  // as wrapped; possibly empty

  std::optional<std::uint8_t> metadataType() const;
  Data metadataPayload() const;
  // 0x01 followed by at least 8 bytes: those as signed big-endian seconds since 1970.
  std::optional<PKIDate> metadataTimestamp() const;

  friend bool operator==(const OpenVPNTLSCryptV2UnwrappedClientKey&,
                         const OpenVPNTLSCryptV2UnwrappedClientKey&) = default;
};

// A client key file: the client key followed by the wrapped client key.
class OpenVPNTLSCryptV2ClientKey final {
 public:
  static constexpr std::string_view pemLabel = "OpenVPN tls-crypt-v2 client key";

  // Both throw PKIError: 290 to 1280 bytes; nothing else is checked until unwrapping.
  static OpenVPNTLSCryptV2ClientKey fromRawData(Data rawData);
  static OpenVPNTLSCryptV2ClientKey fromPemString(std::string_view pemString);

  const Data& rawData() const { return rawData_; }
  std::string pemString() const;

  friend bool operator==(const OpenVPNTLSCryptV2ClientKey&, const OpenVPNTLSCryptV2ClientKey&) = default;

 private:
  explicit OpenVPNTLSCryptV2ClientKey(Data rawData) : rawData_(std::move(rawData)) {}
  Data rawData_;
};

class OpenVPNTLSCryptV2ServerKey final {
 public:
  static constexpr std::string_view pemLabel = "OpenVPN tls-crypt-v2 server key";

  // All throw PKIError. A server key is 128 bytes of any content.
  static OpenVPNTLSCryptV2ServerKey generate();
  static OpenVPNTLSCryptV2ServerKey fromRawData(Data rawData);
  static OpenVPNTLSCryptV2ServerKey fromPemString(std::string_view pemString);

  const Data& rawData() const { return rawData_; }
  std::string pemString() const;

  // A new client key with `metadata` bound to it (encoded at most 734 bytes).
  OpenVPNTLSCryptV2ClientKey generateClientKey(const OpenVPNTLSCryptV2Metadata& metadata) const;
  // Checks every length before it decrypts, and the tag in constant time. Reads only the wrapped
  // part of the file, which is what a client sends.
  OpenVPNTLSCryptV2UnwrappedClientKey unwrapClientKey(const OpenVPNTLSCryptV2ClientKey& clientKey) const;

  friend bool operator==(const OpenVPNTLSCryptV2ServerKey&, const OpenVPNTLSCryptV2ServerKey&) = default;

 private:
  explicit OpenVPNTLSCryptV2ServerKey(Data rawData) : rawData_(std::move(rawData)) {}
  Data rawData_;
};

namespace PKIBuilder {

// The body of the first block of `label` (the end marker searched after the begin marker only);
// throws PKIError.
Data decodePEMBlock(std::string_view text, std::string_view label);
std::string encodePEMBlock(std::span<const std::uint8_t> bytes, std::string_view label);
void validateTLSCryptV2ServerKey(std::span<const std::uint8_t> bytes);
void validateTLSCryptV2ClientKey(std::span<const std::uint8_t> bytes);

struct TLSCryptV2WorkingKeys {
  Data aesKey;   // bytes 0 to 31
  Data hmacKey;  // bytes 64 to 95
};
TLSCryptV2WorkingKeys splitTLSCryptV2ServerKey(std::span<const std::uint8_t> serverKey);
Data hmacSHA256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
// Encrypts and decrypts alike.
Data aes256CTR(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv, std::span<const std::uint8_t> input);
// Its time depends on the lengths only.
bool constantTimeEquals(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace PKIBuilder
}  // namespace corvantis::crypto

template <>
struct std::hash<corvantis::crypto::OpenVPNTLSCryptV2Metadata> {
  std::size_t operator()(const corvantis::crypto::OpenVPNTLSCryptV2Metadata& value) const noexcept;
};
template <>
struct std::hash<corvantis::crypto::OpenVPNTLSCryptV2UnwrappedClientKey> {
  std::size_t operator()(const corvantis::crypto::OpenVPNTLSCryptV2UnwrappedClientKey& value) const noexcept;
};
template <>
struct std::hash<corvantis::crypto::OpenVPNTLSCryptV2ClientKey> {
  std::size_t operator()(const corvantis::crypto::OpenVPNTLSCryptV2ClientKey& value) const noexcept;
};
template <>
struct std::hash<corvantis::crypto::OpenVPNTLSCryptV2ServerKey> {
  std::size_t operator()(const corvantis::crypto::OpenVPNTLSCryptV2ServerKey& value) const noexcept;
};
