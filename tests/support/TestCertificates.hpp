// Certificates made in the test itself: a CA, leaves for a host, chosen validity periods.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace corvantis::crypto::test {

// Builds X.509 key and certificate pairs in memory with OpenSSL and hands them out as PEM text. A
// CA made first is passed as the issuer of later certificates, which take its subject as their
// issuer name and are signed with its key. Without an issuer, a certificate signs itself. Options
// choose names, validity, key usages and key, and shared pointers free the OpenSSL objects with
// their last owner.
struct MadeCertificate {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> certificate;

  std::string certificatePEM() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, certificate.get());
    return drain(bio);
  }
  std::string keyPEM() const {
    BIO* bio = BIO_new(BIO_s_mem());
    // No cipher and no passphrase, so the key is written unencrypted.
    PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    return drain(bio);
  }

 private:
  // Takes over the BIO. The data pointer leads into the BIO's own buffer, so the text is copied
  // before the BIO is freed.
  static std::string drain(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return text;
  }
};

struct CertificateOptions {
  std::string commonName;
  std::vector<std::string> subjectAltNames;  // "DNS:host" or "IP:127.0.0.1"
  bool isCA = false;
  // Both offsets count from the moment of making: by default valid from an hour ago until a day
  // ahead. A notAfter of -60 gives a certificate that expired a minute ago.
  long notBeforeOffsetSeconds = -3600;
  long notAfterOffsetSeconds = 86400;
  bool serverAuth = true;
  bool clientAuth = false;
  long serial = 1;
  // The certificate's key; a fresh P-256 key without one.
  std::shared_ptr<EVP_PKEY> key;
};

inline std::shared_ptr<EVP_PKEY> makeECKey() {
  return std::shared_ptr<EVP_PKEY>(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
}

inline std::shared_ptr<EVP_PKEY> makeRSAKey(unsigned bits = 2048) {
  // The bit count travels through variadic arguments, where OpenSSL reads a size_t; an unsigned
  // would have the wrong width.
  return std::shared_ptr<EVP_PKEY>(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)), EVP_PKEY_free);
}

inline void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context supplies what computed values need: "hash" reads the subject's public key, "keyid"
  // the issuer's key identifier.
  X509V3_set_ctx(&ctx, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (extension != nullptr) {
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
  }
}

// Signed by `issuer`, or self-signed without one.
inline MadeCertificate makeCertificate(const CertificateOptions& options, const MadeCertificate* issuer = nullptr) {
  MadeCertificate made;
  made.key = options.key ? options.key : makeECKey();
  made.certificate = std::shared_ptr<X509>(X509_new(), X509_free);
  X509* x = made.certificate.get();
  // Versions count from zero, so 2 means v3, the version that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), options.serial);
  X509_gmtime_adj(X509_getm_notBefore(x), options.notBeforeOffsetSeconds);
  X509_gmtime_adj(X509_getm_notAfter(x), options.notAfterOffsetSeconds);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(options.commonName.c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->certificate.get()) : name);
  X509_set_pubkey(x, made.key.get());
  X509* issuerCertificate = issuer ? issuer->certificate.get() : x;
  if (options.isCA) {
    addExtension(x, issuerCertificate, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(x, issuerCertificate, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    addExtension(x, issuerCertificate, NID_basic_constraints, "CA:FALSE");
    std::string usage;
    if (options.serverAuth) usage = "serverAuth";
    // Both flags give "serverAuth,clientAuth"; with neither, the extension is left out.
    if (options.clientAuth) usage += usage.empty() ? "clientAuth" : ",clientAuth";
    if (!usage.empty()) addExtension(x, issuerCertificate, NID_ext_key_usage, usage);
  }
  // Needs the public key set above, and comes before signing because the signature covers the
  // extensions.
  addExtension(x, issuerCertificate, NID_subject_key_identifier, "hash");
  if (issuer) addExtension(x, issuerCertificate, NID_authority_key_identifier, "keyid:always");
  if (!options.subjectAltNames.empty()) {
    std::string names;
    for (const auto& entry : options.subjectAltNames) names += (names.empty() ? "" : ",") + entry;
    addExtension(x, issuerCertificate, NID_subject_alt_name, names);
  }
  X509_sign(x, issuer ? issuer->key.get() : made.key.get(), EVP_sha256());
  return made;
}

// The CA and its leaves share an issuer name, so the default serial 100 keeps it distinct from a
// leaf's default 1.
inline MadeCertificate makeCA(const std::string& name, long serial = 100) {
  CertificateOptions options;
  options.commonName = name;
  options.isCA = true;
  options.serial = serial;
  return makeCertificate(options);
}

}  // namespace corvantis::crypto::test
