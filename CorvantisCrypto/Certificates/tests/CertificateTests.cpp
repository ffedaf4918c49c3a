#include "CorvantisCrypto/Certificates/Certificate.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <openssl/objects.h>

#include <ctime>
#include <sstream>

#include "CorvantisCrypto/Certificates/Base64.hpp"
#include "CorvantisCrypto/Certificates/Digest.hpp"
#include "CorvantisCrypto/Certificates/OpenSSLCertificate.hpp"
#include "tests/support/CertificateTestSupport.hpp"

namespace corvantis::crypto {
namespace {

using test::bytes;
using test::ScratchFolder;
using Algorithm = Certificate::Algorithm;
using Preferred = Certificate::PreferredBacking;
using Date = Certificate::Date;

const char* const kFullSubject =
    "/CN=first/CN=second/O=Acme/OU=a/OU=b/C=DE/ST=Bayern/L=Munich/emailAddress=ops@example.com";

struct Fixture {
  std::string file;
  std::string command;  // openssl arguments that write `file`
  Algorithm algorithm;
  Key::KeyType keyType;
};

const std::vector<Fixture>& fixtures() {
  static const std::vector<Fixture> list = {
      {"rsa-sha256.pem", "req -x509 -new -key rsa.pem -subj '" + std::string(kFullSubject) + "' -set_serial 0 -sha256",
       Algorithm::sha256WithRsaEncryption, Key::KeyType::rsa},
      {"rsa-sha1.pem", "req -x509 -new -key rsa.pem -subj /O=NoCommonName -set_serial 255 -sha1",
       Algorithm::sha1WithRsaEncryption, Key::KeyType::rsa},
      {"rsa-sha224.pem", "req -x509 -new -key rsa.pem -subj /CN=vpn.example.com -set_serial 0x0123456789ABCDEF0123 -sha224",
       Algorithm::sha224WithRsaEncryption, Key::KeyType::rsa},
      {"rsa-sha384.pem", "req -x509 -new -key rsa.pem -subj /CN=a.example.org -sha384", Algorithm::sha384WithRsaEncryption,
       Key::KeyType::rsa},
      {"rsa-sha512.pem", "req -x509 -new -key rsa.pem -subj /CN=sha512 -sha512", Algorithm::sha512WithRsaEncryption,
       Key::KeyType::rsa},
      {"rsa-md5.pem", "req -x509 -new -key rsa.pem -subj /CN=md5 -md5", Algorithm::md5WithRsaEncryption,
       Key::KeyType::rsa},
      {"rsa-pss.pem", "req -x509 -new -key rsa.pem -subj /CN=pss -sigopt rsa_padding_mode:pss -sha256",
       Algorithm::unknown, Key::KeyType::rsa},
      {"ec-sha1.pem", "req -x509 -new -key ec.pem -subj /CN=ec1 -sha1", Algorithm::ecdsaWithSha1, Key::KeyType::ec},
      {"ec-sha224.pem", "req -x509 -new -key ec.pem -subj /CN=ec224 -sha224", Algorithm::ecdsaWithSha224,
       Key::KeyType::ec},
      {"ec-sha256.pem", "req -x509 -new -key ec.pem -subj /CN=ec256 -sha256", Algorithm::ecdsaWithSha256,
       Key::KeyType::ec},
      {"ec-sha384.pem", "req -x509 -new -key ec.pem -subj /CN=ec384 -sha384", Algorithm::ecdsaWithSha384,
       Key::KeyType::ec},
      {"ec-sha512.pem", "req -x509 -new -key ec.pem -subj /CN=ec512 -sha512", Algorithm::ecdsaWithSha512,
       Key::KeyType::ec},
      {"dsa-sha1.pem", "req -x509 -new -key dsa.pem -subj /CN=dsa1 -sha1", Algorithm::dsaWithSha1, Key::KeyType::dsa},
      {"dsa-sha224.pem", "req -x509 -new -key dsa.pem -subj /CN=dsa224 -sha224", Algorithm::dsaWithSha224,
       Key::KeyType::dsa},
      {"dsa-sha256.pem", "req -x509 -new -key dsa.pem -subj /CN=dsa256 -sha256", Algorithm::dsaWithSha256,
       Key::KeyType::dsa},
      {"ed25519.pem", "req -x509 -new -key ed25519.pem -subj /CN=ed25519", Algorithm::ed25519, Key::KeyType::ed25519},
      {"ed448.pem", "req -x509 -new -key ed448.pem -subj /CN=ed448", Algorithm::ed448, Key::KeyType::ed448},
      // Past 2049 the end date is a GeneralizedTime.
      {"ec-long.pem", "req -x509 -new -key ec.pem -subj /CN=long -sha256 -days 40000", Algorithm::ecdsaWithSha256,
       Key::KeyType::ec},
  };
  return list;
}

class CertificateFixtures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new ScratchFolder;
    const std::vector<std::string> keys = {
        "genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.pem",
        "genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem",
        "genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:2048 -out dsa-params.pem",
        "genpkey -paramfile dsa-params.pem -out dsa.pem",
        "genpkey -algorithm ED25519 -out ed25519.pem",
        "genpkey -algorithm ED448 -out ed448.pem",
    };
    for (const auto& command : keys) run(command);
    for (const auto& fixture : fixtures()) {
      const bool hasDays = fixture.command.find("-days") != std::string::npos;
      run(fixture.command + (hasDays ? "" : " -days 30") + " -out " + fixture.file);
    }
  }
  static void TearDownTestSuite() {
    delete scratch_;
    scratch_ = nullptr;
  }

