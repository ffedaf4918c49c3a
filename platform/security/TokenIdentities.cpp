#include "platform/security/TokenIdentities.hpp"

#include "platform/security/SystemLog.hpp"

#include <p11-kit/p11-kit.h>
#include <p11-kit/pkcs11.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace platform {

// The initialised modules; finalised when the last search result and key that use them go.
class TokenModules {
public:
    TokenModules()
    {
        CK_FUNCTION_LIST** loaded = p11_kit_modules_load(nullptr, 0);
        for (CK_FUNCTION_LIST** m = loaded; m && *m; ++m) {
            if (p11_kit_module_initialize(*m) == CKR_OK) {
                modules_.push_back(*m);
                continue;
            }
            char* name = p11_kit_module_get_name(*m);
            systemLog(std::string("Keychain: the token module ") + (name ? name : "(unnamed)") +
                      " could not be initialised; its tokens are not listed");
            std::free(name);
            p11_kit_module_release(*m);
        }
        std::free(loaded);
    }
    ~TokenModules()
    {
        for (CK_FUNCTION_LIST* module : modules_) {
            p11_kit_module_finalize(module);
            p11_kit_module_release(module);
        }
    }
    TokenModules(const TokenModules&) = delete;
    TokenModules& operator=(const TokenModules&) = delete;

    std::size_t count() const { return modules_.size(); }
    CK_FUNCTION_LIST* module(std::size_t index) const { return modules_[index]; }
    // One call into a module at a time: modules are not all safe across threads.
    std::mutex& lock() { return lock_; }

private:
    std::vector<CK_FUNCTION_LIST*> modules_;
    std::mutex lock_;
};

