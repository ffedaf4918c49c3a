// JSON documents turned into property lists, and back.

#include "platform/foundation/PropertyListJSON.hpp"
#include "platform/foundation/PropertyListSerialization.hpp"
#include "platform/foundation/fuzz/PropertyListFuzzing.hpp"

using namespace platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    PropertyList value;
    try {
        value = propertyListFromJSONData(std::span<const std::uint8_t>(data, size));
    } catch (const PropertyListError&) {
        return 0;
    }
    PropertyList again = propertyListFromJSONData(jsonData(value));
    fuzzing::expectSame("JSON read, written and read differs", value, again);
    return 0;
}