  static std::string run(const std::string& arguments) {
    auto result = test::runCommand("cd " + scratch_->path().string() + " && openssl " + arguments + " 2>/dev/null");
    EXPECT_EQ(result.exitCode, 0) << arguments;
    return result.output;
  }
  // The text after "=" of a one-line answer such as "serial=00".
  static std::string value(const std::string& line) {
    std::string text = line.substr(line.find('=') + 1);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }
  static std::string withoutColons(std::string text) {
    std::erase(text, ':');
    return text;
  }
  static Date parseOpenSSLDate(const std::string& text) {
    std::tm parts{};
    EXPECT_NE(strptime(text.c_str(), "%b %e %H:%M:%S %Y GMT", &parts), nullptr) << text;
    return std::chrono::system_clock::from_time_t(timegm(&parts));
  }
  static std::shared_ptr<Certificate> load(const std::string& file) {
    auto certificate = Certificate::fromContentsOf(scratch_->path() / file);
    EXPECT_NE(certificate, nullptr) << file;
    return certificate;
  }
  static std::string text(const std::string& file) {
    const Data d = scratch_->read(file);
    return std::string(d.begin(), d.end());
  }

  static ScratchFolder* scratch_;
};

ScratchFolder* CertificateFixtures::scratch_ = nullptr;

std::string hexOf(const Data& data) {
  std::string text = test::hex(data);
  return text;
}

