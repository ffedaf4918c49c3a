#include "platform/security/KeyItemStore.hpp"
#include "platform/security/SecKey.hpp"

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace platform {
namespace {

using KeyType = SecItem::KeyType;
using KeyClass = SecItem::KeyClass;

struct PKeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

template <class Encode>
Data der(EVP_PKEY* key, Encode encode)
{
    unsigned char* out = nullptr;
    int n = encode(key, &out);
    Data bytes(out, out + std::max(n, 0));
    OPENSSL_free(out);
    return bytes;
}

Data sha1(const Data& bytes)
{
    Data digest(SHA_DIGEST_LENGTH);
    SHA1(bytes.data(), bytes.size(), digest.data());
    return digest;
}

// Keys made once for all tests, in the forms the key items take them.
struct Keys {
    PKey rsa{EVP_RSA_gen(2048)};
    PKey ec{EVP_EC_gen("P-256")};
    Data rsaPrivatePKCS1 = der(rsa.get(), [](EVP_PKEY* k, unsigned char** o) { return i2d_PrivateKey(k, o); });
    Data rsaPublicPKCS1 = der(rsa.get(), [](EVP_PKEY* k, unsigned char** o) { return i2d_PublicKey(k, o); });
    Data rsaPublicSPKI = der(rsa.get(), [](EVP_PKEY* k, unsigned char** o) { return i2d_PUBKEY(k, o); });
    Data ecPrivateSEC1 = der(ec.get(), [](EVP_PKEY* k, unsigned char** o) { return i2d_PrivateKey(k, o); });
    Data ecPoint = der(ec.get(), [](EVP_PKEY* k, unsigned char** o) { return i2d_PublicKey(k, o); });
    Data ecPrivateX963 = [this] {
        BIGNUM* d = nullptr;
        EVP_PKEY_get_bn_param(ec.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d);
        Data bytes = ecPoint;
        bytes.resize(ecPoint.size() + 32);
        BN_bn2binpad(d, bytes.data() + ecPoint.size(), 32);
        BN_free(d);
        return bytes;
    }();

    static const Keys& shared()
    {
        static const Keys keys;
        return keys;
    }
};

Data withTrailing(Data bytes, std::uint8_t b)
{
    bytes.push_back(b);
    return bytes;
}

TEST(SecKey, IsMadeFromEachExternalFormAndNamedByItsPublicKey)
{
    const auto& k = Keys::shared();
    struct {
        const char* name;
        Data data;
        KeyType type;
        KeyClass keyClass;
        std::int64_t bits;
        Data label;
        Data external;
    } cases[] = {
        {"RSA private PKCS#1", k.rsaPrivatePKCS1, KeyType::rsa, KeyClass::privateKey, 2048, sha1(k.rsaPublicPKCS1), k.rsaPrivatePKCS1},
        {"RSA private PKCS#1 and a PEM reader's zero byte", withTrailing(k.rsaPrivatePKCS1, 0), KeyType::rsa,
         KeyClass::privateKey, 2048, sha1(k.rsaPublicPKCS1), k.rsaPrivatePKCS1},
        {"RSA public PKCS#1", k.rsaPublicPKCS1, KeyType::rsa, KeyClass::publicKey, 2048, sha1(k.rsaPublicPKCS1), k.rsaPublicPKCS1},
        {"RSA public SubjectPublicKeyInfo", k.rsaPublicSPKI, KeyType::rsa, KeyClass::publicKey, 2048,
         sha1(k.rsaPublicPKCS1), k.rsaPublicPKCS1},
        {"EC private X9.63", k.ecPrivateX963, KeyType::ec, KeyClass::privateKey, 256, sha1(k.ecPoint), k.ecPrivateX963},
        {"EC private SEC1", withTrailing(k.ecPrivateSEC1, 0), KeyType::ec, KeyClass::privateKey, 256, sha1(k.ecPoint),
         k.ecPrivateX963},
        {"EC public X9.63", k.ecPoint, KeyType::ec, KeyClass::publicKey, 256, sha1(k.ecPoint), k.ecPoint},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto key = SecKey::createWithData(c.data, c.type, c.keyClass);
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(key->keyType(), c.type);
        EXPECT_EQ(key->keyClass(), c.keyClass);
        EXPECT_EQ(key->sizeInBits(), c.bits);
        EXPECT_EQ(key->applicationLabel(), c.label);
        EXPECT_EQ(key->externalRepresentation(), c.external);
    }
}

TEST(SecKey, RefusesBytesThatAreNotThatKey)
{
    const auto& k = Keys::shared();
    Data offCurve = k.ecPoint;
    offCurve.back() ^= 0x01;
    Data wrongScalar = k.ecPrivateX963;
    wrongScalar.back() ^= 0x01;
    Data truncated(k.rsaPrivatePKCS1.begin(), k.rsaPrivatePKCS1.end() - 10);
    struct {
        const char* name;
        Data data;
        KeyType type;
        KeyClass keyClass;
    } cases[] = {
        {"empty", {}, KeyType::rsa, KeyClass::privateKey},
        {"garbage", {0x30, 0x03, 0x02, 0x01}, KeyType::rsa, KeyClass::publicKey},
        {"truncated", truncated, KeyType::rsa, KeyClass::privateKey},
        {"trailing bytes that are not zero", withTrailing(k.rsaPrivatePKCS1, 7), KeyType::rsa, KeyClass::privateKey},
        {"RSA bytes as EC", k.rsaPrivatePKCS1, KeyType::ec, KeyClass::privateKey},
        {"EC bytes as RSA", k.ecPoint, KeyType::rsa, KeyClass::publicKey},
        {"public bytes as private", k.rsaPublicPKCS1, KeyType::rsa, KeyClass::privateKey},
        {"point off the curve", offCurve, KeyType::ec, KeyClass::publicKey},
        {"private scalar of another point", wrongScalar, KeyType::ec, KeyClass::privateKey},
        {"symmetric", Data(32, 0x11), KeyType::rsa, KeyClass::symmetric},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SecKey::createWithData(c.data, c.type, c.keyClass), nullptr);
    }
}

// What a reader of the platform's private-key export does: PBES2 with PBKDF2 (HMAC-SHA1, no
// pseudo-random function named), DES-EDE3-CBC, a 24-byte key.
std::optional<Data> decryptAsExportReader(const std::string& pem, const std::string& passphrase)
{
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509_SIG* sig = PEM_read_bio_PKCS8(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!sig)
        return std::nullopt;
    std::optional<Data> plain;
    const X509_ALGOR* algorithm = nullptr;
    const ASN1_OCTET_STRING* encrypted = nullptr;
    X509_SIG_get0(sig, &algorithm, &encrypted);
    const ASN1_OBJECT* oid = nullptr;
    int paramType = 0;
    const void* param = nullptr;
    X509_ALGOR_get0(&oid, &paramType, &param, algorithm);
    PBE2PARAM* pbe2 = OBJ_obj2nid(oid) == NID_pbes2 && paramType == V_ASN1_SEQUENCE
                          ? static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), algorithm->parameter))
                          : nullptr;
    PBKDF2PARAM* kdf = pbe2 && OBJ_obj2nid(pbe2->keyfunc->algorithm) == NID_id_pbkdf2
                           ? static_cast<PBKDF2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter))
                           : nullptr;
    bool schemeOk = kdf && kdf->prf == nullptr && kdf->salt->type == V_ASN1_OCTET_STRING &&
                    (kdf->keylength == nullptr || ASN1_INTEGER_get(kdf->keylength) == 24) &&
                    OBJ_obj2nid(pbe2->encryption->algorithm) == NID_des_ede3_cbc &&
                    pbe2->encryption->parameter->type == V_ASN1_OCTET_STRING &&
                    pbe2->encryption->parameter->value.octet_string->length == 8;
    if (schemeOk) {
        unsigned char key[24];
        const ASN1_OCTET_STRING* salt = kdf->salt->value.octet_string;
        PKCS5_PBKDF2_HMAC_SHA1(passphrase.data(), static_cast<int>(passphrase.size()), salt->data, salt->length,
                               static_cast<int>(ASN1_INTEGER_get(kdf->iter)), sizeof key, key);
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        Data out(static_cast<std::size_t>(encrypted->length) + 8);
        int n1 = 0, n2 = 0;
        if (EVP_DecryptInit_ex(ctx, EVP_des_ede3_cbc(), nullptr, key, pbe2->encryption->parameter->value.octet_string->data) &&
            EVP_DecryptUpdate(ctx, out.data(), &n1, encrypted->data, encrypted->length) &&
            EVP_DecryptFinal_ex(ctx, out.data() + n1, &n2)) {
            out.resize(static_cast<std::size_t>(n1 + n2));
            plain = out;
        }
        EVP_CIPHER_CTX_free(ctx);
    }
    PBKDF2PARAM_free(kdf);
    PBE2PARAM_free(pbe2);
    X509_SIG_free(sig);
    return plain;
}

