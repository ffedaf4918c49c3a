// The XML writer: any value it accepts reads back as the same value.

#include "platform/foundation/PropertyListSerialization.hpp"
#include "platform/foundation/fuzz/PropertyListFuzzing.hpp"

using namespace platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    PropertyList value = fuzzing::makeValue(in);
    Data xml;
    try {
        xml = PropertyListSerialization::xmlData(value);
    } catch (const PropertyListError&) {
        return 0; // a value XML cannot carry is refused, not written wrongly
    }
    PropertyList again;
    try {
        again = PropertyListSerialization::propertyList(std::span<const std::uint8_t>(xml));
    } catch (const PropertyListError& error) {
        fuzzing::fail(error.what(), value, PropertyList(std::string(xml.begin(), xml.end())));
    }
    fuzzing::expectSame("written and read differs", value, again);
    return 0;
}
