#include "CorvantisCrypto/Certificates/DistinguishedName.hpp"

#include <gtest/gtest.h>

#include <openssl/x509.h>

namespace corvantis::crypto {
namespace {

using Type = DistinguishedName::AttributeType;
using Attributes = DistinguishedName::Attributes;

TEST(DistinguishedNameTest, AttributeNamesAndTexts) {
  const std::vector<std::pair<std::string, std::optional<Type>>> names = {
      {"cn", Type::commonName},
      {"CN", Type::commonName},
      {"CommonName", Type::commonName},
      {"2.5.4.3", Type::commonName},
      {"l", Type::localityName},
      {"LocalityName", Type::localityName},
      {"2.5.4.7", Type::localityName},
      {"st", Type::stateOrProvinceName},
      {"SP", Type::stateOrProvinceName},
      {"s", Type::stateOrProvinceName},
      {"StateProvinceName", Type::stateOrProvinceName},
      {"2.5.4.8", Type::stateOrProvinceName},
      {"o", Type::organizationName},
      {"organizationname", Type::organizationName},
      {"2.5.4.10", Type::organizationName},
      {"Ou", Type::organizationalUnitName},
      {"organizationunitname", Type::organizationalUnitName},
      {"2.5.4.11", Type::organizationalUnitName},
      {"C", Type::countryName},
      {"countryName", Type::countryName},
      {"2.5.4.6", Type::countryName},
      {"E", Type::email},
      {"mail", Type::email},
      {"emailAddress", Type::email},
      {"1.2.840.113549.1.9.1", Type::email},
      // The X.520 long forms are not the ones this library knows.
      {"stateorprovincename", std::nullopt},
      {"organizationalunitname", std::nullopt},
      {"dc", std::nullopt},
      {"serialNumber", std::nullopt},
      {"title", std::nullopt},
      {" cn", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, type] : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(attributeTypeFromAttributeName(name), type);
  }
  const std::vector<std::pair<Type, std::string>> texts = {
      {Type::commonName, "CommonName"},
      {Type::localityName, "LocalityName"},
      {Type::stateOrProvinceName, "StateProvinceName"},
      {Type::organizationName, "OrganizationName"},
      {Type::organizationalUnitName, "OrganizationUnitName"},
      {Type::countryName, "CountryName"},
      {Type::email, "EmailAddress"},
  };
  for (const auto& [type, text] : texts) {
    EXPECT_EQ(rawValue(type), text);
    EXPECT_EQ(attributeTypeFromRawValue(text), type);
  }
  EXPECT_FALSE(attributeTypeFromRawValue("commonName"));
}

TEST(DistinguishedNameTest, ParsesText) {
  struct Case {
    std::string text;
    std::optional<Attributes> expected;  // nullopt: no name
  };
  const std::vector<Case> cases = {
      {"CN=John Smith, O=Acme", Attributes{{Type::commonName, {"John Smith"}}, {Type::organizationName, {"Acme"}}}},
      {"cn=John Smith, o=Acme", Attributes{{Type::commonName, {"John Smith"}}, {Type::organizationName, {"Acme"}}}},
      {"commonname=John Smith;O=Acme",
       Attributes{{Type::commonName, {"John Smith"}}, {Type::organizationName, {"Acme"}}}},
      {"  CN  =   John    Smith  ,   O = Acme  ",
       Attributes{{Type::commonName, {"John Smith"}}, {Type::organizationName, {"Acme"}}}},
      {"CN=a\\, b", Attributes{{Type::commonName, {"a, b"}}}},
      {"CN=\"Acme, Inc.; Ltd + Co\"", Attributes{{Type::commonName, {"Acme, Inc.; Ltd + Co"}}}},
      {"CN=\"  spaced  \"", Attributes{{Type::commonName, {"  spaced  "}}}},
      {"CN=\"say \\\"hi\\\"\"", Attributes{{Type::commonName, {"say \"hi\""}}}},
      {"CN=a=b", Attributes{{Type::commonName, {"a=b"}}}},
      {"OU=first,OU=second", Attributes{{Type::organizationalUnitName, {"first", "second"}}}},
      {"CN=x+OU=y", Attributes{{Type::commonName, {"x"}}, {Type::organizationalUnitName, {"y"}}}},
      {"CN=\"\"", std::nullopt},
      {"CN=\"\", O=Acme", Attributes{{Type::commonName, {""}}, {Type::organizationName, {"Acme"}}}},
      {"/CN=John/O=Acme", std::nullopt},
      {"stray, CN=John", std::nullopt},
      {"stray, CN=John, O=Acme", Attributes{{Type::organizationName, {"Acme"}}}},
      {"C=DE, ST=Bayern, L=München, E=a@b.example",
       Attributes{{Type::countryName, {"DE"}},
                  {Type::stateOrProvinceName, {"Bayern"}},
                  {Type::localityName, {"München"}},
                  {Type::email, {"a@b.example"}}}},
      {"CN=a\\\\b", Attributes{{Type::commonName, {"a\\b"}}}},
      // A trailing backslash and an open quote are read by the same rules.
      {"CN=trailing\\", Attributes{{Type::commonName, {"trailing"}}}},
      {"CN=\"unbalanced, O=x", Attributes{{Type::commonName, {"unbalanced, O=x"}}}},
      {"no equals sign", std::nullopt},
      {"DC=example, DC=com", std::nullopt},
      {"", std::nullopt},
      {" \n ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto name = DistinguishedName::fromString(c.text);
    if (!c.expected) {
      EXPECT_EQ(name, nullptr) << name->description();
      continue;
    }
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->attributes(), *c.expected) << name->description();
  }
}

TEST(DistinguishedNameTest, BuildsFromMaps) {
  EXPECT_EQ(DistinguishedName::fromAttributes({{"dc", {"x"}}, {"title", {"y"}}}), nullptr);
  EXPECT_EQ(DistinguishedName::fromAttributes({}), nullptr);
  auto name = DistinguishedName::fromAttributes({{"CN", {"a", "b"}}, {"commonname", {"c"}}, {"serial", {"1"}}});
  ASSERT_NE(name, nullptr);
  const auto& values = name->attributes().at(Type::commonName);
  ASSERT_EQ(values.size(), 3u);
  // Each entry keeps its own order; the order between entries is not promised.
  const auto a = std::find(values.begin(), values.end(), "a");
  const auto b = std::find(values.begin(), values.end(), "b");
  EXPECT_LT(a, b);
  EXPECT_NE(std::find(values.begin(), values.end(), "c"), values.end());
  EXPECT_EQ(name->attributes().size(), 1u);

  auto empty = DistinguishedName::fromAttributes({{"O", {}}});
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->organizationName(), std::nullopt);
  EXPECT_EQ(name->commonName(), values.front());
  EXPECT_EQ(name->email(), std::nullopt);
}

TEST(DistinguishedNameTest, ReadsOpenSSLNamesInEntryOrder) {
  EXPECT_EQ(DistinguishedName::fromX509Name(nullptr), nullptr);
  X509_NAME* x509 = X509_NAME_new();
  auto add = [&](const char* field, const std::string& value, int type = MBSTRING_UTF8) {
    ASSERT_EQ(X509_NAME_add_entry_by_txt(x509, field, type, reinterpret_cast<const unsigned char*>(value.data()),
                                         static_cast<int>(value.size()), -1, 0),
              1);
  };
  add("CN", "first");
  add("DC", "dropped");
  add("O", "Acme");
  add("CN", "second");
  add("L", "Zürich");
  add("emailAddress", "x@y.example", MBSTRING_ASC);
  auto name = DistinguishedName::fromX509Name(x509);
  X509_NAME_free(x509);
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->attributes(), (Attributes{{Type::commonName, {"first", "second"}},
                                            {Type::organizationName, {"Acme"}},
                                            {Type::localityName, {"Zürich"}},
                                            {Type::email, {"x@y.example"}}}));