std::string runCommand(const std::string& command)
{
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[512];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe))
        out += buffer;
    if (pipe)
        ::pclose(pipe);
    return out;
}

TEST(SecKeychainItemExport, PrivateKeyIsWrappedAsTheExportReadersExpect)
{
    const auto& k = Keys::shared();
    const std::string passphrase = keyWrappingPassphrase();
    for (auto [name, bytes, type] : {std::tuple{"RSA", k.rsaPrivatePKCS1, KeyType::rsa},
                                     std::tuple{"EC", k.ecPrivateX963, KeyType::ec}}) {
        SCOPED_TRACE(name);
        auto key = SecKey::createWithData(bytes, type, KeyClass::privateKey);
        ASSERT_NE(key, nullptr);
        std::string pem;
        ASSERT_EQ(SecKeychainItemExport(*key, SecExternalFormat::wrappedPKCS8, passphrase, &pem), errSecSuccess);
        EXPECT_EQ(pem.rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----\n", 0), 0u) << pem;
        EXPECT_EQ(pem.find(passphrase), std::string::npos);

        auto plain = decryptAsExportReader(pem, passphrase);
        ASSERT_TRUE(plain);
        const unsigned char* p = plain->data();
        PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(plain->size()));
        ASSERT_NE(info, nullptr);
        PKey back(EVP_PKCS82PKEY(info));
        PKCS8_PRIV_KEY_INFO_free(info);
        EXPECT_EQ(EVP_PKEY_eq(back.get(), key->openSSLKey()), 1);
        // A wrong pass phrase can still end in valid padding (about 1 in 256); it never gives the key.
        if (auto wrong = decryptAsExportReader(pem, "Wrongpass")) {
            const unsigned char* q = wrong->data();
            PKCS8_PRIV_KEY_INFO* guessed = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &q, static_cast<long>(wrong->size()));
            if (guessed) {
                PKey other(EVP_PKCS82PKEY(guessed));
                PKCS8_PRIV_KEY_INFO_free(guessed);
                EXPECT_NE(EVP_PKEY_eq(other.get(), key->openSSLKey()), 1);
            }
        }

        // And OpenSSL's own tool reads it with the passphrase.
        char folder[] = "/tmp/secitem-export.XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        std::filesystem::path dir(folder);
        std::ofstream(dir / "key.pem") << pem;
        std::ofstream(dir / "pass") << passphrase;
        std::string decoded = runCommand("openssl pkcs8 -in " + (dir / "key.pem").string() + " -passin file:" +
                                         (dir / "pass").string() + " 2>/dev/null | openssl pkey -pubout 2>/dev/null");
        std::filesystem::remove_all(dir);
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PUBKEY(bio, key->openSSLKey());
        char* text = nullptr;
        long length = BIO_get_mem_data(bio, &text);
        EXPECT_EQ(decoded, std::string(text, static_cast<std::size_t>(length)));
        BIO_free(bio);
    }
}