namespace {

// No attribute of a token object we read is anywhere near this.
constexpr CK_ULONG maximumAttributeLength = 1 << 20;
constexpr CK_ULONG maximumObjects = 256;

class Session {
public:
    Session(CK_FUNCTION_LIST* f, CK_SLOT_ID slot) : f_(f)
    {
        if (f_->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &handle_) != CKR_OK)
            handle_ = CK_INVALID_HANDLE;
    }
    ~Session()
    {
        if (handle_ != CK_INVALID_HANDLE) {
            if (loggedIn_)
                f_->C_Logout(handle_);
            f_->C_CloseSession(handle_);
        }
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    bool open() const { return handle_ != CK_INVALID_HANDLE; }
    CK_SESSION_HANDLE handle() const { return handle_; }
    void setLoggedIn() { loggedIn_ = true; }
    // The token's login is the process's: another session's serves this one.
    bool userLoggedIn() const
    {
        CK_SESSION_INFO info{};
        return f_->C_GetSessionInfo(handle_, &info) == CKR_OK &&
               (info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS);
    }
    // The session stays open (and its login with it) for whoever takes the handle.
    CK_SESSION_HANDLE release() { return std::exchange(handle_, CK_INVALID_HANDLE); }

private:
    CK_FUNCTION_LIST* f_;
    CK_SESSION_HANDLE handle_ = CK_INVALID_HANDLE;
    bool loggedIn_ = false;
};

std::optional<Data> attribute(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                              CK_ATTRIBUTE_TYPE type)
{
    CK_ATTRIBUTE query = {type, nullptr, 0};
    if (f->C_GetAttributeValue(session, object, &query, 1) != CKR_OK)
        return std::nullopt;
    if (query.ulValueLen == CK_UNAVAILABLE_INFORMATION || query.ulValueLen > maximumAttributeLength)
        return std::nullopt;
    Data value(query.ulValueLen);
    query.pValue = value.data();
    if (f->C_GetAttributeValue(session, object, &query, 1) != CKR_OK || query.ulValueLen > value.size())
        return std::nullopt;
    value.resize(query.ulValueLen);
    return value;
}

std::vector<CK_OBJECT_HANDLE> findObjects(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass,
                                          const Data* id = nullptr)
{
    CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    std::vector<CK_ATTRIBUTE> match = {{CKA_CLASS, &objectClass, sizeof objectClass}};
    if (objectClass == CKO_CERTIFICATE)
        match.push_back({CKA_CERTIFICATE_TYPE, &x509, sizeof x509});
    if (id)
        match.push_back({CKA_ID, const_cast<std::uint8_t*>(id->data()), static_cast<CK_ULONG>(id->size())});
    std::vector<CK_OBJECT_HANDLE> found;
    if (f->C_FindObjectsInit(session, match.data(), static_cast<CK_ULONG>(match.size())) != CKR_OK)
        return found;
    CK_OBJECT_HANDLE batch[32];
    CK_ULONG count = 0;
    while (found.size() < maximumObjects && f->C_FindObjects(session, batch, 32, &count) == CKR_OK && count > 0)
        found.insert(found.end(), batch, batch + count);
    f->C_FindObjectsFinal(session);
    return found;
}

std::vector<detail::TokenObject> objectsOf(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass)
{
    std::vector<detail::TokenObject> objects;
    for (CK_OBJECT_HANDLE handle : findObjects(f, session, objectClass)) {
        detail::TokenObject object;
        object.id = attribute(f, session, handle, CKA_ID).value_or(Data{});
        if (objectClass == CKO_CERTIFICATE)
            object.value = attribute(f, session, handle, CKA_VALUE).value_or(Data{});
        objects.push_back(std::move(object));
    }
    return objects;
}

std::string trimmed(std::span<const std::uint8_t> field)
{
    std::string text(field.begin(), field.end());
    auto end = text.find_last_not_of(" \0", std::string::npos, 2);
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

struct MechanismChoice {
    CK_MECHANISM_TYPE hash;
    CK_RSA_PKCS_MGF_TYPE mgf;
    CK_ULONG length;
};

std::optional<MechanismChoice> pssChoice(TokenDigest digest)
{
    switch (digest) {
    case TokenDigest::sha1: return MechanismChoice{CKM_SHA_1, CKG_MGF1_SHA1, 20};
    case TokenDigest::sha224: return MechanismChoice{CKM_SHA224, CKG_MGF1_SHA224, 28};
    case TokenDigest::sha256: return MechanismChoice{CKM_SHA256, CKG_MGF1_SHA256, 32};
    case TokenDigest::sha384: return MechanismChoice{CKM_SHA384, CKG_MGF1_SHA384, 48};
    case TokenDigest::sha512: return MechanismChoice{CKM_SHA512, CKG_MGF1_SHA512, 64};
    }
    return std::nullopt;
}

} // namespace

namespace detail {

std::vector<TokenPairing> pairTokenObjects(const std::vector<TokenObject>& certificates,
                                           const std::vector<TokenObject>& keys)
{
    std::vector<TokenPairing> pairs;
    for (std::size_t i = 0; i < certificates.size(); ++i) {
        const auto& certificate = certificates[i];
        if (certificate.id.empty() || certificate.value.empty())
            continue;
        bool keyed = std::any_of(keys.begin(), keys.end(), [&](const TokenObject& key) { return key.id == certificate.id; });
        if (!keyed)
            continue;
        const unsigned char* p = certificate.value.data();
        X509* x509 = d2i_X509(nullptr, &p, static_cast<long>(certificate.value.size()));
        bool whole = x509 && p == certificate.value.data() + certificate.value.size();
        EVP_PKEY* publicKey = whole ? X509_get0_pubkey(x509) : nullptr;
        int base = publicKey ? EVP_PKEY_get_base_id(publicKey) : 0;
        int bits = publicKey ? EVP_PKEY_get_bits(publicKey) : 0;
        X509_free(x509);
        if (base == EVP_PKEY_RSA)
            pairs.push_back({i, SecItem::KeyType::rsa, bits});
        else if (base == EVP_PKEY_EC)
            pairs.push_back({i, SecItem::KeyType::ec, bits});
    }
    return pairs;
}

std::optional<Data> ecdsaSignatureToDer(std::span<const std::uint8_t> raw)
{
    if (raw.empty() || raw.size() % 2 != 0)
        return std::nullopt;
    int half = static_cast<int>(raw.size() / 2);
    ECDSA_SIG* signature = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(raw.data(), half, nullptr);
    BIGNUM* s = BN_bin2bn(raw.data() + half, half, nullptr);
    if (!signature || !r || !s || ECDSA_SIG_set0(signature, r, s) != 1) {
        BN_free(r);
        BN_free(s);
        ECDSA_SIG_free(signature);
        return std::nullopt;
    }
    unsigned char* out = nullptr;
    int length = i2d_ECDSA_SIG(signature, &out);
    ECDSA_SIG_free(signature);
    if (length <= 0)
        return std::nullopt;
    Data der(out, out + length);
    OPENSSL_free(out);
    return der;
}

std::string tokenIdentifier(std::span<const std::uint8_t> label, std::span<const std::uint8_t> serial)
{
    return trimmed(label) + " " + trimmed(serial);
}

} // namespace detail

void TokenLogins::keep(const std::shared_ptr<TokenModules>& modules, std::size_t module, unsigned long slot,
                       unsigned long session)
{
    std::lock_guard lock(mutex_);
    // A login kept before on the same token is gone, or this one would not have been needed.
    std::erase_if(held_, [&](const Held& old) {
        if (old.modules != modules || old.module != module || old.slot != slot)
            return false;
        modules->module(module)->C_CloseSession(old.session);
        return true;
    });
    held_.push_back({modules, module, slot, session});
}

TokenLogins::~TokenLogins()
{
    for (const Held& held : held_) {
        std::lock_guard lock(held.modules->lock());
        CK_FUNCTION_LIST* f = held.modules->module(held.module);
        f->C_Logout(held.session);
        f->C_CloseSession(held.session);
    }
}

TokenKey::TokenKey(std::shared_ptr<TokenModules> modules, std::size_t module, unsigned long slot, Data id,
                   SecItem::KeyType keyType, std::int64_t keySizeInBits, std::string tokenLabel)
    : modules_(std::move(modules)), module_(module), slot_(slot), id_(std::move(id)), keyType_(keyType),
      keySizeInBits_(keySizeInBits), tokenLabel_(std::move(tokenLabel))
{
}

std::optional<Data> TokenKey::sign(TokenMechanism mechanism, std::optional<TokenDigest> pssDigest,
                                   std::span<const std::uint8_t> data, const TokenPinSource& pin,
                                   std::string* error, TokenLogins* logins) const
{
    auto failed = [&](const char* why) -> std::optional<Data> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    bool rsa = keyType_ == SecItem::KeyType::rsa;
    if ((mechanism == TokenMechanism::ecdsa) == rsa)
        return failed("the algorithm does not suit the key's type");
    CK_RSA_PKCS_PSS_PARAMS pss{};
    CK_MECHANISM chosen = {CKM_RSA_PKCS, nullptr, 0};
    if (mechanism == TokenMechanism::rsaPSS) {
        auto choice = pssDigest ? pssChoice(*pssDigest) : std::nullopt;
        if (!choice || data.size() != choice->length)
            return failed("PSS needs a digest of its algorithm's length");
        pss = {choice->hash, choice->mgf, choice->length};
        chosen = {CKM_RSA_PKCS_PSS, &pss, sizeof pss};
    } else if (mechanism == TokenMechanism::ecdsa) {
        chosen = {CKM_ECDSA, nullptr, 0};
    }

    CK_FUNCTION_LIST* f = modules_->module(module_);
    std::unique_lock lock(modules_->lock());
    CK_TOKEN_INFO info{};
    if (f->C_GetTokenInfo(slot_, &info) != CKR_OK)
        return failed("the token is not present");
    Session session(f, slot_);
    if (!session.open())
        return failed("no session with the token");
    const CK_SESSION_HANDLE handle = session.handle();
    if ((info.flags & CKF_LOGIN_REQUIRED) && !session.userLoggedIn()) {
        std::optional<std::string> secret;
        struct Wipe {
            std::optional<std::string>& text;
            ~Wipe()
            {
                if (text)
                    std::fill(text->begin(), text->end(), '\0');
            }
        } wipe{secret};
        if (!(info.flags & CKF_PROTECTED_AUTHENTICATION_PATH)) {
            // The module is not held while the user answers: the prompt may take a while.
            lock.unlock();
            secret = pin ? pin(tokenLabel_) : std::nullopt;
            lock.lock();
            if (!secret)
                return failed("no PIN was given for the token");
        }
        CK_RV rv = f->C_Login(session.handle(), CKU_USER,
                              secret ? reinterpret_cast<CK_UTF8CHAR*>(secret->data()) : nullptr,
                              secret ? static_cast<CK_ULONG>(secret->size()) : 0);
        if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN)
            return failed("the token refused the login");
        // A kept login's session stays open after this signature, whatever becomes of it.
        if (rv == CKR_OK && logins)
            logins->keep(modules_, module_, slot_, session.release());
        else if (rv == CKR_OK)
            session.setLoggedIn();
    }
    auto keys = findObjects(f, handle, CKO_PRIVATE_KEY, &id_);
    if (keys.empty())
        return failed("the token has no private key for the certificate");
    if (f->C_SignInit(handle, &chosen, keys.front()) != CKR_OK)
        return failed("the token cannot sign with that algorithm");
    CK_ULONG length = 0;
    auto* input = const_cast<CK_BYTE*>(data.data());
    if (f->C_Sign(handle, input, static_cast<CK_ULONG>(data.size()), nullptr, &length) != CKR_OK ||
        length > maximumAttributeLength)
        return failed("the token refused to sign");
    Data signature(length);
    if (f->C_Sign(handle, input, static_cast<CK_ULONG>(data.size()), signature.data(), &length) != CKR_OK)
        return failed("the token refused to sign");
    signature.resize(length);
    if (mechanism == TokenMechanism::ecdsa) {
        auto der = detail::ecdsaSignatureToDer(signature);
        if (!der)
            return failed("the token's signature is malformed");
        return der;
    }
    return signature;
}

