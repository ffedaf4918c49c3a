#include "CorvantisCrypto/PKI/CertificateRequest.hpp"

#include <algorithm>

#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "CorvantisCrypto/Certificates/OpenSSL.hpp"
#include "CorvantisCrypto/Certificates/OpenSSLKey.hpp"
#include "CorvantisCrypto/Certificates/DERHelpers.hpp"
#include "CorvantisCrypto/PKI/NameHelpers.hpp"
#include "CorvantisCrypto/PKI/OpenSSLPointers.hpp"
#include "CorvantisCrypto/Certificates/PEMHelpers.hpp"
#include "CorvantisCrypto/PKI/PKIError.hpp"

namespace corvantis::crypto {

namespace {

constexpr std::string_view kLabel = "CERTIFICATE REQUEST";
constexpr std::pair<std::string_view, std::string_view> kMarkers[] = {
    {"-----BEGIN CERTIFICATE REQUEST-----", "-----END CERTIFICATE REQUEST-----"},
    {"-----BEGIN NEW CERTIFICATE REQUEST-----", "-----END NEW CERTIFICATE REQUEST-----"},
};

std::string joined(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  std::string text;
  for (const auto& name : names) {
    if (!text.empty()) text += ',';
    text += name;
  }
  return text;
}

std::string_view sanPrefix(SubjectAlternativeName::Kind kind) {
  switch (kind) {
    case SubjectAlternativeName::Kind::dns: return "DNS:";
    case SubjectAlternativeName::Kind::ipAddress: return "IP:";
    case SubjectAlternativeName::Kind::uri: return "URI:";
    case SubjectAlternativeName::Kind::email: return "email:";
  }
  return {};
}

using OwnedGeneralNames = std::unique_ptr<GENERAL_NAMES, decltype([](GENERAL_NAMES* names) {
                                            GENERAL_NAMES_free(names);
                                          })>;
using OwnedUsages = std::unique_ptr<EXTENDED_KEY_USAGE, decltype([](EXTENDED_KEY_USAGE* usages) {
                                      EXTENDED_KEY_USAGE_free(usages);
                                    })>;

// One GENERAL_NAME of exactly the text given: no list splitting, no "copy" or section references
// as the configuration syntax would read them.
GENERAL_NAME* generalName(const SubjectAlternativeName& name) {
  if (name.value.find('\0') != std::string::npos) return nullptr;
  GENERAL_NAME* result = GENERAL_NAME_new();
  if (result == nullptr) return nullptr;
  if (name.kind == SubjectAlternativeName::Kind::ipAddress) {
    ASN1_OCTET_STRING* address = a2i_IPADDRESS(name.value.c_str());
    if (address == nullptr) {
      GENERAL_NAME_free(result);
      return nullptr;
    }
    GENERAL_NAME_set0_value(result, GEN_IPADD, address);
    return result;
  }
  ASN1_IA5STRING* text = ASN1_IA5STRING_new();
  if (text == nullptr ||
      ASN1_STRING_set(text, name.value.data(), static_cast<int>(name.value.size())) != 1) {
    ASN1_IA5STRING_free(text);
    GENERAL_NAME_free(result);
    return nullptr;
  }
  const int type = name.kind == SubjectAlternativeName::Kind::dns   ? GEN_DNS
                   : name.kind == SubjectAlternativeName::Kind::uri ? GEN_URI
                                                                    : GEN_EMAIL;
  GENERAL_NAME_set0_value(result, type, text);
  return result;
}

X509_EXTENSION* subjectAlternativeNameExtension(const std::vector<SubjectAlternativeName>& names) {
  OwnedGeneralNames list(GENERAL_NAMES_new());
  if (!list) return nullptr;
  for (const auto& name : names) {
    GENERAL_NAME* entry = generalName(name);
    if (entry == nullptr) return nullptr;
    if (sk_GENERAL_NAME_push(list.get(), entry) <= 0) {
      GENERAL_NAME_free(entry);
      return nullptr;
    }
  }
  return X509V3_EXT_i2d(NID_subject_alt_name, 0, list.get());
}

// In the order of the entry's text: sorted configuration names.
X509_EXTENSION* extendedKeyUsageExtension(const std::set<Certificate::ExtendedKeyUsage>& usages) {
  std::vector<std::pair<std::string, const Certificate::ExtendedKeyUsage*>> sorted;
  for (const auto& usage : usages) sorted.emplace_back(configurationName(usage), &usage);
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  OwnedUsages list(sk_ASN1_OBJECT_new_null());
  if (!list) return nullptr;
  for (const auto& [name, usage] : sorted) {
    // A custom usage is one dotted identifier; a name or a list is not taken from its text.
    const bool custom = usage->kind == Certificate::ExtendedKeyUsage::Kind::customOID;
    if (name.find('\0') != std::string::npos) return nullptr;
    ASN1_OBJECT* object = OBJ_txt2obj(name.c_str(), custom ? 1 : 0);
    if (object == nullptr) return nullptr;
    if (sk_ASN1_OBJECT_push(list.get(), object) <= 0) {
      ASN1_OBJECT_free(object);
      return nullptr;
    }
  }
  return X509V3_EXT_i2d(NID_ext_key_usage, 0, list.get());
}

}  // namespace

std::vector<PKIBuilder::ExtensionEntry> PKIBuilder::extensionEntries(const CertificateProfile& profile) {
  std::vector<ExtensionEntry> entries;
  if (profile.basicConstraints) {
    std::string value = profile.basicConstraints->isCA ? "critical,CA:TRUE" : "critical,CA:FALSE";
    if (profile.basicConstraints->pathLength) value += ",pathlen:" + std::to_string(*profile.basicConstraints->pathLength);
    entries.push_back({NID_basic_constraints, value});
  }
  if (!profile.keyUsage.empty())
    entries.push_back({NID_key_usage, "critical," + joined(keyUsageOpenSSLNames(profile.keyUsage))});
  if (!profile.extendedKeyUsage.empty())
    entries.push_back({NID_ext_key_usage, joined(extendedKeyUsageOpenSSLNames(profile.extendedKeyUsage))});
  if (!profile.subjectAlternativeNames.empty()) {
    std::string value;
    for (const auto& name : profile.subjectAlternativeNames) {
      if (!value.empty()) value += ',';
      value += sanPrefix(name.kind);
      value += name.value;
    }
    entries.push_back({NID_subject_alt_name, value});
  }
  if (profile.includeSubjectKeyIdentifier) entries.push_back({NID_subject_key_identifier, "hash"});
  if (profile.includeAuthorityKeyIdentifier) entries.push_back({NID_authority_key_identifier, "keyid,issuer"});
  if (profile.includeOpenVPNNetscapeCertTypeServer) entries.push_back({NID_netscape_cert_type, "server"});
  if (profile.includeOpenVPNNetscapeCertTypeClient) entries.push_back({NID_netscape_cert_type, "client"});
  return entries;
}

X509_EXTENSION* PKIBuilder::makeExtension(const ExtensionEntry& entry, const CertificateProfile& profile,
                                          X509V3_CTX* context, std::string_view failure) {
  X509_EXTENSION* extension = nullptr;
  if (entry.nid == NID_subject_alt_name) {
    extension = subjectAlternativeNameExtension(profile.subjectAlternativeNames);
  } else if (entry.nid == NID_ext_key_usage) {
    extension = extendedKeyUsageExtension(profile.extendedKeyUsage);
  } else {
    extension = X509V3_EXT_conf_nid(nullptr, context, entry.nid, entry.value.c_str());
  }
  if (extension == nullptr) throw PKIError::opensslFailureWithQueue(failure);
  return extension;
}

void PKIBuilder::addRequestExtensions(const CertificateProfile& profile, X509_REQ* request) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, nullptr, nullptr, request, nullptr, 0);
  using OwnedStack = std::unique_ptr<STACK_OF(X509_EXTENSION), decltype([](STACK_OF(X509_EXTENSION) * stack) {
                                       sk_X509_EXTENSION_pop_free(stack, X509_EXTENSION_free);
                                     })>;
  OwnedStack stack(sk_X509_EXTENSION_new_null());
  if (!stack) throw PKIError::opensslFailure("Unable to allocate CSR extension stack");
  for (const auto& entry : extensionEntries(profile)) {
    X509_EXTENSION* extension = makeExtension(entry, profile, &context, "Unable to create X509 extension");
    if (sk_X509_EXTENSION_push(stack.get(), extension) < 1) {
      X509_EXTENSION_free(extension);
      throw PKIError::opensslFailureWithQueue("Unable to add CSR extension");
    }
  }
  if (X509_REQ_add_extensions(request, stack.get()) != 1)
    throw PKIError::opensslFailureWithQueue("Unable to attach CSR extensions");
}