TEST(SecKeychainItemExport, FormatsFollowTheKeyClass)
{
    const auto& k = Keys::shared();
    auto privateKey = SecKey::createWithData(k.rsaPrivatePKCS1, KeyType::rsa, KeyClass::privateKey);
    auto publicKey = SecKey::createWithData(k.rsaPublicPKCS1, KeyType::rsa, KeyClass::publicKey);
    std::string pem;
    ASSERT_EQ(SecKeychainItemExport(*publicKey, SecExternalFormat::pemSequence, "", &pem), errSecSuccess);
    EXPECT_EQ(pem.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u) << pem;
    // A private key never leaves unwrapped, nor under an empty passphrase.
    EXPECT_EQ(SecKeychainItemExport(*privateKey, SecExternalFormat::pemSequence, "abc", &pem), errSecParam);
    EXPECT_EQ(SecKeychainItemExport(*privateKey, SecExternalFormat::wrappedPKCS8, "", &pem), errSecParam);
    EXPECT_EQ(SecKeychainItemExport(*publicKey, SecExternalFormat::wrappedPKCS8, "abc", &pem), errSecParam);
}

TEST(SecKeychainItemExport, WrappingPassphraseIsNineLettersKeptForTheProcess)
{
    const std::string& passphrase = keyWrappingPassphrase();
    EXPECT_EQ(passphrase.size(), 9u);
    EXPECT_TRUE(std::all_of(passphrase.begin(), passphrase.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); }));
    EXPECT_EQ(&keyWrappingPassphrase(), &passphrase);
}

