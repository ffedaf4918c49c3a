#include "CorvantisCrypto/Certificates/Key.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "CorvantisCrypto/Certificates/Base64.hpp"
#include "CorvantisCrypto/Certificates/KeyBacking.hpp"
#include "CorvantisCrypto/Certificates/OpenSSLKey.hpp"
#include "CorvantisCrypto/Certificates/OpenSSLKeyBacking.hpp"
#include "tests/support/CertificateTestSupport.hpp"

namespace corvantis::crypto {
namespace {

using test::bytes;
using test::hex;
using test::ScratchFolder;
using KeyClass = Key::KeyClass;
using KeyType = Key::KeyType;
using Preferred = Key::PreferredBacking;

const std::string kPassword = "s3cret pass";

// Key files made once per run with the openssl command.
class KeyFixtures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new ScratchFolder;
    const std::string pass = " -passout pass:'" + kPassword + "'";
    const char* commands[] = {
        "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.pem",
        "openssl pkey -in rsa.pem -traditional -out rsa-traditional.pem",
        "openssl pkey -in rsa.pem -pubout -out rsa-public.pem",
        "openssl pkey -in rsa.pem -pubout -outform DER -out rsa-public.der",
        "openssl pkey -in rsa.pem -outform DER -out rsa-pkcs8.der",
        "openssl rsa -in rsa.pem -traditional -outform DER -out rsa-pkcs1.der",
        "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out p256.pem",
        "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out p384.pem",
        "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-521 -out p521.pem",
        "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:secp256k1 -out k256.pem",
        "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:brainpoolP384r1 -out bp384.pem",
        "openssl ec -in p384.pem -out p384-sec1.pem",
        "openssl ec -in p384.pem -outform DER -out p384-sec1.der",
        "openssl pkey -in p256.pem -pubout -out p256-public.pem",
        "openssl pkey -in p384.pem -pubout -out p384-public.pem",
        "openssl pkey -in p384.pem -pubout -outform DER -out p384-public.der",
        "openssl genpkey -algorithm ED25519 -out ed25519.pem",
        "openssl pkey -in ed25519.pem -pubout -out ed25519-public.pem",
        "openssl genpkey -algorithm ED448 -out ed448.pem",
        "openssl pkey -in ed448.pem -outform DER -out ed448.der",
        "openssl genpkey -algorithm X25519 -out x25519.pem",
        "openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:2048 -out dsa-params.pem",
        "openssl genpkey -paramfile dsa-params.pem -out dsa.pem",
        "openssl pkcs8 -topk8 -in p256.pem -v2 aes-256-cbc -out p256-encrypted.pem",
        "openssl rsa -in rsa.pem -traditional -aes128 -out rsa-traditional-encrypted.pem",
        "openssl req -x509 -new -key rsa.pem -subj /CN=fixture -days 2 -out rsa-cert.pem",
        "openssl pkcs12 -export -inkey rsa.pem -in rsa-cert.pem -out modern.p12",
        "openssl pkcs12 -export -legacy -inkey rsa.pem -in rsa-cert.pem -out legacy.p12",
        "openssl pkcs12 -export -inkey rsa.pem -in rsa-cert.pem -passout pass: -out no-password.p12",
        "openssl pkcs12 -export -nokeys -in rsa-cert.pem -out certificate-only.p12",
    };
    for (std::string command : commands) {
      const bool encrypts = command.find("-topk8") != std::string::npos || command.find("-aes128") != std::string::npos;
      if (command.find("pkcs12") != std::string::npos && command.find("pass:") == std::string::npos) command += pass;
      if (encrypts) command += pass;
      const std::string line = "cd " + scratch_->path().string() + " && " + command + " >/dev/null 2>&1";
      ASSERT_EQ(test::runCommand(line).exitCode, 0) << command;
    }
    const Data certificate = scratch_->read("rsa-cert.pem");
    Data chain = certificate;
    const Data key = scratch_->read("rsa.pem");
    chain.insert(chain.end(), key.begin(), key.end());
    scratch_->write("certificate-then-key.pem", chain);
  }
  static void TearDownTestSuite() {
    delete scratch_;
    scratch_ = nullptr;
  }