// Serial, dates, fingerprints, key digests, algorithm and subject line, each against what the
// openssl command prints for the same file.
TEST_F(CertificateFixtures, FieldsEqualWhatOpenSSLPrints) {
  for (const auto& fixture : fixtures()) {
    SCOPED_TRACE(fixture.file);
    auto certificate = load(fixture.file);
    ASSERT_NE(certificate, nullptr);
    const std::string& f = fixture.file;
    EXPECT_EQ(certificate->backing(), Certificate::Backing::openSSL);

    EXPECT_EQ(certificate->serialNumberString(), value(run("x509 -in " + f + " -noout -serial")));
    EXPECT_EQ(certificate->sha1Fingerprint(), withoutColons(value(run("x509 -in " + f + " -noout -fingerprint -sha1"))));
    EXPECT_EQ(certificate->sha256Fingerprint(),
              withoutColons(value(run("x509 -in " + f + " -noout -fingerprint -sha256"))));
    EXPECT_EQ(certificate->notBefore(), parseOpenSSLDate(value(run("x509 -in " + f + " -noout -startdate"))));
    EXPECT_EQ(certificate->notAfter(), parseOpenSSLDate(value(run("x509 -in " + f + " -noout -enddate"))));

    const std::string pipeline = "x509 -in " + f + " -noout -pubkey | openssl pkey -pubin -outform DER | openssl dgst ";
    auto digestHex = [&](const char* digest) {
      const std::string out = run(pipeline + digest + " -r");
      return out.substr(0, out.find(' '));
    };
    ASSERT_TRUE(certificate->publicKeySHA256());
    EXPECT_EQ(hexOf(*certificate->publicKeySHA256()), digestHex("-sha256"));
    EXPECT_EQ(hexOf(*certificate->publicKeySHA1()), digestHex("-sha1"));

    EXPECT_EQ(certificate->signatureAlgorithm(), fixture.algorithm);
    auto oid = certificate->certificateBacking()->signatureAlgorithmOID();
    ASSERT_TRUE(oid);
    const std::string textForm = run("x509 -in " + f + " -noout -text");
    const std::string printed = textForm.substr(textForm.find("Signature Algorithm: ") + 21);
    EXPECT_EQ(printed.substr(0, printed.find_first_of(" \n")), OBJ_nid2ln(OBJ_txt2nid(oid->c_str())));

    const std::string oneLine = value(run("x509 -in " + f + " -noout -subject -nameopt compat"));
    EXPECT_EQ(certificate->shortDescriptionIfAvailable(), oneLine);
    EXPECT_EQ(certificate->longDescription(), oneLine);
    EXPECT_EQ(certificate->description(), oneLine);

    auto key = certificate->publicKey();
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->keyType(), fixture.keyType);
    EXPECT_EQ(key->keyClass(), Key::KeyClass::publicKey);
  }
}