  X509_NAME* onlyUnknown = X509_NAME_new();
  X509_NAME_add_entry_by_txt(onlyUnknown, "DC", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("x"), 1, -1, 0);
  EXPECT_EQ(DistinguishedName::fromX509Name(onlyUnknown), nullptr);
  X509_NAME_free(onlyUnknown);

  // A long dotted identifier needs the second, larger buffer.
  std::string longOID = "1.3.6.1.4.1";
  while (longOID.size() < 200) longOID += ".123456789";
  ASN1_OBJECT* object = OBJ_txt2obj(longOID.c_str(), 1);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(oidText(object), longOID);
  ASN1_OBJECT_free(object);
  EXPECT_EQ(oidText(OBJ_nid2obj(NID_commonName)), "2.5.4.3");
  EXPECT_EQ(oidText(nullptr), std::nullopt);
}

TEST(DistinguishedNameTest, MatchesPatterns) {
  auto name = [](const char* text) {
    auto parsed = DistinguishedName::fromString(text);
    EXPECT_NE(parsed, nullptr) << text;
    return parsed;
  };
  struct Case {
    const char* pattern;
    const char* subject;
    bool withWildcards;
    bool withoutWildcards;
  };
  const Case cases[] = {
      {"CN=vpn.example.com, O=Acme", "O=Acme, CN=vpn.example.com", true, true},
      {"CN=*.example.com", "CN=vpn.example.com", true, false},
      {"CN=*.example.com", "CN=vpn.example.org", false, false},
      {"CN=*.example.com", "CN=a.example.com, CN=b.example.com", true, false},
      {"CN=*.example.com", "CN=a.example.com, CN=b.example.org", false, false},
      {"CN=vpn*", "CN=vpn.example.com", true, false},
      {"CN=*example*", "CN=vpn.example.com", true, false},
      {"CN=*EXAMPLE*", "CN=vpn.example.com", false, false},
      {"CN=*", "CN=anything", true, false},
      {"CN=**", "CN=anything", true, false},
      {"CN=vpn.example.com", "CN=vpn.example.com, O=Acme", true, false},
      {"CN=*.example.com, OU=Ops", "CN=vpn.example.com", false, false},
      {"OU=a, OU=b", "OU=a, OU=b, CN=x", true, false},
      {"OU=a, OU=b", "OU=b, OU=a", false, false},
      {"OU=a, OU=*", "OU=a, OU=b", false, false},  // two values: compared literally
      {"CN=Vpn.Example.Com", "CN=vpn.example.com", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " against " + c.subject);
    auto pattern = name(c.pattern);
    auto subject = name(c.subject);
    EXPECT_EQ(pattern->matches(*subject, true), c.withWildcards);
    EXPECT_EQ(pattern->matches(*subject, false), c.withoutWildcards);
    EXPECT_EQ(*pattern == *subject, c.withoutWildcards);
  }
  // An empty value list on the name's side passes the wildcard tests.
  auto emptyList = DistinguishedName::fromAttributes({{"CN", {}}});
  EXPECT_TRUE(name("CN=*.example.com")->matches(*emptyList, true));
  EXPECT_FALSE(name("CN=vpn")->matches(*emptyList, true));
}

}  // namespace
}  // namespace corvantis::crypto
