#pragma once

// Identities on smart cards and other tokens, through the PKCS#11 modules the user registered
// with p11-kit. An identity is a certificate object with a private-key object of the same
// CKA_ID; a token that hides its private objects until login counts a public-key object of that
// ID instead. Keys never leave the token: they sign there, after a login whose PIN the caller's
// PIN source gives.
//
//   for (auto& found : tokenIdentities()) use(found.certificateChain.front(), found.key);
//
// A module that fails to load is skipped with one log line. Calls block and run on the caller's
// thread.

#include "platform/security/SecItem.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform {

enum class TokenMechanism { rsaPKCS1, rsaPSS, ecdsa };
enum class TokenDigest { sha1, sha224, sha256, sha384, sha512 };

// The PIN for the token of that label; nothing when the user does not give one.
using TokenPinSource = std::function<std::optional<std::string>(const std::string& tokenLabel)>;

class TokenModules;

// The logins that keys' signatures made with it, each kept on a session of the token left open:
// while it lives, later signatures on those tokens, by any key of the process, ask for no PIN.
// A token that has lost its login (taken out, or logged out by itself) asks again. Destroying it
// logs out; the PIN itself is never kept.
class TokenLogins {
public:
    TokenLogins() = default;
    ~TokenLogins();
    TokenLogins(const TokenLogins&) = delete;
    TokenLogins& operator=(const TokenLogins&) = delete;

private:
    friend class TokenKey;
    // Takes a logged-in session of the token; the caller holds the modules' lock.
    void keep(const std::shared_ptr<TokenModules>& modules, std::size_t module, unsigned long slot,
              unsigned long session);
    struct Held {
        std::shared_ptr<TokenModules> modules;
        std::size_t module;
        unsigned long slot;
        unsigned long session;
    };
    std::mutex mutex_;
    std::vector<Held> held_;
};

class TokenKey {
public:
    TokenKey(std::shared_ptr<TokenModules> modules, std::size_t module, unsigned long slot, Data id,
             SecItem::KeyType keyType, std::int64_t keySizeInBits, std::string tokenLabel);

    SecItem::KeyType keyType() const { return keyType_; }
    std::int64_t keySizeInBits() const { return keySizeInBits_; }

    // rsaPKCS1 signs the DigestInfo it is given, rsaPSS and ecdsa a digest (PSS with that
    // digest for MGF1 and a salt of its length). ECDSA signatures come back as DER. Nothing when
    // the login or the token refuses; `error` says why. The PIN is asked only when the token is
    // not logged in already; a login it makes is kept in `logins` when given, else ended.
    std::optional<Data> sign(TokenMechanism mechanism, std::optional<TokenDigest> pssDigest,
                             std::span<const std::uint8_t> data, const TokenPinSource& pin, std::string* error,
                             TokenLogins* logins = nullptr) const;

private:
    std::shared_ptr<TokenModules> modules_;
    std::size_t module_;
    unsigned long slot_;
    Data id_;
    SecItem::KeyType keyType_;
    std::int64_t keySizeInBits_;
    std::string tokenLabel_;
};

struct TokenIdentity {
    std::vector<Data> certificateChain;  // the certificate object's DER
    std::shared_ptr<const TokenKey> key;
    std::string tokenID;                 // the token's label and serial number
};

std::vector<TokenIdentity> tokenIdentities();

namespace detail {

// One certificate or key object as the token reported its attributes.
struct TokenObject {
    Data id;
    Data value;  // a certificate's DER; empty for keys
};

// The certificates that have a key of the same non-empty ID, in the token's order, with the
// key type and size their DER gives; certificates that are not DER, or whose key is neither
// RSA nor EC, are left out.
struct TokenPairing {
    std::size_t certificate;
    SecItem::KeyType keyType;
    std::int64_t keySizeInBits;
};
std::vector<TokenPairing> pairTokenObjects(const std::vector<TokenObject>& certificates,
                                           const std::vector<TokenObject>& keys);

// A PKCS#11 ECDSA signature (r and s, each half the length) as DER; nothing for an odd or
// empty length.
std::optional<Data> ecdsaSignatureToDer(std::span<const std::uint8_t> raw);

// "label serial", each trimmed of the blank padding PKCS#11 gives its fixed-width fields.
std::string tokenIdentifier(std::span<const std::uint8_t> label, std::span<const std::uint8_t> serial);

} // namespace detail

} // namespace platform
