#include "CorvantisCrypto/PKI/NameHelpers.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "CorvantisCrypto/Certificates/Certificate.hpp"
#include "CorvantisCrypto/PKI/PKIHelpers.hpp"
#include "PKITestSupport.hpp"

namespace corvantis::crypto {
namespace {

using Type = DistinguishedName::AttributeType;

std::string oneLine(const X509_NAME* name) {
  BIO* bio = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return text;
}

TEST(DistinguishedNameBuilderTest, ComponentsAndAdditionalAttributes) {
  const auto all = DistinguishedName::fromComponents(
      {"cn", "l", "st", "o", "ou", "DE", "a@b.c", {}});
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(all->attributes().size(), 7u);
  EXPECT_EQ(all->countryName(), "DE");

  const auto replaced = DistinguishedName::fromComponents({.commonName = "one", .additionalAttributes = {{Type::commonName, {"x", "y"}}}});
  ASSERT_NE(replaced, nullptr);
  EXPECT_EQ(replaced->attributes().at(Type::commonName), (std::vector<std::string>{"x", "y"}));

  const auto kept = DistinguishedName::fromComponents({.commonName = "one", .additionalAttributes = {{Type::commonName, {}}}});
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->attributes().at(Type::commonName), (std::vector<std::string>{"one"}));

  const auto empty = DistinguishedName::fromComponents({.organizationName = ""});
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->organizationName(), "");
  EXPECT_EQ(DistinguishedName::fromComponents({}), nullptr);
}

TEST(NameConversionTest, RoundTripInOpenSSLOrder) {
  const auto name = DistinguishedName::fromComponents(
      {.commonName = "Zoë", .organizationName = "Acme, Inc.", .countryName = "CH", .email = "x@y.z",
       .additionalAttributes = {{Type::organizationalUnitName, {"B", "A"}}}});
  ASSERT_NE(name, nullptr);
  X509_NAME* x509 = PKIBuilder::x509Name(*name);
  ASSERT_NE(x509, nullptr);
  ASSERT_EQ(X509_NAME_entry_count(x509), 6);
  const int expected[] = {NID_countryName, NID_organizationName, NID_organizationalUnitName,
                          NID_organizationalUnitName, NID_commonName, NID_pkcs9_emailAddress};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(x509, i))), expected[i]) << i;
    EXPECT_EQ(X509_NAME_ENTRY_set(X509_NAME_get_entry(x509, i)), i) << "one value per RDN";
  }
  EXPECT_NE(oneLine(x509).find("CN=Zoë"), std::string::npos) << oneLine(x509);
  const auto back = PKIBuilder::distinguishedName(x509);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(*back, *name);
  EXPECT_EQ(back->attributes().at(Type::organizationalUnitName), (std::vector<std::string>{"B", "A"}));

  // A country name OpenSSL refuses (longer than two letters) gives no name.
  const auto badCountry = DistinguishedName::fromComponents({.countryName = "DEU"});
  EXPECT_EQ(PKIBuilder::x509Name(*badCountry), nullptr);

  // Attributes outside the seven are dropped; only such attributes give none.
  X509_NAME_add_entry_by_txt(x509, "serialNumber", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("42"), -1, -1, 0);
  EXPECT_EQ(*PKIBuilder::distinguishedName(x509), *name);
  X509_NAME_free(x509);
  X509_NAME* onlySerial = X509_NAME_new();
  EXPECT_EQ(appendNameEntry("serialNumber", "42", onlySerial), 1);
  EXPECT_EQ(PKIBuilder::distinguishedName(onlySerial), nullptr);
  EXPECT_EQ(appendNameEntry("noSuchField", "x", onlySerial), 0);
  X509_NAME_free(onlySerial);
}

std::vector<std::shared_ptr<Certificate>> threeCertificates() {
  std::string command;
  for (const char* name : {"a", "b", "c"}) {
    command += std::string("openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ") +
               name + ".key -subj /CN=" + name + " -days 1 -out " + name + ".pem 2>/dev/null && ";
  }
  const auto run = testing::runOpenSSLOn({}, command + "cat a.pem b.pem c.pem");
  EXPECT_EQ(run.status, 0) << run.output;
  std::vector<std::shared_ptr<Certificate>> certificates;
  for (auto next = Certificate::fromPemString(run.output); next; next = next->chainedCertificate())
    certificates.push_back(next);
  for (const auto& certificate : certificates) certificate->setChain({});
  return certificates;
}

