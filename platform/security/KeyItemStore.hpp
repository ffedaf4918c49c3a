#pragma once

// The root helper's key items: $TAMBERLYN_SYSTEM_DIR/keychain/items.plist, an XML property list
//
//   {"items": [{"keyClass": "private", "keyType": "rsa", "keySizeInBits": 2048,
//               "applicationLabel": <SHA-1 of the public key>, "keyData": <the key's bytes>}]}
//
// in a folder of mode 0700 and a file of mode 0600, both owned by root. The store refuses to
// open (errSecNotAvailable) for any other user, or when the folder or file is not root's or
// lets anyone else in; it then never rewrites what is there.

#include "platform/security/SecItem.hpp"

#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace platform {

struct KeyItem {
    SecItem::KeyClass keyClass = SecItem::KeyClass::privateKey;
    SecItem::KeyType keyType = SecItem::KeyType::rsa;
    std::int64_t keySizeInBits = 0;
    Data applicationLabel;
    Data keyData;
    friend bool operator==(const KeyItem&, const KeyItem&) = default;
};

struct KeyItemStore {
    static std::filesystem::path path();

    // The items of a store file; nothing when it is not one (malformed, unknown class or type,
    // a key whose bytes do not make that key).
    static std::optional<std::vector<KeyItem>> parse(std::span<const std::uint8_t> bytes);
    static Data serialize(const std::vector<KeyItem>& items);

    static OSStatus copyMatching(const SecItem::Query& query, SecItem::Result* result);
    static OSStatus add(const SecItem::Query& attributes);
    static OSStatus update(const SecItem::Query& query, const SecItem::Changes& changes);
    static OSStatus remove(const SecItem::Query& query);
};

} // namespace platform
