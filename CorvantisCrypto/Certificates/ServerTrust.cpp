#include "CorvantisCrypto/Certificates/ServerTrust.hpp"

#include <arpa/inet.h>

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "CorvantisCrypto/Certificates/OpenSSL.hpp"
#include "CorvantisCrypto/Certificates/DERHelpers.hpp"

namespace corvantis::crypto {

namespace {

X509* parse(const Certificate& certificate) {
  const Data der = certificate.derData();
  if (der.empty()) return nullptr;
  return decodeDERStrict<X509>(der, d2i_X509, X509_free);
}

bool parseAll(const std::vector<std::shared_ptr<Certificate>>& certificates, std::vector<X509*>& out) {
  for (const auto& certificate : certificates) {
    X509* x509 = certificate ? parse(*certificate) : nullptr;
    if (x509 == nullptr) {
      for (X509* done : out) X509_free(done);
      out.clear();
      return false;
    }
    out.push_back(x509);
  }
  return true;
}

bool isIPAddress(const std::string& host) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// Records every failure and lets OpenSSL go on, so that the whole chain is judged and one
// recoverable problem does not hide a fatal one behind it.
int recordingCallback(int ok, X509_STORE_CTX* ctx) {
  if (ok == 0) {
    auto* errors = static_cast<std::vector<int>*>(X509_STORE_CTX_get_app_data(ctx));
    if (errors != nullptr) errors->push_back(X509_STORE_CTX_get_error(ctx));
  }
  return 1;
}

}  // namespace

bool isFatalVerificationError(int error) {
  switch (error) {
    // A signature that does not check out.
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_CRL_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
    case X509_V_ERR_SIGNATURE_ALGORITHM_MISMATCH:
    // Malformed contents.
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
    case X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD:
    case X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD:
    case X509_V_ERR_INVALID_EXTENSION:
    // Revoked.
    case X509_V_ERR_CERT_REVOKED:
      return true;
    default:
      return false;
  }
}

std::vector<std::shared_ptr<Certificate>> certificateChainList(const std::shared_ptr<Certificate>& head) {
  std::vector<std::shared_ptr<Certificate>> list;
  for (auto link = head; link; link = link->chainedCertificate()) list.push_back(link);
  return list;
}

std::shared_ptr<ServerTrust> ServerTrust::create(const std::vector<std::shared_ptr<Certificate>>& certificates,
                                                 Policy policy) {
  OpenSSL::loadProviders();
  if (certificates.empty()) return nullptr;
  std::vector<X509*> chain;
  if (!parseAll(certificates, chain)) return nullptr;
  return std::shared_ptr<ServerTrust>(new ServerTrust(certificates, std::move(chain), std::move(policy)));
}

ServerTrust::~ServerTrust() {
  for (X509* x509 : chain_) X509_free(x509);
  for (X509* x509 : anchors_) X509_free(x509);
}

bool ServerTrust::setAnchorCertificates(const std::vector<std::shared_ptr<Certificate>>& anchors) {
  std::vector<X509*> parsed;
  if (!parseAll(anchors, parsed)) return false;
  for (X509* x509 : anchors_) X509_free(x509);
  anchors_ = std::move(parsed);
  return true;
}

bool ServerTrust::evaluate() {
  errors_.clear();
  result_ = Result::otherError;
  X509_STORE* store = X509_STORE_new();
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  bool ok = store != nullptr && ctx != nullptr && untrusted != nullptr;
  if (ok && !anchorsOnly_) ok = X509_STORE_set_default_paths(store) == 1;
  for (X509* anchor : anchors_) {
    if (ok) ok = X509_STORE_add_cert(store, anchor) == 1;
  }
  for (std::size_t i = 1; ok && i < chain_.size(); ++i) ok = sk_X509_push(untrusted, chain_[i]) > 0;
  if (ok) ok = X509_STORE_CTX_init(ctx, store, chain_.front(), untrusted) == 1;
  if (ok) {
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    if (policy_.sslServer) {
      ok = X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER) == 1;
      if (ok && policy_.host) {
        ok = isIPAddress(*policy_.host) ? X509_VERIFY_PARAM_set1_ip_asc(param, policy_.host->c_str()) == 1
                                        : X509_VERIFY_PARAM_set1_host(param, policy_.host->c_str(), 0) == 1;
      }
    }
    if (anchorsOnly_) X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  }
  bool trusted = false;
  if (ok) {
    X509_STORE_CTX_set_app_data(ctx, &errors_);
    X509_STORE_CTX_set_verify_cb(ctx, recordingCallback);
    const int verified = X509_verify_cert(ctx);
    if (verified == 1 && errors_.empty()) {
      trusted = true;
      result_ = Result::unspecified;
    } else if (verified < 0 && errors_.empty()) {
      result_ = Result::otherError;
    } else {
      if (errors_.empty()) errors_.push_back(X509_STORE_CTX_get_error(ctx));
      bool fatal = false;
      for (int error : errors_) fatal = fatal || isFatalVerificationError(error);
      result_ = fatal ? Result::fatalTrustFailure : Result::recoverableTrustFailure;
    }
  }
  // The chain's certificates stay owned by chain_; the stack only borrowed them.
  sk_X509_free(untrusted);
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  ERR_clear_error();
  return trusted;
}

}  // namespace corvantis::crypto