TEST_F(CertificateFixtures, SerialNumbers) {
  struct Case {
    std::string file;
    Data data;
    std::string text;
  };
  const Case cases[] = {
      {"rsa-sha256.pem", Data{0x00}, "00"},  // serial 0 is one zero byte
      {"rsa-sha1.pem", Data{0xFF}, "FF"},    // DER 00 FF loses its sign byte
      {"rsa-sha224.pem", test::unhex("0123456789abcdef0123"), "0123456789ABCDEF0123"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto certificate = load(c.file);
    EXPECT_EQ(certificate->serialNumberData(), c.data);
    EXPECT_EQ(certificate->serialNumberString(), c.text);
    EXPECT_EQ(certificate->serialNumber(), BigNumber::fromData(c.data));
  }
  EXPECT_EQ(load("rsa-sha224.pem")->serialNumber()->string(16, true), "123456789ABCDEF0123");
}

TEST_F(CertificateFixtures, SubjectIssuerAndMatching) {
  auto full = load("rsa-sha256.pem");
  EXPECT_EQ(full->commonName(), "first");
  EXPECT_EQ(full->subjectSummary(), "first");
  EXPECT_EQ(full->emailAddress(), "ops@example.com");
  auto subject = full->subject();
  ASSERT_NE(subject, nullptr);
  using Type = DistinguishedName::AttributeType;
  EXPECT_EQ(subject->attributes(), (DistinguishedName::Attributes{{Type::commonName, {"first", "second"}},
                                                                  {Type::organizationName, {"Acme"}},
                                                                  {Type::organizationalUnitName, {"a", "b"}},
                                                                  {Type::countryName, {"DE"}},
                                                                  {Type::stateOrProvinceName, {"Bayern"}},
                                                                  {Type::localityName, {"Munich"}},
                                                                  {Type::email, {"ops@example.com"}}}));
  ASSERT_NE(full->issuer(), nullptr);
  EXPECT_EQ(*full->issuer(), *subject);  // self-signed

  auto noCommonName = load("rsa-sha1.pem");
  EXPECT_EQ(noCommonName->commonName(), std::nullopt);
  EXPECT_EQ(noCommonName->subjectSummary(), "/O=NoCommonName");

  const CertificateList all = {full, noCommonName, load("rsa-sha224.pem"), load("rsa-sha384.pem")};
  auto wildcard = DistinguishedName::fromString("CN=*.example.com");
  auto matched = certificatesMatchingSubject(*wildcard, all);
  ASSERT_EQ(matched.size(), 1u);
  EXPECT_EQ(matched[0], all[2]);
  EXPECT_EQ(certificatesMatchingIssuer(*wildcard, all), matched);
  EXPECT_TRUE(full->subjectMatches(*DistinguishedName::fromString("O=Acme, OU=a, OU=b")));
  EXPECT_FALSE(full->subjectMatches(*DistinguishedName::fromString("O=Acme, OU=b")));
  EXPECT_TRUE(certificatesMatchingSubject(*DistinguishedName::fromString("CN=*.example.net"), all).empty());

  const std::string sha1 = full->sha1Fingerprint();
  const std::string sha256 = full->sha256Fingerprint();
  EXPECT_EQ(sha1.size(), 40u);
  EXPECT_EQ(sha256.size(), 64u);
  EXPECT_TRUE(full->matchesFingerprint(sha1));
  EXPECT_TRUE(full->matchesFingerprint(sha256));
  std::string lower = sha1;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(lower, sha1);
  EXPECT_FALSE(full->matchesFingerprint(lower));
  EXPECT_FALSE(full->matchesFingerprint(sha1.substr(0, 2) + ":" + sha1.substr(2)));
  EXPECT_FALSE(full->matchesFingerprint(""));
  EXPECT_EQ(certificatesMatchingFingerprint(sha256, all), (CertificateList{full}));
}

TEST_F(CertificateFixtures, ExpiryAtTheSecond) {
  auto certificate = load("ec-sha256.pem");
  const Date end = *certificate->notAfter();
  EXPECT_FALSE(certificate->isExpired(end));
  EXPECT_TRUE(certificate->isExpired(end + std::chrono::seconds(1)));
  EXPECT_FALSE(certificate->isExpired());
  EXPECT_LT(*certificate->notBefore(), std::chrono::system_clock::now() + std::chrono::minutes(1));
  const auto longEnd = std::chrono::floor<std::chrono::days>(*load("ec-long.pem")->notAfter());
  EXPECT_GT(std::chrono::year_month_day(longEnd).year(), std::chrono::year(2100));
}

TEST_F(CertificateFixtures, PEMChainsReadAsAWhole) {
  const std::string a = text("rsa-sha256.pem"), b = text("ec-sha256.pem"), c = text("ed25519.pem");
  auto chain = Certificate::fromPemString("leading words\n" + a + "between\n" + b + c + "trailing");
  ASSERT_NE(chain, nullptr);
  ASSERT_NE(chain->chainedCertificate(), nullptr);
  ASSERT_NE(chain->chainedCertificate()->chainedCertificate(), nullptr);
  EXPECT_EQ(chain->chainedCertificate()->chainedCertificate()->chainedCertificate(), nullptr);
  const std::vector<Data> expected = {load("rsa-sha256.pem")->derData(), load("ec-sha256.pem")->derData(),
                                      load("ed25519.pem")->derData()};
  EXPECT_EQ(chain->derChain(), expected);
  std::vector<std::string> expectedBase64;
  for (const auto& der : expected) expectedBase64.push_back(base64Encoded(der));
  EXPECT_EQ(chain->base64DERChain(), expectedBase64);

  // A corrupted second block spoils the whole text, not just its own link.
  std::string corrupted = b;
  corrupted[corrupted.find('\n') + 5] = '*';
  EXPECT_EQ(Certificate::fromPemString(a + corrupted + c), nullptr);
  std::string notACertificate = b;
  const auto bodyStart = notACertificate.find('\n') + 1;
  notACertificate.replace(bodyStart, 4, "AAAA");
  EXPECT_EQ(Certificate::fromPemString(a + notACertificate), nullptr);

  // CR LF, spaces and tabs anywhere in a body change nothing.
  std::string noisy;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] == '\n') {
      noisy += "\r\n";
    } else {
      noisy += a[i];
      if (i % 7 == 0 && i > 30 && i + 30 < a.size()) noisy += (i % 2 ? " " : "\t");
    }
  }
  auto fromNoisy = Certificate::fromPemString(noisy);
  ASSERT_NE(fromNoisy, nullptr);
  EXPECT_EQ(*fromNoisy, *load("rsa-sha256.pem"));

  // Other labels and lower-case markers are no certificate blocks.
  std::string trusted = a;
  trusted.replace(trusted.find("BEGIN CERTIFICATE"), 17, "BEGIN TRUSTED CERTIFICATE");
  trusted.replace(trusted.find("END CERTIFICATE"), 15, "END TRUSTED CERTIFICATE");
  std::string lowerCase = a;
  lowerCase.replace(lowerCase.find("BEGIN CERTIFICATE"), 17, "begin certificate");
  struct Case {
    const char* name;
    std::string text;
  };
  const Case refused[] = {
      {"trusted-certificate label", trusted},
      {"lower-case marker", lowerCase},
      {"key block", text("ec.pem")},
      {"whitespace body", "-----BEGIN CERTIFICATE-----\n \r\n\t\n-----END CERTIFICATE-----\n"},
      {"empty body", "-----BEGIN CERTIFICATE----------END CERTIFICATE-----"},
      {"no END marker", a.substr(0, a.find("-----END"))},
      {"nothing", ""},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Certificate::fromPemString(r.text), nullptr);
  }
  // A block without an END marker after a good one: the good one alone.
  auto truncatedTail = Certificate::fromPemString(a + b.substr(0, b.find("-----END")));
  ASSERT_NE(truncatedTail, nullptr);
  EXPECT_EQ(truncatedTail->chainedCertificate(), nullptr);
  EXPECT_EQ(Certificate::fromPemString(a, Preferred::appleSecurity), nullptr);
}

