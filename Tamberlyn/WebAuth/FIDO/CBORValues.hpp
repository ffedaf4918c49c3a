// Owners of libcbor items: one decoded item, and a definite map built pair by pair for an
// attestation object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <cbor.h>

namespace tamberlyn {

// Holds one reference to a decoded item while its bytes are read.
class CBORByteString {
public:
    explicit CBORByteString(cbor_item_t* item = nullptr) : cborItem(item) {}
    // Decodes bytes (nothing held when they do not decode).
    static CBORByteString decode(const std::uint8_t* bytes, std::size_t length);
    ~CBORByteString();
    CBORByteString(const CBORByteString&) = delete;
    CBORByteString& operator=(const CBORByteString&) = delete;
    CBORByteString(CBORByteString&& other) noexcept : cborItem(std::exchange(other.cborItem, nullptr)) {}

    // The contents when the item is a byte string (chunks joined), else false.
    bool contents(std::vector<std::uint8_t>& out) const;

    cbor_item_t* cborItem = nullptr;
};

// libcbor takes its own reference to each key and value that enters the map; this object keeps
// the creating reference of each and releases them, then the map, when it goes.
class CBORMap {
public:
    explicit CBORMap(std::size_t capacity) : cborMap(cbor_new_definite_map(capacity)) {}
    ~CBORMap();
    CBORMap(const CBORMap&) = delete;
    CBORMap& operator=(const CBORMap&) = delete;

    // Takes the creating reference of `value` in every case; false when the key's item cannot
    // be made or libcbor refuses the pair (a full map), which then adds nothing.
    bool add(const std::string& key, cbor_item_t* value);
    // An array of one byte string holding the bytes, under the key.
    bool addByteStringArray(const std::string& key, const std::uint8_t* bytes, std::size_t count);

    cbor_item_t* cborMap = nullptr;
    std::vector<std::pair<cbor_item_t*, cbor_item_t*>> itemPairs;
};

} // namespace tamberlyn
