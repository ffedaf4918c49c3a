// Private and public keys the user imports and configurations carry: PEM (with and without a
// password) and DER, as the first byte chooses.

#include "CorvantisCrypto/Certificates/Key.hpp"
#include "CorvantisCrypto/Certificates/OpenSSL.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdlib>

using namespace corvantis::crypto;

namespace {

// OpenSSL keeps each decoder, cipher and key-derivation method it fetches for the life of the
// process. Fetching them all once here keeps those caches out of the per-input leak checks.
void warmUp()
{
    const char* password = "fuzz";
    EVP_PKEY* keys[] = {EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024)),
                        EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"),
                        EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_Q_keygen(nullptr, nullptr, "ED448")};
    for (EVP_PKEY* key : keys) {
        if (!key) continue;
        for (int form = 0; form < 4; ++form) {
            BIO* bio = BIO_new(BIO_s_mem());
            if (form == 0) PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
            if (form == 1) PEM_write_bio_PUBKEY(bio, key);
            if (form == 2)
                PEM_write_bio_PKCS8PrivateKey(bio, key, EVP_aes_256_cbc(), password, 4, nullptr, nullptr);
            if (form == 3) i2d_PrivateKey_bio(bio, key);
            char* bytes = nullptr;
            long length = BIO_get_mem_data(bio, &bytes);
            Key::ByteView view(reinterpret_cast<const std::uint8_t*>(bytes), static_cast<std::size_t>(length));
            if (form == 3)
                (void)Key::fromDerData(view);
            else
                (void)Key::fromData(view, form == 2 ? std::optional<std::string>(password) : std::nullopt);
            BIO_free(bio);
        }
        EVP_PKEY_free(key);
    }
    ERR_clear_error();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    OpenSSL::initializeOnce();
    warmUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    Key::ByteView bytes(data + 1, size - 1);
    std::shared_ptr<Key> key;
    switch (data[0] % 4) {
    case 0: key = Key::fromData(bytes); break;
    case 1: key = Key::fromData(bytes, std::string("fuzz")); break;
    case 2: key = Key::fromDerData(bytes, Key::KeyType::rsa); break;
    default:
        key = Key::fromBase64String(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        break;
    }
    if (key) {
        (void)rawValue(key->keyType());
        (void)rawValue(key->keyClass());
        if (key->keySize() < 0) std::abort();
    }
    ERR_clear_error(); // the error queue is per thread; its entries would read as leaks
    return 0;
}