TEST(CertificateChainTest, SetChainAndChainPEM) {
  const auto certificates = threeCertificates();
  ASSERT_EQ(certificates.size(), 3u);
  const auto& a = certificates[0];
  const auto& b = certificates[1];
  const auto& c = certificates[2];
  EXPECT_EQ(a->chainPEM(), "");

  a->setChain({b});
  EXPECT_EQ(a->chainPEM(), b->pemString());
  const std::string block = a->chainPEM();
  EXPECT_EQ(block.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  EXPECT_NE(block.back(), '\n');
  const std::string body = block.substr(28, block.find("\n-----END") - 28);
  for (std::size_t start = 0;;) {
    const std::size_t end = body.find("\r\n", start);
    if (end == std::string::npos) {
      EXPECT_LE(body.size() - start, 64u);
      break;
    }
    EXPECT_EQ(end - start, 64u);
    start = end + 2;
  }

  b->setChain({c});
  a->setChain({b});  // the last one keeps its own link
  EXPECT_EQ(a->chainedCertificates(), (std::vector<std::shared_ptr<Certificate>>{b, c}));
  EXPECT_EQ(a->chainPEM(), b->pemString() + "\n" + c->pemString());

  // Links that would close a cycle are cut where the cycle would close.
  c->setChain({a});
  EXPECT_EQ(c->chainedCertificates(), (std::vector<std::shared_ptr<Certificate>>{a, b}));
  EXPECT_EQ(b->chainedCertificate(), nullptr);
  a->setChain({b, b});
  EXPECT_EQ(a->chainedCertificates(), (std::vector<std::shared_ptr<Certificate>>{b}));
  a->setChain({a});
  EXPECT_TRUE(a->chainedCertificates().empty());

  a->setChain({});
  EXPECT_EQ(a->chainedCertificate(), nullptr);
  c->setChain({});
}

TEST(DHParametersTest, DecodersTakeOnlyWholeDHParameters) {
  const auto pem = testing::runOpenSSLOn({}, "openssl genpkey -genparam -algorithm DH -pkeyopt dh_param:ffdhe2048");
  ASSERT_EQ(pem.status, 0);
  const Data pemBytes(pem.output.begin(), pem.output.end());
  const auto der = testing::runOpenSSLOn(pemBytes, "openssl dhparam -in in -outform DER");
  ASSERT_EQ(der.status, 0);
  Data derBytes(der.output.begin(), der.output.end());
  const auto ec = testing::runOpenSSLOn({}, "openssl ecparam -name prime256v1");
  const Data ecBytes(ec.output.begin(), ec.output.end());
  Data trailing = derBytes;
  trailing.push_back(0);

  const struct {
    const char* name;
    EVP_PKEY* (*decoder)(std::span<const std::uint8_t>);
    Data input;
    bool decodes;
  } cases[] = {
      {"pem", PKIBuilder::decodeDHParametersPEM, pemBytes, true},
      {"der", PKIBuilder::decodeDHParametersDER, derBytes, true},
      {"der + 0", PKIBuilder::decodeDHParametersDER, trailing, false},
      {"pem as der", PKIBuilder::decodeDHParametersDER, pemBytes, false},
      {"ec pem", PKIBuilder::decodeDHParametersPEM, ecBytes, false},
      {"empty pem", PKIBuilder::decodeDHParametersPEM, {}, false},
      {"empty der", PKIBuilder::decodeDHParametersDER, {}, false},
  };
  for (const auto& c : cases) {
    EVP_PKEY* parameters = c.decoder(c.input);
    EXPECT_EQ(parameters != nullptr, c.decodes) << c.name;
    if (parameters != nullptr) {
      EXPECT_EQ(EVP_PKEY_get_base_id(parameters), EVP_PKEY_DH);
      EXPECT_EQ(EVP_PKEY_get_bits(parameters), 2048);
    }
    EVP_PKEY_free(parameters);
  }
}

TEST(DHParametersTest, ProgressCallbackStopsWhenAsked) {
  EXPECT_EQ(PKIBuilder::keyGenerationProgressCallback(nullptr), 0);
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_DH, nullptr);
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(PKIBuilder::keyGenerationProgressCallback(context), 1);

  int calls = 0;
  PKIBuilder::DiffieHellmanGenerationCallbackContext generation{[&calls](std::int32_t, std::int32_t) {
    return ++calls < 3 ? 1 : 0;
  }};
  EVP_PKEY_CTX_set_app_data(context, &generation);
  EXPECT_EQ(PKIBuilder::keyGenerationProgressCallback(context), 1);
  EXPECT_EQ(PKIBuilder::keyGenerationProgressCallback(context), 1);
  EXPECT_FALSE(generation.wasCancelled);
  EXPECT_EQ(PKIBuilder::keyGenerationProgressCallback(context), 0);
  EXPECT_TRUE(generation.wasCancelled);
  EVP_PKEY_CTX_free(context);
}

}  // namespace
}  // namespace corvantis::crypto
