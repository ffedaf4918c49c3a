// Binary property lists ("bplist00") from files and frames: read, write as XML, read again.

#include "platform/foundation/PropertyListSerialization.hpp"
#include "platform/foundation/fuzz/PropertyListFuzzing.hpp"

#include <cstring>

using namespace platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Keeps the fuzzer on the binary reader rather than the XML one.
    static constexpr char magic[] = "bplist00";
    std::vector<std::uint8_t> bytes(magic, magic + 8);
    if (size >= 8 && std::memcmp(data, magic, 8) == 0)
        bytes.assign(data, data + size);
    else
        bytes.insert(bytes.end(), data, data + size);

    PropertyList value;
    PropertyListSerialization::Format format{};
    try {
        value = PropertyListSerialization::propertyList(std::span<const std::uint8_t>(bytes), &format);
    } catch (const PropertyListError&) {
        return 0;
    }
    if (format != PropertyListSerialization::Format::Binary) std::abort();
    PropertyList again = PropertyListSerialization::propertyList(PropertyListSerialization::xmlString(value));
    fuzzing::expectSame("binary read, written as XML and read differs", fuzzing::toWholeSeconds(value), again);
    return 0;
}