  static Data file(const std::string& name) { return scratch_->read(name); }
  static std::filesystem::path path(const std::string& name) { return scratch_->path() / name; }
  static std::string text(const std::string& name) {
    const Data d = file(name);
    return std::string(d.begin(), d.end());
  }
  // The command's standard output, run in the fixture folder.
  static std::string openssl(const std::string& arguments) {
    auto result = test::runCommand("cd " + scratch_->path().string() + " && openssl " + arguments + " 2>/dev/null");
    EXPECT_EQ(result.exitCode, 0) << arguments;
    return result.output;
  }

  static ScratchFolder* scratch_;
};

ScratchFolder* KeyFixtures::scratch_ = nullptr;

struct Expected {
  KeyClass keyClass;
  KeyType keyType;
  std::int64_t keySize;
};

void expectKey(const std::shared_ptr<Key>& key, const std::optional<Expected>& expected) {
  if (!expected) {
    EXPECT_EQ(key, nullptr);
    return;
  }
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->keyClass(), expected->keyClass);
  EXPECT_EQ(key->keyType(), expected->keyType);
  EXPECT_EQ(key->keySize(), expected->keySize);
  EXPECT_EQ(key->backing(), Key::Backing::openSSL);
  EXPECT_FALSE(key->keyBacking()->isSecurityFramework());
}

TEST(KeyEnumerationTest, TextFormsMatchExactly) {
  EXPECT_EQ(rawValue(KeyClass::publicKey), "PublicKey");
  EXPECT_EQ(rawValue(KeyClass::privateKey), "PrivateKey");
  for (auto [type, text] : std::vector<std::pair<KeyType, std::string>>{{KeyType::rsa, "RSA"},
                                                                        {KeyType::dsa, "DSA"},
                                                                        {KeyType::aes, "AES"},
                                                                        {KeyType::ec, "EC"},
                                                                        {KeyType::ed25519, "Ed25519"},
                                                                        {KeyType::ed448, "Ed448"}}) {
    EXPECT_EQ(rawValue(type), text);
    EXPECT_EQ(keyTypeFromRawValue(text), type);
  }
  for (auto [format, text] : std::vector<std::pair<Key::KeyFormat, std::string>>{{Key::KeyFormat::pem, "PEM"},
                                                                                  {Key::KeyFormat::pkcs8, "PKCS8"},
                                                                                  {Key::KeyFormat::pkcs12, "PKCS12"},
                                                                                  {Key::KeyFormat::base64, "Base64"},
                                                                                  {Key::KeyFormat::raw, "Raw"}}) {
    EXPECT_EQ(rawValue(format), text);
    EXPECT_EQ(keyFormatFromRawValue(text), format);
  }
  EXPECT_EQ(backingFromRawValue("AppleSecurity"), Key::Backing::appleSecurity);
  EXPECT_EQ(backingFromRawValue("OpenSSL"), Key::Backing::openSSL);
  EXPECT_EQ(keyClassFromRawValue("PrivateKey"), KeyClass::privateKey);
  for (const char* unknown : {"rsa", "Rsa", "RSA ", "", "publickey", "Pem", "openssl", "ED25519"}) {
    SCOPED_TRACE(unknown);
    EXPECT_FALSE(keyTypeFromRawValue(unknown));
    EXPECT_FALSE(keyClassFromRawValue(unknown));
    EXPECT_FALSE(keyFormatFromRawValue(unknown));
    EXPECT_FALSE(backingFromRawValue(unknown));
    EXPECT_FALSE(supportedCurveFromRawValue(unknown));
  }
}