TEST_F(CertificateFixtures, BytesReaderChoosesPEMOrDER) {
  const std::string pem = text("ec-sha256.pem");
  const Data der = load("ec-sha256.pem")->derData();
  auto expected = load("ec-sha256.pem");
  struct Case {
    const char* name;
    Data input;
    bool reads;
  };
  Data derPlusOne = der;
  derPlusOne.push_back(0);
  Data notUTF8 = bytes(pem);
  notUTF8.push_back(0xFF);
  const Case cases[] = {
      {"PEM", bytes(pem), true},
      {"PEM after blank lines", bytes("\n\n  \r\n" + pem + "\n\n"), true},
      {"PEM after a comment line", bytes("# my certificate\n" + pem), false},
      {"DER", der, true},
      {"DER with a trailing byte", derPlusOne, false},
      {"PEM with a byte that is not UTF-8", notUTF8, false},
      {"empty", Data{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto certificate = Certificate::fromPemOrDERData(c.input, Preferred::openSSL);
    EXPECT_EQ(certificate != nullptr, c.reads);
    if (certificate) {
      EXPECT_EQ(*certificate, *expected);
    }
    scratch_->write("input.bin", c.input);
    EXPECT_TRUE(Certificate::optionalEquals(Certificate::fromContentsOf(scratch_->path() / "input.bin"),
                                            certificate));
    EXPECT_EQ(Certificate::fromPemOrDERData(c.input, Preferred::appleSecurity), nullptr);
  }
  EXPECT_EQ(Certificate::fromContentsOf(scratch_->path() / "missing.pem"), nullptr);
  EXPECT_EQ(Certificate::fromPemData(notUTF8), nullptr);
  EXPECT_NE(Certificate::fromPemData(bytes(pem)), nullptr);
  EXPECT_EQ(Certificate::fromDerData(derPlusOne, Preferred::openSSL), nullptr);
  EXPECT_EQ(Certificate::fromDerData(der, Preferred::appleSecurity), nullptr);

  const std::string b64 = expected->base64DER();
  EXPECT_EQ(b64.find('\n'), std::string::npos);
  ASSERT_NE(Certificate::fromBase64DER(b64), nullptr);
  EXPECT_EQ(*Certificate::fromBase64DER(b64), *expected);
  EXPECT_EQ(Certificate::fromBase64DER(b64 + "\n"), nullptr);
  EXPECT_EQ(Certificate::fromBase64DER(b64.substr(0, 64) + "\r\n" + b64.substr(64)), nullptr);
}

// Our PEM is openssl's own PEM with CR LF between the body lines and no final line end.
TEST_F(CertificateFixtures, PEMWriterIsByteExactAndReadByOpenSSL) {
  for (const char* file : {"rsa-sha256.pem", "ec-sha384.pem", "ed448.pem"}) {
    SCOPED_TRACE(file);
    auto certificate = load(file);
    const std::string ours = certificate->pemString();
    std::string normalised = ours;
    for (std::size_t at; (at = normalised.find("\r\n")) != std::string::npos;) normalised.replace(at, 2, "\n");
    EXPECT_EQ(normalised + "\n", text(file));
    EXPECT_NE(ours.back(), '\n');
    scratch_->write("ours.pem", ours);
    EXPECT_EQ(run("x509 -in ours.pem -outform DER | openssl dgst -sha256 -r").substr(0, 64),
              test::hex(sha256Digest(certificate->derData())));
    EXPECT_EQ(certificate->pemChainString(), ours);
  }
  auto chain = Certificate::fromPemString(text("rsa-sha256.pem") + text("ed448.pem"));
  ASSERT_NE(chain, nullptr);
  EXPECT_EQ(chain->pemChainString(), load("rsa-sha256.pem")->pemString() + "\n" + load("ed448.pem")->pemString());
  scratch_->write("chain.pem", chain->pemChainString());
  // openssl reads every block of our chain text.
  const std::string listed = run("crl2pkcs7 -nocrl -certfile chain.pem | openssl pkcs7 -print_certs -noout");
  EXPECT_NE(listed.find("subject=CN = first"), std::string::npos) << listed;
  EXPECT_NE(listed.find("subject=CN = ed448"), std::string::npos) << listed;
}

TEST_F(CertificateFixtures, EqualityAndCodingRoundTrip) {
  auto a = load("rsa-sha256.pem");
  auto sameBytes = Certificate::fromDerData(a->derData(), Preferred::openSSL);
  EXPECT_EQ(*a, *sameBytes);
  EXPECT_FALSE(*a != *sameBytes);
  auto chain = Certificate::fromPemString(text("rsa-sha256.pem") + text("ec-sha256.pem"));
  EXPECT_NE(*chain, *a);  // same head, but a chain
  EXPECT_TRUE(Certificate::optionalEquals(nullptr, nullptr));
  EXPECT_FALSE(Certificate::optionalEquals(a, nullptr));
  EXPECT_FALSE(Certificate::optionalEquals(nullptr, a));
  EXPECT_TRUE(Certificate::optionalEquals(a, sameBytes));

  const nlohmann::json encoded = chain->encode();
  EXPECT_EQ(encoded, (nlohmann::json{{"pemData", chain->pemChainString()}}));
  auto decoded = Certificate::decode(nlohmann::json::parse(encoded.dump()));
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(*decoded, *chain);
  EXPECT_EQ(decoded->derChain().size(), 2u);

  auto expectError = [](const nlohmann::json& input, CertificateDecodingError::Kind kind) {
    try {
      Certificate::decode(input);
      ADD_FAILURE() << input.dump();
    } catch (const CertificateDecodingError& error) {
      EXPECT_EQ(error.kind(), kind) << input.dump();
      EXPECT_EQ(error.key(), "pemData");
      if (kind == CertificateDecodingError::Kind::dataCorrupted) {
        EXPECT_EQ(error.description(), "Invalid certificate PEM data");
      }
    }
  };
  expectError(nlohmann::json{{"pemData", "no block here"}}, CertificateDecodingError::Kind::dataCorrupted);
  expectError(nlohmann::json{{"pemData", 42}}, CertificateDecodingError::Kind::typeMismatch);
  expectError(nlohmann::json{{"pem", "x"}}, CertificateDecodingError::Kind::keyNotFound);
  expectError(nlohmann::json::array(), CertificateDecodingError::Kind::keyNotFound);
}

// A backing with given DER bytes, for the writer's line layout and for long chains.
class FixedBacking final : public CertificateBacking {
 public:
  explicit FixedBacking(Data der) : der_(std::move(der)) {}
  bool isSecurityFramework() const override { return false; }
  Data derData() const override { return der_; }
  std::optional<std::string> commonName() const override { return std::nullopt; }
  std::optional<std::string> emailAddress() const override { return std::nullopt; }
  std::shared_ptr<DistinguishedName> subject() const override { return nullptr; }
  std::shared_ptr<DistinguishedName> issuer() const override { return nullptr; }
  std::optional<std::string> shortDescription() const override { return std::nullopt; }
  std::optional<std::string> longDescription() const override { return std::nullopt; }
  std::optional<std::string> subjectSummary() const override { return std::nullopt; }
  std::optional<Data> serialNumberData() const override { return std::nullopt; }
  std::optional<Date> notBefore() const override { return std::nullopt; }
  std::optional<Date> notAfter() const override { return std::nullopt; }
  std::shared_ptr<Key> publicKey() const override { return nullptr; }
  std::optional<Data> publicKeyData() const override { return std::nullopt; }
  std::optional<std::string> signatureAlgorithmOID() const override { return std::nullopt; }

 private:
  Data der_;
};

TEST(CertificateWriterTest, LineLayoutOfAThousandBytes) {
  Certificate certificate(std::make_shared<FixedBacking>(test::randomBytes(1000, 7)));
  const std::string pem = certificate.pemString();
  const std::string begin = "-----BEGIN CERTIFICATE-----\n";
  const std::string end = "\n-----END CERTIFICATE-----";
  ASSERT_TRUE(pem.starts_with(begin));
  ASSERT_TRUE(pem.ends_with(end));
  const std::string body = pem.substr(begin.size(), pem.size() - begin.size() - end.size());
  std::vector<std::string> lines;
  for (std::size_t start = 0;;) {
    const auto next = body.find("\r\n", start);
    lines.push_back(body.substr(start, next - start));
    if (next == std::string::npos) break;
    start = next + 2;
  }
  ASSERT_EQ(lines.size(), 21u);
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(lines[i].size(), 64u) << i;
  EXPECT_EQ(lines[20].size(), 56u);
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\n') {
      EXPECT_TRUE(i > 0 && body[i - 1] == '\r') << i;
    }
  }
  // No DER: an empty body.
  Certificate empty(std::make_shared<FixedBacking>(Data{}));
  EXPECT_EQ(empty.pemString(), "-----BEGIN CERTIFICATE-----\n\n-----END CERTIFICATE-----");
  EXPECT_EQ(empty.description(), "");
  EXPECT_EQ(empty.signatureAlgorithm(), Algorithm::unknown);
  EXPECT_FALSE(empty.isExpired());
  EXPECT_FALSE(empty.subjectMatches(*DistinguishedName::fromString("CN=*")));
  EXPECT_EQ(empty.publicKeySHA256(), std::nullopt);
}

