// What a certificate's backing offers: its DER bytes and its fields.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "CorvantisCore/Core/Data.hpp"
#include "CorvantisCrypto/Certificates/DistinguishedName.hpp"
#include "CorvantisCrypto/Certificates/Key.hpp"

namespace corvantis::crypto {

class CertificateBacking {
 public:
  using Date = std::chrono::system_clock::time_point;

  virtual ~CertificateBacking() = default;

  virtual bool isSecurityFramework() const = 0;
  // Empty when the certificate cannot be encoded.
  virtual Data derData() const = 0;
  virtual std::optional<std::string> commonName() const = 0;
  virtual std::optional<std::string> emailAddress() const = 0;
  virtual std::shared_ptr<DistinguishedName> subject() const = 0;
  virtual std::shared_ptr<DistinguishedName> issuer() const = 0;
  virtual std::optional<std::string> shortDescription() const = 0;
  virtual std::optional<std::string> longDescription() const = 0;
  virtual std::optional<std::string> subjectSummary() const = 0;
  // Big-endian magnitude without a leading zero byte; zero is one zero byte.
  virtual std::optional<Data> serialNumberData() const = 0;
  virtual std::optional<Date> notBefore() const = 0;
  virtual std::optional<Date> notAfter() const = 0;
  virtual std::shared_ptr<Key> publicKey() const = 0;
  // The bytes the public-key digests are taken over.
  virtual std::optional<Data> publicKeyData() const = 0;
  // Dotted identifier of the signature algorithm.
  virtual std::optional<std::string> signatureAlgorithmOID() const = 0;
};

}  // namespace corvantis::crypto