TEST(OpenSSLKeyTest, PasswordCallbackCopiesCutsAndRefuses) {
  char buffer[8];
  std::string password = "abcdefghij";
  EXPECT_EQ(opensslPasswordCallback(nullptr, 8, 0, password.data()), 0);
  EXPECT_EQ(opensslPasswordCallback(buffer, 0, 0, password.data()), 0);
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(opensslPasswordCallback(buffer, 8, 0, nullptr), 0);
  EXPECT_EQ(buffer[0], '\0');
  // Cut to size - 1, never refused.
  EXPECT_EQ(opensslPasswordCallback(buffer, 8, 0, password.data()), 7);
  EXPECT_STREQ(buffer, "abcdefg");
  std::string shortPassword = "ab";
  EXPECT_EQ(opensslPasswordCallback(buffer, 8, 1, shortPassword.data()), 2);
  EXPECT_STREQ(buffer, "ab");
  EXPECT_EQ(opensslPasswordCallback(buffer, 1, 0, password.data()), 0);
  EXPECT_EQ(buffer[0], '\0');
}

TEST(OpenSSLKeyTest, OnlyTheFiveAlgorithmsMakeAKey) {
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
  ASSERT_NE(context, nullptr);
  EVP_PKEY* x25519 = nullptr;
  ASSERT_EQ(EVP_PKEY_keygen_init(context), 1);
  ASSERT_EQ(EVP_PKEY_keygen(context, &x25519), 1);
  EVP_PKEY_CTX_free(context);
  // The refused handle is freed by create(); the leak checker of the sanitizer build sees to it.
  EXPECT_EQ(OpenSSLKey::create(x25519, KeyClass::privateKey), nullptr);
  EXPECT_EQ(OpenSSLKey::create(nullptr, KeyClass::privateKey), nullptr);

  EVP_PKEY* ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  ASSERT_NE(ed, nullptr);
  auto key = OpenSSLKey::create(ed, KeyClass::privateKey);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->keyType(), KeyType::ed25519);
  EXPECT_EQ(OpenSSLKeyBacking::create(key, KeyClass::publicKey), nullptr);
  EXPECT_EQ(OpenSSLKeyBacking::create(key, std::nullopt, KeyType::ed448), nullptr);
  EXPECT_NE(OpenSSLKeyBacking::create(key, KeyClass::privateKey, KeyType::ed25519), nullptr);
  // The Key shares the OpenSSL key with every other holder.
  auto wrapped = Key::fromOpenSSLKey(key);
  ASSERT_NE(wrapped, nullptr);
  EXPECT_EQ(std::static_pointer_cast<OpenSSLKeyBacking>(wrapped->keyBacking())->opensslKey(), key);
}

