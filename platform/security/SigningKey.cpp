#include "platform/security/SigningKey.hpp"

#include "platform/foundation/Paths.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

struct SigningKey::Impl {
    EVP_PKEY* key = nullptr;
    ~Impl() { EVP_PKEY_free(key); }
};

SigningKey::SigningKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;
SigningKey::~SigningKey() = default;

SigningKey SigningKey::generate()
{
    auto impl = std::make_unique<Impl>();
    impl->key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!impl->key) throw SigningKeyError("Ed25519 key generation failed");
    return SigningKey(std::move(impl));
}

SigningKey SigningKey::fromPEMFile(const std::filesystem::path& path)
{
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) throw SigningKeyError("cannot open " + path.string() + ": " + std::strerror(errno));
    auto impl = std::make_unique<Impl>();
    impl->key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (!impl->key || EVP_PKEY_get_id(impl->key) != EVP_PKEY_ED25519)
        throw SigningKeyError(path.string() + " holds no Ed25519 private key");
    return SigningKey(std::move(impl));
}

void SigningKey::writePEMFile(const std::filesystem::path& path) const
{
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio || PEM_write_bio_PrivateKey(bio, impl_->key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        BIO_free(bio);
        throw SigningKeyError("cannot encode the private key");
    }
    char* bytes = nullptr;
    long length = BIO_get_mem_data(bio, &bytes);
    // Created 0600 from the start so that the key is never readable by others, not even briefly.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && ::write(fd, bytes, static_cast<size_t>(length)) == length;
    int savedErrno = errno;
    if (fd >= 0) ::close(fd);
    BIO_free(bio);
    if (!ok) {
        if (fd >= 0) ::unlink(path.c_str());
        throw SigningKeyError("cannot write " + path.string() + ": " + std::strerror(savedErrno));
    }
}

std::string SigningKey::publicKeyPEM() const
{
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio || PEM_write_bio_PUBKEY(bio, impl_->key) != 1) {
        BIO_free(bio);
        throw SigningKeyError("cannot encode the public key");
    }
    char* bytes = nullptr;
    long length = BIO_get_mem_data(bio, &bytes);
    std::string pem(bytes, static_cast<size_t>(length));
    BIO_free(bio);
    return pem;
}

Data SigningKey::sign(std::span<const std::uint8_t> message) const
{
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    Data signature(64);
    size_t length = signature.size();
    bool ok = context && EVP_DigestSignInit(context, nullptr, nullptr, nullptr, impl_->key) == 1 &&
              EVP_DigestSign(context, signature.data(), &length, message.data(), message.size()) == 1;
    EVP_MD_CTX_free(context);
    if (!ok) throw SigningKeyError("Ed25519 signing failed");
    signature.resize(length);
    return signature;
}

namespace {

std::shared_ptr<void> decodePublicKey(const std::string& pem)
{
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return nullptr;
    EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!key) return nullptr;
    if (EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
        EVP_PKEY_free(key);
        return nullptr;
    }
    return std::shared_ptr<void>(key, [](void* k) { EVP_PKEY_free(static_cast<EVP_PKEY*>(k)); });
}

// Every check of a peer reads the anchors again, and OpenSSL's decoders cost milliseconds a key:
// a key decoded once is kept by its exact PEM text, so a changed file is decoded afresh.
std::shared_ptr<void> publicKeyFromPEM(const std::string& pem)
{
    static std::mutex mutex;
    static std::vector<std::pair<std::string, std::shared_ptr<void>>> decoded;
    constexpr std::size_t capacity = 16;
    {
        std::lock_guard lock(mutex);
        for (const auto& [text, key] : decoded)
            if (text == pem) return key;
    }
    auto key = decodePublicKey(pem);
    if (!key) return nullptr;
    std::lock_guard lock(mutex);
    if (decoded.size() >= capacity) decoded.erase(decoded.begin());
    decoded.emplace_back(pem, key);
    return key;
}

bool trustworthyOwner(const struct stat& info)
{
    bool owner = info.st_uid == 0 || info.st_uid == ::geteuid();
    return owner && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

} // namespace

AnchorKeys AnchorKeys::installed()
{
    AnchorKeys anchors;
    auto folder = Paths::systemDirectory() / "anchors";
    struct stat folderInfo {};
    if (::stat(folder.c_str(), &folderInfo) != 0 || !S_ISDIR(folderInfo.st_mode) || !trustworthyOwner(folderInfo))
        return anchors;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (entry.path().extension() != ".pem") continue;
        int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) continue;
        struct stat info {};
        std::string pem;
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && trustworthyOwner(info) && info.st_size < 65536) {
            pem.resize(static_cast<size_t>(info.st_size));
            if (::read(fd, pem.data(), pem.size()) != static_cast<ssize_t>(pem.size())) pem.clear();
        }
        ::close(fd);
        if (auto key = publicKeyFromPEM(pem)) anchors.keys_.push_back(std::move(key));
    }
    return anchors;
}

AnchorKeys AnchorKeys::fromPEM(const std::vector<std::string>& pems)
{
    AnchorKeys anchors;
    for (const auto& pem : pems)
        if (auto key = publicKeyFromPEM(pem)) anchors.keys_.push_back(std::move(key));
    return anchors;
}

bool AnchorKeys::verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const
{
    for (const auto& key : keys_) {
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        bool ok = context &&
                  EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key.get())) == 1 &&
                  EVP_DigestVerify(context, signature.data(), signature.size(), message.data(), message.size()) == 1;
        EVP_MD_CTX_free(context);
        if (ok) return true;
    }
    return false;
}

} // namespace platform
