#include "CorvantisCrypto/PKI/NameHelpers.hpp"

#include <utility>

#include <openssl/asn1.h>
#include <openssl/x509.h>

namespace corvantis::crypto {

int appendNameEntry(const std::string& field, const std::string& value, X509_NAME* name) {
  return X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
}

X509_NAME* PKIBuilder::x509Name(const DistinguishedName& name) {
  using Type = DistinguishedName::AttributeType;
  static const std::pair<Type, const char*> order[] = {
      {Type::countryName, "C"},       {Type::stateOrProvinceName, "ST"},    {Type::localityName, "L"},
      {Type::organizationName, "O"},  {Type::organizationalUnitName, "OU"}, {Type::commonName, "CN"},
      {Type::email, "emailAddress"},
  };
  X509_NAME* result = X509_NAME_new();
  if (result == nullptr) return nullptr;
  for (const auto& [type, field] : order) {
    const auto found = name.attributes().find(type);
    if (found == name.attributes().end()) continue;
    for (const auto& value : found->second) {
      if (appendNameEntry(field, value, result) != 1) {
        X509_NAME_free(result);
        return nullptr;
      }
    }
  }
  return result;
}

std::shared_ptr<DistinguishedName> PKIBuilder::distinguishedName(const X509_NAME* name) {
  return DistinguishedName::fromX509Name(name);
}

}  // namespace corvantis::crypto