TEST_F(KeyFixtures, ReadsEveryFileForm) {
  const Expected rsaPrivate{KeyClass::privateKey, KeyType::rsa, 2048};
  const Expected rsaPublic{KeyClass::publicKey, KeyType::rsa, 2048};
  struct Case {
    std::string file;
    Key::KeyFormat format;
    std::optional<std::string> password;
    std::optional<Expected> expected;
  };
  const std::vector<Case> cases = {
      {"rsa.pem", Key::KeyFormat::pem, {}, rsaPrivate},
      {"rsa-traditional.pem", Key::KeyFormat::pem, {}, rsaPrivate},
      {"rsa-public.pem", Key::KeyFormat::pem, {}, rsaPublic},
      {"p256.pem", Key::KeyFormat::pem, {}, Expected{KeyClass::privateKey, KeyType::ec, 256}},
      {"p384-sec1.pem", Key::KeyFormat::pem, {}, Expected{KeyClass::privateKey, KeyType::ec, 384}},
      {"p521.pem", Key::KeyFormat::pem, {}, Expected{KeyClass::privateKey, KeyType::ec, 521}},
      {"k256.pem", Key::KeyFormat::pem, {}, Expected{KeyClass::privateKey, KeyType::ec, 256}},
      {"bp384.pem", Key::KeyFormat::pem, {}, Expected{KeyClass::privateKey, KeyType::ec, 384}},
      {"p384-public.pem", Key::KeyFormat::pem, {}, Expected{KeyClass::publicKey, KeyType::ec, 384}},
      {"ed25519.pem", Key::KeyFormat::pem, {}, Expected{KeyClass::privateKey, KeyType::ed25519, 256}},
      {"ed25519-public.pem", Key::KeyFormat::pem, {}, Expected{KeyClass::publicKey, KeyType::ed25519, 256}},
      {"ed448.pem", Key::KeyFormat::pem, {}, Expected{KeyClass::privateKey, KeyType::ed448, 456}},
      {"dsa.pem", Key::KeyFormat::pem, {}, Expected{KeyClass::privateKey, KeyType::dsa, 2048}},
      {"x25519.pem", Key::KeyFormat::pem, {}, std::nullopt},
      {"dsa-params.pem", Key::KeyFormat::pem, {}, std::nullopt},
      {"certificate-then-key.pem", Key::KeyFormat::pem, {}, std::nullopt},
      // Encrypted PEM: no password (the empty one) and a wrong one fail alike.
      {"p256-encrypted.pem", Key::KeyFormat::pem, {}, std::nullopt},
      {"p256-encrypted.pem", Key::KeyFormat::pem, "wrong", std::nullopt},
      {"p256-encrypted.pem", Key::KeyFormat::pem, kPassword, Expected{KeyClass::privateKey, KeyType::ec, 256}},
      {"rsa-traditional-encrypted.pem", Key::KeyFormat::pem, {}, std::nullopt},
      {"rsa-traditional-encrypted.pem", Key::KeyFormat::pem, kPassword, rsaPrivate},
      // PKCS#8 files come as PEM or DER.
      {"rsa.pem", Key::KeyFormat::pkcs8, {}, rsaPrivate},
      {"rsa-pkcs8.der", Key::KeyFormat::pkcs8, {}, rsaPrivate},
      {"p256-encrypted.pem", Key::KeyFormat::pkcs8, kPassword, Expected{KeyClass::privateKey, KeyType::ec, 256}},
      {"ed448.der", Key::KeyFormat::pkcs8, {}, Expected{KeyClass::privateKey, KeyType::ed448, 456}},
      {"modern.p12", Key::KeyFormat::pkcs12, kPassword, rsaPrivate},
      {"legacy.p12", Key::KeyFormat::pkcs12, kPassword, rsaPrivate},
      {"modern.p12", Key::KeyFormat::pkcs12, "wrong", std::nullopt},
      {"modern.p12", Key::KeyFormat::pkcs12, {}, std::nullopt},
      {"no-password.p12", Key::KeyFormat::pkcs12, {}, rsaPrivate},
      {"no-password.p12", Key::KeyFormat::pkcs12, "", rsaPrivate},
      {"certificate-only.p12", Key::KeyFormat::pkcs12, kPassword, std::nullopt},
      {"rsa.pem", Key::KeyFormat::pkcs12, kPassword, std::nullopt},
      {"rsa-public.der", Key::KeyFormat::raw, {}, rsaPublic},
      {"rsa-pkcs1.der", Key::KeyFormat::raw, {}, rsaPrivate},
      {"p384-sec1.der", Key::KeyFormat::raw, {}, Expected{KeyClass::privateKey, KeyType::ec, 384}},
      {"rsa.pem", Key::KeyFormat::raw, {}, std::nullopt},
      {"missing.pem", Key::KeyFormat::pem, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " as " + std::string(rawValue(c.format)) + " password " + c.password.value_or("(none)"));
    expectKey(Key::fromContentsOf(path(c.file), c.format, c.password, Preferred::openSSL), c.expected);
    expectKey(Key::fromContentsOf(path(c.file), c.format, c.password, Preferred::automatic), c.expected);
    // The Security framework alone finds nothing here.
    EXPECT_EQ(Key::fromContentsOf(path(c.file), c.format, c.password, Preferred::appleSecurity), nullptr);
  }
}