std::vector<TokenIdentity> tokenIdentities()
{
    auto modules = std::make_shared<TokenModules>();
    std::vector<TokenIdentity> found;
    std::lock_guard lock(modules->lock());
    for (std::size_t m = 0; m < modules->count(); ++m) {
        CK_FUNCTION_LIST* f = modules->module(m);
        CK_ULONG slotCount = 0;
        if (f->C_GetSlotList(CK_TRUE, nullptr, &slotCount) != CKR_OK || slotCount > maximumObjects)
            continue;
        std::vector<CK_SLOT_ID> slots(slotCount);
        if (f->C_GetSlotList(CK_TRUE, slots.data(), &slotCount) != CKR_OK)
            continue;
        slots.resize(std::min<std::size_t>(slotCount, slots.size()));
        for (CK_SLOT_ID slot : slots) {
            CK_TOKEN_INFO info{};
            if (f->C_GetTokenInfo(slot, &info) != CKR_OK)
                continue;
            Session session(f, slot);
            if (!session.open())
                continue;
            auto certificates = objectsOf(f, session.handle(), CKO_CERTIFICATE);
            auto keys = objectsOf(f, session.handle(), CKO_PRIVATE_KEY);
            // Private objects stay hidden until login; the public half stands in for the key.
            if (info.flags & CKF_LOGIN_REQUIRED) {
                auto publicKeys = objectsOf(f, session.handle(), CKO_PUBLIC_KEY);
                keys.insert(keys.end(), publicKeys.begin(), publicKeys.end());
            }
            std::string label = trimmed(info.label);
            std::string tokenID = detail::tokenIdentifier(info.label, info.serialNumber);
            for (const auto& pair : detail::pairTokenObjects(certificates, keys)) {
                const auto& certificate = certificates[pair.certificate];
                TokenIdentity identity;
                identity.certificateChain = {certificate.value};
                identity.key = std::make_shared<TokenKey>(modules, m, slot, certificate.id, pair.keyType,
                                                          pair.keySizeInBits, label);
                identity.tokenID = tokenID;
                found.push_back(std::move(identity));
            }
        }
    }
    return found;
}

} // namespace platform
