#include "CorvantisCrypto/PKI/PKIError.hpp"

#include "CorvantisCrypto/Certificates/OpenSSLError.hpp"

namespace corvantis::crypto {

namespace {

std::string describe(PKIError::Kind kind, const std::string& message) {
  switch (kind) {
    case PKIError::Kind::invalidInput: return "Invalid input: " + message;
    case PKIError::Kind::unsupported: return "Unsupported: " + message;
    case PKIError::Kind::invalidCertificateProfile: return "Invalid certificate profile: " + message;
    case PKIError::Kind::opensslFailure: return "OpenSSL failure: " + message;
    case PKIError::Kind::keyCertificateMismatch: return "Certificate/private key mismatch";
  }
  return message;
}

}  // namespace

PKIError::PKIError(Kind kind, std::string message)
    : kind_(kind), message_(std::move(message)), description_(describe(kind_, message_)) {}

PKIError PKIError::opensslFailureWithQueue(std::string_view fallback) {
  return opensslFailure(opensslErrorDescription(fallback));
}

}  // namespace corvantis::crypto