TEST_F(KeyFixtures, DataConstructorTellsPEMFromDER) {
  std::string padded = "\n\n   " + text("p384.pem") + "  \n\t\n";
  expectKey(Key::fromData(bytes(padded), std::nullopt, Preferred::openSSL),
            Expected{KeyClass::privateKey, KeyType::ec, 384});
  expectKey(Key::fromData(file("p256-encrypted.pem"), kPassword), Expected{KeyClass::privateKey, KeyType::ec, 256});
  expectKey(Key::fromData(file("p256-encrypted.pem")), std::nullopt);
  // DER bytes are mostly not UTF-8 and go to the DER reader, public decoder first.
  expectKey(Key::fromData(file("rsa-pkcs8.der")), Expected{KeyClass::privateKey, KeyType::rsa, 2048});
  expectKey(Key::fromData(file("p384-public.der")), Expected{KeyClass::publicKey, KeyType::ec, 384});
  expectKey(Key::fromData(bytes("not a key at all")), std::nullopt);
  expectKey(Key::fromData(Data{}), std::nullopt);
  EXPECT_EQ(Key::fromData(file("rsa.pem"), std::nullopt, Preferred::appleSecurity), nullptr);

  // The PEM constructors: text and bytes alike; trailing text after the block does no harm.
  expectKey(Key::fromPemString(text("ed25519-public.pem") + "trailing words\n"),
            Expected{KeyClass::publicKey, KeyType::ed25519, 256});
  expectKey(Key::fromPemData(file("rsa-traditional-encrypted.pem"), kPassword),
            Expected{KeyClass::privateKey, KeyType::rsa, 2048});
  expectKey(Key::fromPemData(file("rsa-public.der")), std::nullopt);
  EXPECT_EQ(Key::fromPemString(text("rsa.pem"), std::nullopt, Preferred::appleSecurity), nullptr);
}

TEST_F(KeyFixtures, DERIsStrictAndMeetsExpectations) {
  const Data publicDER = file("rsa-public.der");
  const Data privateDER = file("rsa-pkcs8.der");
  Data publicPlusOne = publicDER;
  publicPlusOne.push_back(0);
  Data privatePlusOne = privateDER;
  privatePlusOne.push_back(0x30);
  Data truncated(publicDER.begin(), publicDER.end() - 1);

  struct Case {
    std::string name;
    Data der;
    std::optional<KeyType> type;
    std::optional<KeyClass> keyClass;
    std::optional<KeyClass> expectedClass;  // nullopt: no key
  };
  const std::vector<Case> cases = {
      {"public", publicDER, {}, {}, KeyClass::publicKey},
      {"public as public", publicDER, KeyType::rsa, KeyClass::publicKey, KeyClass::publicKey},
      {"public as private", publicDER, {}, KeyClass::privateKey, {}},
      {"public as ec", publicDER, KeyType::ec, {}, {}},
      {"public with a trailing byte", publicPlusOne, {}, {}, {}},
      {"public cut short", truncated, {}, {}, {}},
      {"private after the public attempt", privateDER, {}, {}, KeyClass::privateKey},
      {"private as private rsa", privateDER, KeyType::rsa, KeyClass::privateKey, KeyClass::privateKey},
      {"private as public", privateDER, {}, KeyClass::publicKey, {}},
      {"private with a trailing byte", privatePlusOne, {}, {}, {}},
      {"PKCS#1 private", file("rsa-pkcs1.der"), KeyType::rsa, {}, KeyClass::privateKey},
      {"SEC1 private", file("p384-sec1.der"), KeyType::ec, {}, KeyClass::privateKey},
      {"empty", Data{}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = Key::fromDerData(c.der, c.type, c.keyClass, Preferred::openSSL);
    if (!c.expectedClass) {
      EXPECT_EQ(key, nullptr);
      continue;
    }
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->keyClass(), *c.expectedClass);
    EXPECT_EQ(Key::fromDerData(c.der, c.type, c.keyClass, Preferred::appleSecurity), nullptr);

    // The same bytes in base64, strict: a line break, a space or missing padding refuse it.
    const std::string b64 = base64Encoded(c.der);
    EXPECT_NE(Key::fromBase64String(b64, c.type, c.keyClass, Preferred::openSSL), nullptr);
    EXPECT_EQ(Key::fromBase64String(b64 + "\n", c.type, c.keyClass, Preferred::openSSL), nullptr);
    EXPECT_EQ(Key::fromBase64String(b64.substr(0, 64) + "\n" + b64.substr(64), c.type, c.keyClass), nullptr);
    EXPECT_EQ(Key::fromBase64String(" " + b64, c.type, c.keyClass), nullptr);
  }
  EXPECT_EQ(Key::fromBase64String("!!!!", std::nullopt, std::nullopt, Preferred::openSSL), nullptr);

  // A base64 file is read as is, so its final line break refuses it too.
  scratch_->write("public.b64", base64Encoded(publicDER));
  scratch_->write("public-newline.b64", base64Encoded(publicDER) + "\n");
  expectKey(Key::fromContentsOf(path("public.b64"), Key::KeyFormat::base64),
            Expected{KeyClass::publicKey, KeyType::rsa, 2048});
  expectKey(Key::fromContentsOf(path("public-newline.b64"), Key::KeyFormat::base64), std::nullopt);
}

