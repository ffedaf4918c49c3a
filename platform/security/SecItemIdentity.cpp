#include "platform/security/SecItemIdentity.hpp"

#include "platform/foundation/Base64.hpp"
#include "platform/security/PKCS12Work.hpp"

#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <memory>

namespace platform::detail {

namespace {

// A chain longer than this is not one a user imported.
constexpr std::size_t maximumChainLength = 16;

bool isCertificate(const Data& der)
{
    const unsigned char* p = der.data();
    X509* certificate = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    bool whole = certificate && p == der.data() + der.size();
    X509_free(certificate);
    return whole;
}

bool isPrivateKey(const Data& der)
{
    const unsigned char* p = der.data();
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
    bool whole = info && p == der.data() + der.size();
    EVP_PKEY* key = whole ? EVP_PKCS82PKEY(info) : nullptr;
    bool usable = key != nullptr;
    EVP_PKEY_free(key);
    PKCS8_PRIV_KEY_INFO_free(info);
    return usable;
}

Data derOf(X509* certificate)
{
    unsigned char* out = nullptr;
    int length = i2d_X509(certificate, &out);
    if (length <= 0)
        return {};
    Data der(out, out + length);
    OPENSSL_free(out);
    return der;
}

Data pkcs8Of(EVP_PKEY* key)
{
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
    if (!info)
        return {};
    unsigned char* out = nullptr;
    int length = i2d_PKCS8_PRIV_KEY_INFO(info, &out);
    PKCS8_PRIV_KEY_INFO_free(info);
    if (length <= 0)
        return {};
    Data der(out, out + length);
    OPENSSL_clear_free(out, static_cast<std::size_t>(length));
    return der;
}

std::unique_ptr<PKCS12, void (*)(PKCS12*)> decodePKCS12(const Data& file)
{
    const unsigned char* p = file.data();
    return {d2i_PKCS12(nullptr, &p, static_cast<long>(file.size())), PKCS12_free};
}

} // namespace

bool isPKCS12(const Data& file)
{
    return decodePKCS12(file) != nullptr;
}

std::variant<SecItem::Identity, PKCS12Refusal> identityFromPKCS12(const Data& file, const std::string& password)
{
    auto p12 = decodePKCS12(file);
    if (!p12)
        return PKCS12Refusal::notPKCS12;
    if (!pkcs12IterationsWithin(p12.get(), password.c_str()))
        return PKCS12Refusal::tooCostly;
    EVP_PKEY* key = nullptr;
    X509* leaf = nullptr;
    STACK_OF(X509)* extra = nullptr;
    bool parsed = PKCS12_parse(p12.get(), password.c_str(), &key, &leaf, &extra) == 1;
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> keyOwner(key, EVP_PKEY_free);
    std::unique_ptr<X509, void (*)(X509*)> leafOwner(leaf, X509_free);
    auto freeStack = [](STACK_OF(X509)* s) { sk_X509_pop_free(s, X509_free); };
    std::unique_ptr<STACK_OF(X509), decltype(freeStack)> extraOwner(extra, freeStack);
    if (!parsed)
        return PKCS12Refusal::unreadable;
    if (!key || !leaf)
        return PKCS12Refusal::noIdentity;
    if (X509_check_private_key(leaf, key) != 1)
        return PKCS12Refusal::keyMismatch;
    SecItem::Identity identity;
    identity.certificateChain.push_back(derOf(leaf));
    for (int i = 0; extra && i < sk_X509_num(extra); ++i)
        identity.certificateChain.push_back(derOf(sk_X509_value(extra, i)));
    identity.privateKey = pkcs8Of(key);
    return identity;
}

std::string sha256Hex(const Data& bytes)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(bytes.data(), bytes.size(), digest);
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned char byte : digest) {
        text += digits[byte >> 4];
        text += digits[byte & 0xf];
    }
    return text;
}

std::string encodeChain(const std::vector<Data>& chain)
{
    std::string text;
    for (const auto& der : chain) {
        if (!text.empty())
            text += ',';
        text += base64Encode(der);
    }
    return text;
}

std::optional<SecItem::Identity> identityFromStored(std::string_view sha256, std::string_view chain,
                                                    const Data& privateKey)
{
    SecItem::Identity identity;
    std::size_t start = 0;
    while (start <= chain.size()) {
        if (identity.certificateChain.size() == maximumChainLength)
            return std::nullopt;
        std::size_t end = chain.find(',', start);
        if (end == std::string_view::npos)
            end = chain.size();
        auto der = base64Decode(chain.substr(start, end - start));
        if (!der || der->empty() || !isCertificate(*der))
            return std::nullopt;
        identity.certificateChain.push_back(std::move(*der));
        start = end + 1;
    }
    if (sha256Hex(identity.certificateChain.front()) != sha256)
        return std::nullopt;
    if (!isPrivateKey(privateKey))
        return std::nullopt;
    identity.privateKey = privateKey;
    identity.persistentRef = Data(sha256.begin(), sha256.end());
    return identity;
}

} // namespace platform::detail
