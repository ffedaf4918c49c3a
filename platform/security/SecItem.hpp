#pragma once

// Keychain items. Passwords (generic and internet) and identities (a certificate chain with its
// private key) belong to the user and live in the Secret Service of the session bus, in its
// default collection; keys belong to the root helper and
// live in a root-only file store under the system folder.
//
//   SecItem::Query query;
//   query.itemClass = SecItem::Class::genericPassword;
//   query.service = "Tamberlyn/3/ovpn";
//   query.account = "password";
//   query.returnData = true;
//   SecItem::Result found;
//   if (SecItem::copyMatching(query, &found) == errSecSuccess) use(*found.data);
//
// The calls are synchronous and run on the caller's thread. A locked collection is unlocked
// through the Secret Service's own prompt, which another process shows; the call waits for it,
// so callers keep these calls off the main queue. "Accessible after first unlock" is what an
// unlocked login keyring gives, so no accessibility attribute exists here.
//
// Without a Secret Service on the session bus every password call answers errSecNotAvailable;
// nothing falls back to a file.

#include "platform/foundation/PropertyList.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

class SecKey;

using OSStatus = std::int32_t;
constexpr OSStatus errSecSuccess = 0;
constexpr OSStatus errSecParam = -50;
constexpr OSStatus errSecNotAvailable = -25291;
constexpr OSStatus errSecDuplicateItem = -25299;
constexpr OSStatus errSecItemNotFound = -25300;
constexpr OSStatus errSecInteractionNotAllowed = -25308;

struct SecItem {
    enum class Class { genericPassword, internetPassword, key, identity };

    // Stored as the four-character codes of the protocol constants.
    enum class Protocol { httpProxy, httpsProxy, socks, http, https };
    static const char* protocolCode(Protocol protocol);
    static std::optional<Protocol> protocolFromCode(std::string_view code);

    enum class KeyClass { publicKey, privateKey, symmetric };
    // The key types a key item can be made of; EC keys are on the NIST prime curves.
    enum class KeyType { rsa, ec };

    // The attributes of an item, as far as its class has them. A query matches the items whose
    // attributes equal every attribute it sets. `valueRef` finds a key by value: its
    // application label (SHA-1 of the public key).
    struct Query {
        Class itemClass = Class::genericPassword;
        // generic password
        std::optional<std::string> service;
        // internet password
        std::optional<std::string> server;
        std::optional<Protocol> protocol;
        std::optional<std::int64_t> port;
        // both password classes
        std::optional<std::string> account;
        // key
        std::optional<KeyClass> keyClass;
        std::optional<KeyType> keyType;
        std::optional<Data> applicationLabel;
        std::shared_ptr<const SecKey> valueRef;
        // identity: the upper-case hex SHA-256 of the leaf certificate's DER; the chain, leaf
        // first, as DER (what add stores; never matched).
        std::optional<std::string> certificateHash;
        std::optional<std::vector<Data>> certificateChain;
        // identity: what a found identity's persistentRef held.
        std::optional<Data> persistentRef;

        // What add stores as the item's secret (an identity's: its key as unencrypted PKCS#8 DER).
        std::optional<Data> valueData;

        // One match at most is returned (match limit one), except for identities: a search of
        // them answers every match, in the order they were stored.
        bool returnData = false;
        bool returnAttributes = false;
        bool returnRef = false;
    };

    struct Identity {
        std::vector<Data> certificateChain;  // leaf first, DER
        Data privateKey;                     // unencrypted PKCS#8 DER
        bool onToken = false;
        Data persistentRef;
    };

    struct Result {
        // With returnAttributes: the found item's attributes (no value data).
        std::optional<Query> attributes;
        // With returnData: the secret's bytes.
        std::optional<Data> data;
        // With returnRef, for keys.
        std::shared_ptr<const SecKey> ref;
        std::optional<std::int64_t> keySizeInBits;
        // For identities (whatever the return flags say).
        std::vector<Identity> identities;
    };

    // What an update changes in the items found; anything absent stays as it is.
    struct Changes {
        std::optional<std::string> account;  // internet passwords only
        std::optional<Data> valueData;
    };

    // errSecItemNotFound when nothing matches. `result` may be null (only asking whether one
    // exists).
    static OSStatus copyMatching(const Query& query, Result* result);
    // Adds an item with the query's attributes. A password needs `valueData` and the
    // attributes that name it (service and account; server, protocol, port and account); a key
    // needs `valueRef`; an identity its chain and its key in `valueData`. errSecDuplicateItem when such an item exists.
    static OSStatus add(const Query& attributes);
    // Changes the matching items in place; never makes a new one.
    static OSStatus update(const Query& query, const Changes& changes);
    // Deletes every matching item.
    static OSStatus remove(const Query& query);
};

} // namespace platform
