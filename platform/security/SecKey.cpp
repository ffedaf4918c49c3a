/*
 * Turns outside key bytes into OpenSSL keys that have passed its checks, and writes such keys back
 * out. createWithData() calls decode(), which tries the raw EC point layout and then DER, and
 * hands the key to the constructor; that derives the SHA-1 label and the external bytes once, so
 * the accessors only read stored data. SecKeychainItemExport() writes a key as PEM, wrapping a
 * private one under a passphrase.
 */
#include "platform/security/SecKey.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pkcs12.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

namespace platform {

namespace {

struct Curve {
    const char* name;
    std::size_t fieldBytes;
};
// fieldBytes is the length of one coordinate, rounded up to whole bytes: P-521 needs 521 bits, so
// 66 bytes rather than 65. The private number uses the same width.
constexpr Curve curves[] = {{"P-256", 32}, {"P-384", 48}, {"P-521", 66}};

struct PKeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

bool onlyZeros(const unsigned char* from, const unsigned char* end)
{
    return std::all_of(from, end, [](unsigned char b) { return b == 0; });
}

// One DER structure of the given kind, with nothing but zero bytes after it.
template <class Decode>
PKey decodeDER(std::span<const std::uint8_t> data, Decode decode)
{
    if (data.empty() || data.size() > 1 << 20)
        return nullptr;
    const unsigned char* p = data.data();
    // The decoder moves p past the structure it read, so what lies between p and the end of data
    // is the trailing part checked next.
    PKey key(decode(&p, static_cast<long>(data.size())));
    if (!key || !onlyZeros(p, data.data() + data.size()))
        return nullptr;
    return key;
}

// Tells the curve from the length, which works only because isPrivate is known: 97 bytes are a
// P-384 public point (1 + 2 * 48) or a P-256 private key (65 + 32). Null when no length fits or
// OpenSSL refuses the values.
PKey ecFromX963(std::span<const std::uint8_t> data, bool isPrivate)
{
    for (const auto& curve : curves) {
        std::size_t pointBytes = 1 + 2 * curve.fieldBytes;
        if (data.size() != pointBytes + (isPrivate ? curve.fieldBytes : 0) || data[0] != 0x04)
            continue;
        OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
        BIGNUM* k = isPrivate ? BN_bin2bn(data.data() + pointBytes, static_cast<int>(curve.fieldBytes), nullptr) : nullptr;
        OSSL_PARAM* params = nullptr;
        if (build && OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, curve.name, 0) &&
            OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, data.data(), pointBytes) &&
            (!isPrivate || (k && OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_PRIV_KEY, k))))
            params = OSSL_PARAM_BLD_to_param(build);
        EVP_PKEY* raw = nullptr;
        EVP_PKEY_CTX* ctx = params ? EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr) : nullptr;
        if (ctx && EVP_PKEY_fromdata_init(ctx) > 0)
            EVP_PKEY_fromdata(ctx, &raw, isPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
        // Reached on success and failure alike; each of these frees accepts null, and k is cleared
        // because it holds the private number.
        EVP_PKEY_CTX_free(ctx);
        OSSL_PARAM_free(params);
        BN_clear_free(k);
        OSSL_PARAM_BLD_free(build);
        return PKey(raw);
    }
    return nullptr;
}

// Whether the bytes describe a sound key: a point on its curve, a private half that belongs to
// its public half.
bool consistent(EVP_PKEY* key, bool isPrivate)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    if (!ctx)
        return false;
    // Compared with 0 because OpenSSL reports some errors as negative values, which would
    // otherwise count as true.
    bool ok = isPrivate ? EVP_PKEY_pairwise_check(ctx) > 0 : EVP_PKEY_public_check(ctx) > 0;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

