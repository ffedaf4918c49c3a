// An X.500 name over seven attribute types: certificate subjects and issuers, and the patterns
// that pick a certificate by its subject or issuer.
//
//   auto pattern = DistinguishedName::fromString("CN=*.example.com");
//   pattern->matches(*certificateSubject, true);
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

namespace corvantis::crypto {

class DistinguishedName final {
 public:
  enum class AttributeType {
    commonName,
    localityName,
    stateOrProvinceName,
    organizationName,
    organizationalUnitName,
    countryName,
    email,
  };
  using Attributes = std::map<AttributeType, std::vector<std::string>>;

  // Attribute names ("cn", "commonname" ... in any letter case) or dotted identifiers to value
  // lists; names that select no type are dropped. nullptr when nothing is left.
  static std::shared_ptr<DistinguishedName> fromAttributes(const std::map<std::string, std::vector<std::string>>& input);
  // The seven attributes by name; an empty text counts as given. A non-empty list in
  // additionalAttributes replaces the one-text list of its type. nullptr when nothing is given.
  struct Components {
    std::optional<std::string> commonName;
    std::optional<std::string> localityName;
    std::optional<std::string> stateOrProvinceName;
    std::optional<std::string> organizationName;
    std::optional<std::string> organizationalUnitName;
    std::optional<std::string> countryName;
    std::optional<std::string> email;
    Attributes additionalAttributes;
  };
  static std::shared_ptr<DistinguishedName> fromComponents(const Components& components);
  // Text such as CN=John Smith, O="Acme, Inc." with backslash escapes.
  static std::shared_ptr<DistinguishedName> fromString(std::string_view text);
  // Entries keyed by their object identifiers; other attributes are dropped.
  static std::shared_ptr<DistinguishedName> fromX509Name(const X509_NAME* name);

  explicit DistinguishedName(Attributes attributes) : attributes_(std::move(attributes)) {}

  const Attributes& attributes() const { return attributes_; }

  std::optional<std::string> firstValue(AttributeType type) const;
  std::optional<std::string> commonName() const { return firstValue(AttributeType::commonName); }
  std::optional<std::string> localityName() const { return firstValue(AttributeType::localityName); }
  std::optional<std::string> stateOrProvinceName() const { return firstValue(AttributeType::stateOrProvinceName); }
  std::optional<std::string> organizationName() const { return firstValue(AttributeType::organizationName); }
  std::optional<std::string> organizationalUnitName() const {
    return firstValue(AttributeType::organizationalUnitName);
  }
  std::optional<std::string> countryName() const { return firstValue(AttributeType::countryName); }
  std::optional<std::string> email() const { return firstValue(AttributeType::email); }

  // This name taken as a pattern. With wildcards a single value "*x", "x*" or "*x*" asks every
  // value of the other name to end with, begin with or contain x; types only the other name has
  // do not matter.
  bool matches(const DistinguishedName& name, bool allowWildcards) const;

  static bool attributesEqual(const Attributes& a, const Attributes& b);
  friend bool operator==(const DistinguishedName& a, const DistinguishedName& b) {
    return attributesEqual(a.attributes_, b.attributes_);
  }

  // For logs: "CommonName=[a, b]; OrganizationName=[c]".
  std::string description() const;

 private:
  Attributes attributes_;
};

// "CommonName", "LocalityName", "StateProvinceName", "OrganizationName", "OrganizationUnitName",
// "CountryName", "EmailAddress"; the reader matches exactly.
std::string_view rawValue(DistinguishedName::AttributeType type);
std::optional<DistinguishedName::AttributeType> attributeTypeFromRawValue(std::string_view text);
// The type an attribute name (case-insensitive) or dotted identifier selects.
std::optional<DistinguishedName::AttributeType> attributeTypeFromAttributeName(std::string_view name);

// The dotted numeric text of an OpenSSL object.
std::optional<std::string> oidText(const ASN1_OBJECT* object);

}  // namespace corvantis::crypto