Data PKIBuilder::makeSigningRequest(const DistinguishedName& subject, const Key& privateKey,
                                    const std::optional<CertificateProfile>& profile, SignatureDigest signatureDigest) {
  OpenSSL::loadProviders();
  if (privateKey.keyClass() != Key::KeyClass::privateKey) throw PKIError::invalidInput("Key is not a private key");
  OwnedX509Request request(X509_REQ_new());
  if (!request) throw PKIError::opensslFailure("Unable to allocate X509 request");
  if (X509_REQ_set_version(request.get(), 0) != 1) throw PKIError::opensslFailureWithQueue("Unable to set CSR version");
  OwnedX509Name name(x509Name(subject));
  if (!name) throw PKIError::invalidInput("Invalid CSR subject");
  if (X509_REQ_set_subject_name(request.get(), name.get()) != 1)
    throw PKIError::opensslFailureWithQueue("Unable to set CSR subject");
  OwnedKey key(privateKey.makeOpenSSLKey());
  if (!key) throw PKIError::opensslFailure("Unable to parse private key");
  if (X509_REQ_set_pubkey(request.get(), key.get()) != 1)
    throw PKIError::opensslFailureWithQueue("Unable to set CSR public key");
  if (profile) addRequestExtensions(*profile, request.get());
  const EVP_MD* digest = messageDigest(privateKey, signatureDigest);
  if (X509_REQ_sign(request.get(), key.get(), digest) < 1) throw PKIError::opensslFailureWithQueue("Unable to sign CSR");
  OwnedBIO bio = newMemoryBIO();
  if (!bio) throw PKIError::opensslFailure("Unable to allocate CSR BIO");
  std::optional<Data> der;
  if (i2d_X509_REQ_bio(bio.get(), request.get()) == 1) der = collectMemoryBIO(bio.get());
  if (!der) throw PKIError::opensslFailure("Unable to encode CSR DER");
  return *der;
}

