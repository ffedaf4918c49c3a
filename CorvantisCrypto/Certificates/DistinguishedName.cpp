#include "CorvantisCrypto/Certificates/DistinguishedName.hpp"

#include <array>
#include <cctype>

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "CorvantisCrypto/Certificates/TextHelpers.hpp"

namespace corvantis::crypto {

namespace {

using Type = DistinguishedName::AttributeType;

struct TypeRow {
  Type type;
  std::string_view text;
  std::array<std::string_view, 4> names;  // lower case; empty slots unused
  std::string_view oid;
};

constexpr std::array<TypeRow, 7> kTypes = {{
    {Type::commonName, "CommonName", {"cn", "commonname"}, "2.5.4.3"},
    {Type::localityName, "LocalityName", {"l", "localityname"}, "2.5.4.7"},
    {Type::stateOrProvinceName, "StateProvinceName", {"st", "sp", "s", "stateprovincename"}, "2.5.4.8"},
    {Type::organizationName, "OrganizationName", {"o", "organizationname"}, "2.5.4.10"},
    {Type::organizationalUnitName, "OrganizationUnitName", {"ou", "organizationunitname"}, "2.5.4.11"},
    {Type::countryName, "CountryName", {"c", "countryname"}, "2.5.4.6"},
    {Type::email, "EmailAddress", {"e", "mail", "emailaddress"}, "1.2.840.113549.1.9.1"},
}};

std::string lowercased(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool isSeparator(char c) { return c == ' ' || c == ',' || c == ';' || c == '+'; }

}  // namespace

std::string_view rawValue(Type type) {
  for (const auto& row : kTypes) {
    if (row.type == type) return row.text;
  }
  return {};
}

std::optional<Type> attributeTypeFromRawValue(std::string_view text) {
  for (const auto& row : kTypes) {
    if (row.text == text) return row.type;
  }
  return std::nullopt;
}

std::optional<Type> attributeTypeFromAttributeName(std::string_view name) {
  const std::string lower = lowercased(name);
  for (const auto& row : kTypes) {
    if (row.oid == lower) return row.type;
    for (auto candidate : row.names) {
      if (!candidate.empty() && candidate == lower) return row.type;
    }
  }
  return std::nullopt;
}

std::optional<std::string> oidText(const ASN1_OBJECT* object) {
  if (object == nullptr) return std::nullopt;
  std::string buffer(128, '\0');
  int length = OBJ_obj2txt(buffer.data(), static_cast<int>(buffer.size()), object, 1);
  if (length < 1) return std::nullopt;
  if (length >= static_cast<int>(buffer.size())) {
    buffer.assign(static_cast<std::size_t>(length) + 1, '\0');
    length = OBJ_obj2txt(buffer.data(), static_cast<int>(buffer.size()), object, 1);
    if (length < 1) return std::nullopt;
  }
  buffer.resize(buffer.find('\0'));
  return buffer;
}

std::shared_ptr<DistinguishedName> DistinguishedName::fromAttributes(
    const std::map<std::string, std::vector<std::string>>& input) {
  Attributes attributes;
  for (const auto& [name, values] : input) {
    auto type = attributeTypeFromAttributeName(name);
    if (!type) continue;
    auto& list = attributes[*type];
    list.insert(list.end(), values.begin(), values.end());
  }
  if (attributes.empty()) return nullptr;
  return std::make_shared<DistinguishedName>(std::move(attributes));
}

std::shared_ptr<DistinguishedName> DistinguishedName::fromString(std::string_view input) {
  const std::string_view text = trimmingWhitespaceAndNewlines(input);
  if (text.empty()) return nullptr;

  std::map<std::string, std::vector<std::string>> result;
  std::optional<std::string> name;
  std::string buffer;
  bool escapePending = false, inQuotes = false, wasQuoted = false, spacePending = false;
  auto clearFlags = [&] { escapePending = inQuotes = wasQuoted = spacePending = false; };

  // Multi-byte characters never are separators, quotes or backslashes, so bytes will do.
  for (const char c : text) {
    if (spacePending && !isSeparator(c) && c != '=') buffer += ' ';
    if (escapePending) {
      buffer += c;
      escapePending = spacePending = false;
    } else if (c == '\\') {
      escapePending = true;
      spacePending = false;
    } else if (inQuotes) {
      if (c == '"') {
        inQuotes = false;
        wasQuoted = true;
      } else {
        buffer += c;
      }
      escapePending = spacePending = false;
    } else if (c == '"') {
      inQuotes = true;
      escapePending = spacePending = false;
    } else if (c == '=' && !name) {
      name = buffer;
      buffer.clear();
      clearFlags();
    } else if (!isSeparator(c)) {
      buffer += c;
      escapePending = spacePending = false;
    } else if (c == ' ' && !buffer.empty() && buffer.back() != ' ') {
      spacePending = true;
    } else if (!name) {
      clearFlags();
    } else if (!buffer.empty() || wasQuoted) {
      result[*name].push_back(buffer);
      name.reset();
      buffer.clear();
      clearFlags();
    } else {
      clearFlags();
    }
  }
  if (name && !buffer.empty()) result[*name].push_back(buffer);
  return fromAttributes(result);
}

std::shared_ptr<DistinguishedName> DistinguishedName::fromComponents(const Components& components) {
  Attributes attributes;
  const std::pair<Type, const std::optional<std::string>*> given[] = {
      {Type::commonName, &components.commonName},
      {Type::localityName, &components.localityName},
      {Type::stateOrProvinceName, &components.stateOrProvinceName},
      {Type::organizationName, &components.organizationName},
      {Type::organizationalUnitName, &components.organizationalUnitName},
      {Type::countryName, &components.countryName},
      {Type::email, &components.email},
  };
  for (const auto& [type, value] : given) {
    if (value->has_value()) attributes[type] = {**value};
  }
  for (const auto& [type, values] : components.additionalAttributes) {
    if (!values.empty()) attributes[type] = values;
  }
  if (attributes.empty()) return nullptr;
  return std::make_shared<DistinguishedName>(std::move(attributes));
}

std::shared_ptr<DistinguishedName> DistinguishedName::fromX509Name(const X509_NAME* x509Name) {
  if (x509Name == nullptr) return nullptr;
  std::map<std::string, std::vector<std::string>> byIdentifier;
  const int count = X509_NAME_entry_count(x509Name);
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(x509Name, i);
    if (entry == nullptr) continue;
    const ASN1_OBJECT* object = X509_NAME_ENTRY_get_object(entry);
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
    if (object == nullptr || data == nullptr) continue;
    auto key = oidText(object);
    if (!key) continue;
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, data);
    if (length < 0) continue;
    std::string value;
    if (length > 0) {
      if (utf8 == nullptr) continue;
      value = decodingUTF8Lossy({utf8, static_cast<std::size_t>(length)});
    }
    OPENSSL_free(utf8);
    byIdentifier[*key].push_back(std::move(value));
  }
  return fromAttributes(byIdentifier);
}