// Our outputs are read back by the openssl command and describe the same key.
TEST_F(KeyFixtures, WritersAreReadBackByOpenSSL) {
  struct Case {
    std::string file;
    std::string pemLabel;  // of pemString(); empty: no traditional form
  };
  const std::vector<Case> privateKeys = {
      {"rsa.pem", "RSA PRIVATE KEY"}, {"p256.pem", "EC PRIVATE KEY"},  {"p384.pem", "EC PRIVATE KEY"},
      {"p521.pem", "EC PRIVATE KEY"}, {"k256.pem", "EC PRIVATE KEY"},  {"dsa.pem", "DSA PRIVATE KEY"},
      {"ed25519.pem", ""},            {"ed448.pem", ""},
  };
  for (const auto& c : privateKeys) {
    SCOPED_TRACE(c.file);
    auto key = Key::fromContentsOf(path(c.file), Key::KeyFormat::pem);
    ASSERT_NE(key, nullptr);
    const auto& backing = *key->keyBacking();
    const std::string expectedPublic = openssl("pkey -in " + c.file + " -pubout");

    auto pkcs8 = backing.pkcs8Data();
    ASSERT_TRUE(pkcs8);
    const std::string pkcs8Text(pkcs8->begin(), pkcs8->end());
    EXPECT_TRUE(pkcs8Text.starts_with("-----BEGIN PRIVATE KEY-----\n")) << pkcs8Text;
    scratch_->write("ours-pkcs8.pem", *pkcs8);
    EXPECT_EQ(openssl("pkey -in ours-pkcs8.pem -pubout"), expectedPublic);

    auto pem = backing.pemString();
    if (c.pemLabel.empty()) {
      EXPECT_FALSE(pem);
    } else {
      ASSERT_TRUE(pem);
      EXPECT_TRUE(pem->starts_with("-----BEGIN " + c.pemLabel + "-----\n")) << *pem;
      scratch_->write("ours.pem", *pem);
      EXPECT_EQ(openssl("pkey -in ours.pem -pubout"), expectedPublic);
    }

    auto der = backing.rawData();
    ASSERT_TRUE(der);
    ASSERT_FALSE(der->empty());
    scratch_->write("ours.der", *der);
    EXPECT_EQ(openssl("pkey -inform DER -in ours.der -pubout"), expectedPublic);
    EXPECT_EQ(backing.base64String(), base64Encoded(*der));

    // Read back by us, through every constructor that takes the form.
    EXPECT_NE(Key::fromDerData(*der), nullptr);
    EXPECT_NE(Key::fromBase64String(*backing.base64String(), key->keyType(), KeyClass::privateKey), nullptr);
    EXPECT_NE(Key::fromData(*pkcs8), nullptr);

    // The public half, written by us, matches what openssl writes.
    auto publicKey = Key::fromPemString(expectedPublic);
    ASSERT_NE(publicKey, nullptr);
    EXPECT_EQ(publicKey->keyBacking()->pemString(), expectedPublic);
    EXPECT_FALSE(publicKey->keyBacking()->pkcs8Data());
    auto publicDER = publicKey->keyBacking()->rawData();
    ASSERT_TRUE(publicDER);
    scratch_->write("ours-public.der", *publicDER);
    EXPECT_EQ(openssl("pkey -pubin -inform DER -in ours-public.der"), expectedPublic);
  }
}