CertificateRequest CertificateRequest::fromDerData(std::span<const std::uint8_t> derData) {
  OpenSSL::loadProviders();
  OwnedX509Request request(decodeDERStrict<X509_REQ>(derData, d2i_X509_REQ, X509_REQ_free));
  if (!request) throw PKIError::invalidInput("Invalid CSR DER");
  const X509_NAME* name = X509_REQ_get_subject_name(request.get());
  auto subject = name != nullptr ? PKIBuilder::distinguishedName(name) : nullptr;
  if (!subject) throw PKIError::invalidInput("CSR has no valid subject");
  auto opensslKey = OpenSSLKey::create(X509_REQ_get_pubkey(request.get()), Key::KeyClass::publicKey);
  auto publicKey = opensslKey ? Key::fromOpenSSLKey(std::move(opensslKey)) : nullptr;
  if (!publicKey) throw PKIError::invalidInput("CSR has no valid public key");
  CertificateRequest result;
  result.subject_ = std::move(subject);
  result.publicKey_ = std::move(publicKey);
  result.derData_.assign(derData.begin(), derData.end());
  return result;
}

CertificateRequest CertificateRequest::fromPemString(std::string_view pemString) {
  for (const auto& [begin, end] : kMarkers) {
    if (auto der = pemBody(pemString, begin, end)) return fromDerData(*der);
  }
  throw PKIError::invalidInput("Invalid CSR PEM");
}

CertificateRequest::CertificateRequest(const DistinguishedName& subject, const Key& privateKey,
                                       const std::optional<CertificateProfile>& profile,
                                       SignatureDigest signatureDigest)
    : CertificateRequest(fromDerData(PKIBuilder::makeSigningRequest(subject, privateKey, profile, signatureDigest))) {
  requestedProfile_ = profile;
}

std::string CertificateRequest::pemString() const { return pemText(kLabel, derData_); }

}  // namespace corvantis::crypto
