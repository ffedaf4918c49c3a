/*
 * Reads byte strings from decoded CBOR and builds definite maps on top of libcbor's
 * reference-counted items. References are dropped in the destructors and on the failure paths, so
 * callers do not release a value once they have handed it to a map.
 */
#include "Tamberlyn/WebAuth/FIDO/CBORValues.hpp"

namespace tamberlyn {

namespace {

void release(cbor_item_t* item)
{
    // cbor_decref reads the item's count, so a null must not reach it.
    if (item) cbor_decref(&item);
}

} // namespace

CBORByteString CBORByteString::decode(const std::uint8_t* bytes, std::size_t length)
{
    if (!bytes || length == 0) return CBORByteString();
    cbor_load_result result{};
    return CBORByteString(cbor_load(bytes, length, &result));
}

CBORByteString::~CBORByteString()
{
    release(cborItem);
}

bool CBORByteString::contents(std::vector<std::uint8_t>& out) const
{
    if (!cborItem || !cbor_isa_bytestring(cborItem)) return false;
    out.clear();
    if (cbor_bytestring_is_definite(cborItem)) {
        const auto* data = cbor_bytestring_handle(cborItem);
        out.assign(data, data + cbor_bytestring_length(cborItem));
        return true;
    }
    // An indefinite string keeps its bytes in chunks: {1, 2} and {3} are appended as {1, 2, 3}.
    cbor_item_t** chunks = cbor_bytestring_chunks_handle(cborItem);
    for (std::size_t i = 0; i < cbor_bytestring_chunk_count(cborItem); ++i) {
        const auto* data = cbor_bytestring_handle(chunks[i]);
        out.insert(out.end(), data, data + cbor_bytestring_length(chunks[i]));
    }
    return true;
}

CBORMap::~CBORMap()
{
    for (auto& [key, value] : itemPairs) {
        release(key);
        release(value);
    }
    release(cborMap);
}

bool CBORMap::add(const std::string& key, cbor_item_t* value)
{
    cbor_item_t* keyItem = cbor_build_stringn(key.data(), key.size());
    if (!keyItem || !value || !cborMap) {
        release(keyItem);
        release(value);
        return false;
    }
    // Recorded before the insertion, so the destructor releases both items even when libcbor
    // refuses the pair.
    itemPairs.emplace_back(keyItem, value);
    return cbor_map_add(cborMap, cbor_pair{keyItem, value});
}

bool CBORMap::addByteStringArray(const std::string& key, const std::uint8_t* bytes, std::size_t count)
{
    cbor_item_t* string = cbor_build_bytestring(bytes, count);
    if (!string) return false;
    cbor_item_t* array = cbor_new_definite_array(1);
    if (!array) {
        release(string);
        return false;
    }
    const bool pushed = cbor_array_push(array, string);
    // A successful push gave the array its own reference; after a failed one this frees the
    // string.
    release(string);
    if (!pushed) {
        release(array);
        return false;
    }
    return add(key, array);
}

} // namespace tamberlyn