// Hex of the private scalar as `openssl ec -text` prints it, leading zero bytes dropped.
std::string scalarFromText(const std::string& text) {
  const auto start = text.find("priv:");
  const auto end = text.find("pub:");
  std::string digits;
  for (char c : text.substr(start + 5, end - start - 5)) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += static_cast<char>(std::tolower(c));
  }
  while (digits.size() > 2 && digits.starts_with("00")) digits.erase(0, 2);
  return digits;
}

TEST_F(KeyFixtures, SecurityRawFormIsPointThenScalar) {
  struct Case {
    std::string file;
    std::size_t publicLength;
    std::size_t scalarLength;
  };
  for (const auto& c : std::vector<Case>{{"p256.pem", 65, 32}, {"p384.pem", 97, 48}, {"p521.pem", 133, 66}}) {
    SCOPED_TRACE(c.file);
    auto privateKey = std::static_pointer_cast<OpenSSLKeyBacking>(Key::fromContentsOf(path(c.file),
                                                                                     Key::KeyFormat::pem)
                                                                      ->keyBacking());
    const std::string publicPEM = openssl("pkey -in " + c.file + " -pubout");
    auto publicKey = std::static_pointer_cast<OpenSSLKeyBacking>(Key::fromPemString(publicPEM)->keyBacking());

    auto point = publicKey->securityRawData();
    ASSERT_TRUE(point);
    ASSERT_EQ(point->size(), c.publicLength);
    EXPECT_EQ((*point)[0], 0x04);
    // The point closes the SubjectPublicKeyInfo.
    const Data spki = *publicKey->rawData();
    EXPECT_TRUE(std::equal(point->begin(), point->end(), spki.end() - static_cast<long>(point->size())));

    auto full = privateKey->securityRawData();
    ASSERT_TRUE(full);
    ASSERT_EQ(full->size(), c.publicLength + c.scalarLength);
    EXPECT_EQ(Data(full->begin(), full->begin() + static_cast<long>(c.publicLength)), *point);
    Data scalar(full->begin() + static_cast<long>(c.publicLength), full->end());
    std::string scalarHex = hex(scalar);
    while (scalarHex.size() > 2 && scalarHex.starts_with("00")) scalarHex.erase(0, 2);
    EXPECT_EQ(scalarHex, scalarFromText(openssl("ec -in " + c.file + " -text -noout")));
  }
  // Other types hand over their DER form.
  auto rsa = std::static_pointer_cast<OpenSSLKeyBacking>(
      Key::fromContentsOf(path("rsa-public.pem"), Key::KeyFormat::pem)->keyBacking());
  EXPECT_EQ(rsa->securityRawData(), file("rsa-public.der"));
}

TEST_F(KeyFixtures, KeychainOperationsRefuseOpenSSLKeys) {
  auto key = Key::fromContentsOf(path("rsa.pem"), Key::KeyFormat::pem);
  ASSERT_NE(key, nullptr);
  EXPECT_FALSE(key->isInKeychain());
  EXPECT_FALSE(key->addToKeychain());
  EXPECT_FALSE(key->removeFromKeychain());
}

TEST(Base64Test, StrictDecoding) {
  EXPECT_EQ(base64Encoded(bytes("")), "");
  EXPECT_EQ(base64Encoded(bytes("f")), "Zg==");
  EXPECT_EQ(base64Encoded(bytes("fo")), "Zm8=");
  EXPECT_EQ(base64Encoded(bytes("foo")), "Zm9v");
  EXPECT_EQ(base64Encoded(Data{0xfb, 0xff}), "+/8=");
  EXPECT_EQ(base64Decoded("Zm9vYg=="), bytes("foob"));
  EXPECT_EQ(base64Decoded(""), Data{});
  for (const char* bad : {"Zm9", "Zm9v\n", "Zm 9v", "Z===", "Zg=a", "Zg==Zg==", "Zm9-", "Zm9_"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(base64Decoded(bad));
  }
  const Data random = test::randomBytes(1000, 3);
  EXPECT_EQ(base64Decoded(base64Encoded(random)), random);
}

}  // namespace
}  // namespace corvantis::crypto