TEST(CertificateChainTest, LongChainsAreReleasedWithoutRecursion) {
  auto backing = std::make_shared<FixedBacking>(Data{1, 2, 3});
  auto head = std::make_shared<Certificate>(backing);
  std::shared_ptr<Certificate> middle;
  auto tail = head;
  for (int i = 0; i < 300000; ++i) {
    auto next = std::make_shared<Certificate>(backing);
    tail->setChainedCertificate(next);
    tail = next;
    if (i == 150000) middle = next;
  }
  std::weak_ptr<Certificate> weakTail = tail;
  tail.reset();
  head.reset();
  // A link held elsewhere keeps itself and what follows it.
  ASSERT_FALSE(weakTail.expired());
  std::size_t length = 0;
  for (auto link = middle; link; link = link->chainedCertificate()) ++length;
  EXPECT_EQ(length, 300000u - 150000u);
  middle.reset();
  EXPECT_TRUE(weakTail.expired());
}

TEST(CertificateAlgorithmTest, TableLookups) {
  const std::vector<std::tuple<std::string, Algorithm, std::string>> rows = {
      {"1.2.840.113549.1.1.1", Algorithm::rsaEncryption, "RSA"},
      {"1.2.840.10040.4.1", Algorithm::dsa, "DSA"},
      {"1.2.840.113549.1.1.2", Algorithm::md2WithRsaEncryption, "RSA/MD2"},
      {"1.2.840.113549.1.1.3", Algorithm::md4WithRsaEncryption, "RSA/MD4"},
      {"1.2.840.113549.1.1.14", Algorithm::sha224WithRsaEncryption, "RSA/SHA224"},
      {"1.2.840.113549.1.1.11", Algorithm::sha256WithRsaEncryption, "RSA/SHA256"},
      {"2.16.840.1.101.3.4.3.1", Algorithm::dsaWithSha224, "DSA/SHA224"},
      {"1.2.840.10045.4.1", Algorithm::ecdsaWithSha1, "ECDSA/SHA1"},
      {"1.3.101.113", Algorithm::ed448, "Ed448"},
      {"1.2.840.113549.1.1.10", Algorithm::unknown, "Unknown"},  // RSA-PSS
      {"1.2.3.4", Algorithm::unknown, "Unknown"},
      {"", Algorithm::unknown, "Unknown"},
  };
  for (const auto& [oid, algorithm, name] : rows) {
    SCOPED_TRACE(oid);
    EXPECT_EQ(certificateAlgorithmFromOID(oid), algorithm);
    EXPECT_EQ(displayName(algorithm), name);
  }
  for (int i = 0; i <= static_cast<int>(Algorithm::ed448); ++i) {
    const auto algorithm = static_cast<Algorithm>(i);
    EXPECT_EQ(certificateAlgorithmFromRawValue(rawValue(algorithm)), algorithm) << rawValue(algorithm);
  }
  EXPECT_EQ(rawValue(Algorithm::unknown), "Unknown");
  EXPECT_EQ(rawValue(Algorithm::rsaEncryption), "RsaEncryption");
  EXPECT_EQ(rawValue(Algorithm::dsa), "Dsa");
  EXPECT_EQ(rawValue(Algorithm::sha1WithRsaEncryption), "sha1WithRsaEncryption");
  EXPECT_EQ(rawValue(Algorithm::ed25519), "ed25519");
  EXPECT_FALSE(certificateAlgorithmFromRawValue("unknown"));
  EXPECT_FALSE(certificateAlgorithmFromRawValue("Sha1WithRsaEncryption"));
  EXPECT_EQ(rawValue(Certificate::Backing::openSSL), "OpenSSL");
  EXPECT_EQ(certificateBackingFromRawValue("AppleSecurity"), Certificate::Backing::appleSecurity);
  EXPECT_FALSE(certificateBackingFromRawValue("openssl"));
}

}  // namespace
}  // namespace corvantis::crypto