// Each later attempt runs only while key is still null, so the first format that decodes wins: an
// EC private key is tried as X9.63 and then as DER.
PKey decode(std::span<const std::uint8_t> data, SecItem::KeyType type, SecItem::KeyClass keyClass)
{
    bool isPrivate = keyClass == SecItem::KeyClass::privateKey;
    int id = type == SecItem::KeyType::rsa ? EVP_PKEY_RSA : EVP_PKEY_EC;
    PKey key;
    if (type == SecItem::KeyType::ec)
        key = ecFromX963(data, isPrivate);
    if (!key && isPrivate)
        key = decodeDER(data, [id](const unsigned char** p, long n) { return d2i_PrivateKey(id, nullptr, p, n); });
    if (!key && !isPrivate && type == SecItem::KeyType::rsa)
        key = decodeDER(data, [id](const unsigned char** p, long n) { return d2i_PublicKey(id, nullptr, p, n); });
    if (!key && !isPrivate)
        key = decodeDER(data, [](const unsigned char** p, long n) { return d2i_PUBKEY(nullptr, p, n); });
    // d2i_PUBKEY accepts other key algorithms too, so an EC key offered as RSA is turned away
    // here.
    if (!key || EVP_PKEY_get_base_id(key.get()) != id)
        return nullptr;
    // Bounded so that no outside key makes the check below (or later use) take long.
    if (EVP_PKEY_get_bits(key.get()) > 16384)
        return nullptr;
    if ((type == SecItem::KeyType::ec || isPrivate) && !consistent(key.get(), isPrivate))
        return nullptr;
    return key;
}

template <class Encode>
Data encodeDER(EVP_PKEY* key, Encode encode)
{
    // With out null, the i2d function allocates the buffer itself, so it has to be freed here; it
    // is wiped first because it can hold a private key.
    unsigned char* out = nullptr;
    int n = encode(key, &out);
    if (n <= 0)
        return {};
    Data bytes(out, out + n);
    OPENSSL_clear_free(out, static_cast<std::size_t>(n));
    return bytes;
}

Data publicBytes(EVP_PKEY* key)
{
    if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA)
        return encodeDER(key, [](EVP_PKEY* k, unsigned char** out) { return i2d_PublicKey(k, out); });
    std::size_t length = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &length) <= 0)
        return {};
    Data point(length);
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), point.size(), &length) <= 0)
        return {};
    point.resize(length);
    return point;
}

Data externalBytes(EVP_PKEY* key, bool isPrivate)
{
    if (!isPrivate)
        return publicBytes(key);
    if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA)
        return encodeDER(key, [](EVP_PKEY* k, unsigned char** out) { return i2d_PrivateKey(k, out); });
    Data bytes = publicBytes(key);
    BIGNUM* k = nullptr;
    if (bytes.empty() || EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &k) <= 0)
        return {};
    // The point is one leading byte and two coordinates: 65 bytes give (65 - 1) / 2 = 32.
    std::size_t fieldBytes = (bytes.size() - 1) / 2;
    std::size_t at = bytes.size();
    bytes.resize(at + fieldBytes);
    // Pads on the left with zeros, so that a small private number still fills its field and the
    // total length keeps naming the curve for ecFromX963().
    int written = BN_bn2binpad(k, bytes.data() + at, static_cast<int>(fieldBytes));
    BN_clear_free(k);
    if (written < 0)
        return {};
    return bytes;
}

} // namespace

// Takes ownership of key. A constructor cannot return a failure, so when the external encoding
// fails external_ stays empty and createWithData() drops the object.
SecKey::SecKey(EVP_PKEY* key, SecItem::KeyType type, SecItem::KeyClass keyClass)
    : key_(key), keyType_(type), keyClass_(keyClass)
{
    Data publicKey = publicBytes(key_);
    applicationLabel_.resize(SHA_DIGEST_LENGTH);
    SHA1(publicKey.data(), publicKey.size(), applicationLabel_.data());
    external_ = externalBytes(key_, keyClass == SecItem::KeyClass::privateKey);
}

