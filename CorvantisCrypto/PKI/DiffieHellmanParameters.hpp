// Diffie-Hellman group parameters for OpenVPN (PKCS #3: prime and generator), read from DER or
// PEM or generated as a safe-prime group, always checked with OpenSSL and kept in both encodings.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "CorvantisCore/Core/Data.hpp"

namespace corvantis::crypto {

class OpenVPNDiffieHellmanParameters final {
 public:
  // OpenSSL's two progress values; 0 from it stops the generation.
  using Progress = std::function<std::int32_t(std::int32_t, std::int32_t)>;

  // All three throw PKIError. The input itself is not kept: both encodings are OpenSSL's own.
  static OpenVPNDiffieHellmanParameters fromDerData(std::span<const std::uint8_t> derData);
  static OpenVPNDiffieHellmanParameters fromPemString(std::string_view pemString);
  // At least 2048 bits; blocks until OpenSSL is done or `progress` stops it.
  static OpenVPNDiffieHellmanParameters generate(std::int64_t bitLength, std::int64_t generator = 2,
                                                 const Progress& progress = nullptr);

  const Data& derData() const { return derData_; }
  // "DH PARAMETERS", 64-character lines, line feeds only.
  const std::string& pemString() const { return pemString_; }
  std::int64_t bitLength() const { return bitLength_; }

  friend bool operator==(const OpenVPNDiffieHellmanParameters&, const OpenVPNDiffieHellmanParameters&) = default;

 private:
  OpenVPNDiffieHellmanParameters(Data derData, std::string pemString, std::int64_t bitLength)
      : derData_(std::move(derData)), pemString_(std::move(pemString)), bitLength_(bitLength) {}
  friend OpenVPNDiffieHellmanParameters encodeParameters(EVP_PKEY* parameters);

  Data derData_;
  std::string pemString_;
  std::int64_t bitLength_;
};

namespace PKIBuilder {

// Throws PKIError unless OpenSSL's full parameter check passes.
void validateDHParameters(EVP_PKEY* parameters);
// New, validated parameters the caller frees; throws PKIError.
EVP_PKEY* generateDHParameters(std::int64_t bitLength, std::int64_t generator,
                               const OpenVPNDiffieHellmanParameters::Progress& progress);
OpenVPNDiffieHellmanParameters encodeDHParameters(EVP_PKEY* parameters);
std::optional<std::string> dhParametersPEM(EVP_PKEY* parameters);

}  // namespace PKIBuilder
}  // namespace corvantis::crypto

template <>
struct std::hash<corvantis::crypto::OpenVPNDiffieHellmanParameters> {
  std::size_t operator()(const corvantis::crypto::OpenVPNDiffieHellmanParameters& value) const noexcept;
};