TEST(KeyItemStore, FileRoundTripsAndRefusesWhatIsNotAStore)
{
    const auto& k = Keys::shared();
    auto rsa = SecKey::createWithData(k.rsaPrivatePKCS1, KeyType::rsa, KeyClass::privateKey);
    auto ec = SecKey::createWithData(k.ecPoint, KeyType::ec, KeyClass::publicKey);
    std::vector<KeyItem> items = {
        {KeyClass::privateKey, KeyType::rsa, 2048, rsa->applicationLabel(), rsa->externalRepresentation()},
        {KeyClass::publicKey, KeyType::ec, 256, ec->applicationLabel(), ec->externalRepresentation()},
    };
    Data file = KeyItemStore::serialize(items);
    EXPECT_EQ(KeyItemStore::parse(file), items);
    EXPECT_EQ(KeyItemStore::parse(KeyItemStore::serialize({})), std::vector<KeyItem>{});

    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text(file.begin(), file.end());
        auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos)
            text.replace(at, from.size(), to);
        return Data(text.begin(), text.end());
    };
    const std::string plist = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
    auto text = [](const std::string& s) { return Data(s.begin(), s.end()); };
    struct {
        const char* name;
        Data bytes;
    } cases[] = {
        {"empty", {}},
        {"not a property list", text("items")},
        {"no items", text(plist + "<dict/></plist>")},
        {"items not a list", text(plist + "<dict><key>items</key><string>x</string></dict></plist>")},
        {"entry not a dictionary", text(plist + "<dict><key>items</key><array><string>x</string></array></dict></plist>")},
        {"unknown class", replaced("<string>private</string>", "<string>secret</string>")},
        {"symmetric class", replaced("<string>private</string>", "<string>symmetric</string>")},
        {"unknown type", replaced("<string>rsa</string>", "<string>dsa</string>")},
        {"size that is not the key's", replaced("<integer>2048</integer>", "<integer>1024</integer>")},
        {"size as text", replaced("<integer>2048</integer>", "<string>2048</string>")},
        {"label missing", replaced("<key>applicationLabel</key>", "<key>label</key>")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KeyItemStore::parse(c.bytes), std::nullopt);
    }
    // A label that is not the key's own.
    std::vector<KeyItem> mislabelled = items;
    mislabelled[0].applicationLabel = ec->applicationLabel();
    EXPECT_EQ(KeyItemStore::parse(KeyItemStore::serialize(mislabelled)), std::nullopt);
}

} // namespace
} // namespace platform