SecKey::~SecKey()
{
    EVP_PKEY_free(key_);
    // external_ may hold the private key in the clear, so it is wiped before its memory is given
    // back.
    OPENSSL_cleanse(external_.data(), external_.size());
}

std::shared_ptr<SecKey> SecKey::createWithData(std::span<const std::uint8_t> data, SecItem::KeyType keyType,
                                               SecItem::KeyClass keyClass)
{
    if (keyClass == SecItem::KeyClass::symmetric)
        return nullptr;
    PKey key = decode(data, keyType, keyClass);
    if (!key)
        return nullptr;
    // make_shared cannot reach the private constructor, hence the plain new.
    std::shared_ptr<SecKey> made(new SecKey(key.release(), keyType, keyClass));
    if (made->external_.empty())
        return nullptr;
    return made;
}

std::int64_t SecKey::sizeInBits() const
{
    return EVP_PKEY_get_bits(key_);
}

OSStatus SecKeychainItemExport(const SecKey& key, SecExternalFormat format, std::string_view passphrase, std::string* pem)
{
    bool isPrivate = key.keyClass() == SecItem::KeyClass::privateKey;
    if (!pem || isPrivate != (format == SecExternalFormat::wrappedPKCS8) || (isPrivate && passphrase.empty()))
        return errSecParam;
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio)
        return errSecParam;
    bool written = false;
    if (isPrivate) {
        // Named explicitly: OpenSSL's own default would be HMAC-SHA256, which readers of the
        // platform's export do not expect.
        unsigned char salt[8];
        unsigned char iv[8];
        PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key.openSSLKey());
        X509_ALGOR* scheme = nullptr;
        if (info && RAND_bytes(salt, sizeof salt) == 1 && RAND_bytes(iv, sizeof iv) == 1)
            scheme = PKCS5_pbe2_set_iv(EVP_des_ede3_cbc(), 2048, salt, sizeof salt, iv, NID_hmacWithSHA1);
        X509_SIG* wrapped = scheme ? PKCS8_set0_pbe(passphrase.data(), static_cast<int>(passphrase.size()), info, scheme)
                                   : nullptr;
        // On success the wrapped object takes over scheme, so scheme is freed here only when
        // wrapping failed.
        if (!wrapped)
            X509_ALGOR_free(scheme);
        written = wrapped && PEM_write_bio_PKCS8(bio, wrapped) == 1;
        X509_SIG_free(wrapped);
        PKCS8_PRIV_KEY_INFO_free(info);
    } else {
        written = PEM_write_bio_PUBKEY(bio, key.openSSLKey()) == 1;
    }
    char* text = nullptr;
    long length = BIO_get_mem_data(bio, &text);
    // text points into the BIO's own buffer, so it is copied before BIO_free(). On failure *pem is
    // left as it was.
    if (written && length > 0)
        pem->assign(text, static_cast<std::size_t>(length));
    BIO_free(bio);
    return written && length > 0 ? errSecSuccess : errSecParam;
}

// The static is initialised once even if several threads make the first call, so every caller gets
// the same string for the life of the process.
const std::string& keyWrappingPassphrase()
{
    static const std::string passphrase = [] {
        std::string letters(9, 'a');
        unsigned char random[9];
        if (RAND_bytes(random, sizeof random) != 1)
            std::abort();
        for (std::size_t i = 0; i < letters.size(); ++i) {
            // 52 letters; the slight bias of 256 % 52 does not matter for a wrapping key
            // that never leaves the process.
            unsigned v = random[i] % 52;
            // For example, a random byte of 200 gives 200 % 52 = 44, and 'A' + 18 is 'S'; values 0
            // to 25 give lower case.
            letters[i] = static_cast<char>(v < 26 ? 'a' + v : 'A' + (v - 26));
        }
        OPENSSL_cleanse(random, sizeof random);
        return letters;
    }();
    return passphrase;
}

} // namespace platform
