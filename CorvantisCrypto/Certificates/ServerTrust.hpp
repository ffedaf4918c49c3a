// The platform's trust evaluation of a certificate chain, done with OpenSSL: the system's CA
// bundle (/etc/ssl/certs, or SSL_CERT_FILE / SSL_CERT_DIR) plus any anchors the caller adds.
//
//   auto trust = ServerTrust::create(chain, ServerTrust::Policy::ssl("vpn.example.com"));
//   if (!trust->evaluate() && trust->trustResult() == ServerTrust::Result::recoverableTrustFailure) ...
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "CorvantisCrypto/Certificates/Certificate.hpp"

namespace corvantis::crypto {

class ServerTrust final {
 public:
  // Codes as the trust results are numbered elsewhere: 3 and 6 are failures no one may overrule.
  enum class Result {
    invalid = 0,
    proceed = 1,
    deny = 3,
    unspecified = 4,
    recoverableTrustFailure = 5,
    fatalTrustFailure = 6,
    otherError = 7,
  };

  struct Policy {
    bool sslServer = false;
    std::optional<std::string> host;  // checked as an IP address when it is one, else as a DNS name

    // A TLS server's certificate, valid for `host`.
    static Policy ssl(std::string host) { return {true, std::move(host)}; }
    // Only the chain, for any purpose and any name.
    static Policy basicX509() { return {false, std::nullopt}; }
  };

  // The leaf first, then what the peer sent. nullptr when the list is empty or a certificate
  // has no readable DER form.
  static std::shared_ptr<ServerTrust> create(const std::vector<std::shared_ptr<Certificate>>& certificates,
                                             Policy policy);

  ServerTrust(const ServerTrust&) = delete;
  ServerTrust& operator=(const ServerTrust&) = delete;
  ~ServerTrust();

  // Extra trusted certificates; false when one has no readable DER form (then nothing changes).
  bool setAnchorCertificates(const std::vector<std::shared_ptr<Certificate>>& anchors);
  // false (the default): the system's roots stay trusted beside the anchors. true: only the
  // anchors are, and a chain may end at any of them (a partial chain).
  void setAnchorCertificatesOnly(bool anchorsOnly) { anchorsOnly_ = anchorsOnly; }

  // true when the chain is trusted under the policy.
  bool evaluate();
  // After evaluate(): unspecified on success; fatalTrustFailure for a bad signature, a
  // malformed certificate or a revoked one; recoverableTrustFailure for the rest (unknown
  // issuer, self-signed, outside its validity, wrong host or purpose). invalid before.
  Result trustResult() const { return result_; }
  // OpenSSL's verification error codes of the last evaluation, in the order met.
  const std::vector<int>& verificationErrors() const { return errors_; }

  const std::vector<std::shared_ptr<Certificate>>& certificates() const { return certificates_; }
  const Policy& policy() const { return policy_; }

 private:
  ServerTrust(std::vector<std::shared_ptr<Certificate>> certificates, std::vector<X509*> chain, Policy policy)
      : certificates_(std::move(certificates)), chain_(std::move(chain)), policy_(std::move(policy)) {}

  std::vector<std::shared_ptr<Certificate>> certificates_;
  std::vector<X509*> chain_;
  std::vector<X509*> anchors_;
  Policy policy_;
  bool anchorsOnly_ = false;
  Result result_ = Result::invalid;
  std::vector<int> errors_;
};

// The certificates of a chain linked through chainedCertificate(), the head first.
std::vector<std::shared_ptr<Certificate>> certificateChainList(const std::shared_ptr<Certificate>& head);

// True when no user decision may overrule this OpenSSL verification error.
bool isFatalVerificationError(int error);

}  // namespace corvantis::crypto