std::optional<std::string> DistinguishedName::firstValue(AttributeType type) const {
  auto found = attributes_.find(type);
  if (found == attributes_.end() || found->second.empty()) return std::nullopt;
  return found->second.front();
}

bool DistinguishedName::attributesEqual(const Attributes& a, const Attributes& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [type, values] : a) {
    auto other = b.find(type);
    if (other == b.end() || other->second != values) return false;
  }
  return true;
}

bool DistinguishedName::matches(const DistinguishedName& name, bool allowWildcards) const {
  if (attributesEqual(attributes_, name.attributes_)) return true;
  if (!allowWildcards) return false;
  for (const auto& [type, patternValues] : attributes_) {
    auto found = name.attributes_.find(type);
    if (found == name.attributes_.end()) return false;
    const auto& values = found->second;
    if (patternValues.size() == 1) {
      const std::string& pattern = patternValues.front();
      const bool leading = pattern.starts_with('*');
      const bool trailing = pattern.ends_with('*');
      if (leading || trailing) {
        bool passes = true;
        for (const auto& value : values) {
          if (leading && trailing) {
            // "*" alone has an empty middle, which every value contains.
            const std::string middle = pattern.size() >= 2 ? pattern.substr(1, pattern.size() - 2) : std::string();
            passes = value.find(middle) != std::string::npos;
          } else if (leading) {
            passes = value.ends_with(std::string_view(pattern).substr(1));
          } else {
            passes = value.starts_with(std::string_view(pattern).substr(0, pattern.size() - 1));
          }
          if (!passes) break;
        }
        if (!passes) return false;
        continue;
      }
    }
    if (values != patternValues) return false;
  }
  return true;
}

std::string DistinguishedName::description() const {
  std::string text;
  for (const auto& [type, values] : attributes_) {
    if (!text.empty()) text += "; ";
    text += rawValue(type);
    text += "=[";
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) text += ", ";
      text += values[i];
    }
    text += "]";
  }
  return text;
}

}  // namespace corvantis::crypto
