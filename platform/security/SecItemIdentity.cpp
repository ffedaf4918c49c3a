#include "platform/security/SecItemIdentity.hpp"

#include "platform/foundation/Base64.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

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

} // namespace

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
