// XML property lists from files and the command channel: read, write, read again.

#include "platform/foundation/PropertyListSerialization.hpp"
#include "platform/foundation/fuzz/PropertyListFuzzing.hpp"

using namespace platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    PropertyList value;
    try {
        value = PropertyListSerialization::propertyList(text);
    } catch (const PropertyListError&) {
        return 0;
    }
    PropertyList again = PropertyListSerialization::propertyList(PropertyListSerialization::xmlString(value));
    fuzzing::expectSame("XML read, written and read differs", value, again);
    return 0;
}
