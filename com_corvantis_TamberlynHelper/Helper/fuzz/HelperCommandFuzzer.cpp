// A request as a client's frame carries it ({"command": name, "content": dictionary}), through
// the command table's typed checks; whatever passes them is read the way the dispatcher reads it.

#include "com_corvantis_TamberlynHelper/Helper/HelperCommandTable.hpp"
#include "platform/foundation/PropertyListSerialization.hpp"

#include <cstdint>
#include <cstdlib>

using namespace tamberlyn::helper;
using platform::PropertyList;

namespace {

// What the dispatcher does with a checked value; a value the check let through that cannot be
// read so is a fault (UBSan catches a real that does not fit).
void readAsDispatcher(const PropertyList& value, ContentType type)
{
    switch (type) {
    case ContentType::string:
        if (!value.asString()) std::abort();
        break;
    case ContentType::integer:
        if (auto i = value.asInt64()) break;
        if (!value.asReal()) std::abort();
        (void)static_cast<std::int64_t>(*value.asReal());
        break;
    case ContentType::boolean:
        if (!value.asBool()) std::abort();
        break;
    case ContentType::stringList:
        for (const auto& element : *value.asArray())
            if (!element.asString()) std::abort();
        break;
    case ContentType::stringMap:
        for (const auto& [key, element] : *value.asDictionary())
            if (!element.asString()) std::abort();
        break;
    case ContentType::valueMap:
        if (!value.asDictionary()) std::abort();
        break;
    }
}

void validate(const CommandRow& row, const IPCDictionary& content)
{
    auto values = extractContent(row, content);
    if (!values) return;
    if (values->size() != row.keys.size()) std::abort();
    for (const auto& key : row.keys) {
        auto it = values->find(key.name);
        if (it == values->end()) std::abort();
        readAsDispatcher(it->second, key.type);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    PropertyList message;
    try {
        message = platform::PropertyListSerialization::propertyList(std::span<const std::uint8_t>(data, size));
    } catch (const platform::PropertyListError&) {
        return 0;
    }
    const auto* request = message.asDictionary();
    if (!request) return 0;
    const auto* command = message.find("command");
    const auto* content = message.find("content");
    if (!content || !content->asDictionary()) return 0;
    if (command && command->asString()) {
        (void)isLimitedAccessCommand(*command->asString());
        if (const auto* row = findCommand(*command->asString())) validate(*row, *content->asDictionary());
    }
    // Every row on the same content: the checks depend on the keys alone.
    for (const auto& row : helperCommandTable()) validate(row, *content->asDictionary());
    return 0;
}
