// A stored "ConnectionOrder" value: any property list is pruned and searched without a crash,
// and a pruned order holds no connection entry that names an unloaded uid.
#include "Tamberlyn/Connections/VPNConnectionManager.hpp"
#include "platform/foundation/PropertyListSerialization.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

namespace {

using tamberlyn::VPNConnectionManager;

bool loaded(const std::string& uid)
{
    return uid.size() % 2 == 0;
}

void checkPruned(const VPNConnectionManager::Order& order)
{
    for (const auto& entry : order) {
        const auto type = entry.find("type");
        const auto name = entry.find("name");
        if (type == entry.end() || !type->second.asString()) continue;
        if (*type->second.asString() != "folder") {
            if (name != entry.end() && name->second.asString() && !loaded(*name->second.asString())) std::abort();
            continue;
        }
        const auto children = entry.find("children");
        if (children == entry.end() || !children->second.asArray()) continue;
        VPNConnectionManager::Order nested;
        for (const auto& child : *children->second.asArray()) {
            if (!child.asDictionary()) return; // not an array of dictionaries: left as it was
            nested.push_back(*child.asDictionary());
        }
        checkPruned(nested);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    platform::PropertyList value;
    try {
        value = platform::PropertyListSerialization::propertyList(std::span(data, size));
    } catch (const std::exception&) {
        return 0;
    }
    const auto* array = value.asArray();
    if (!array) return 0;
    VPNConnectionManager::Order order;
    for (const auto& element : *array)
        if (const auto* entry = element.asDictionary()) order.push_back(*entry);
    (void)VPNConnectionManager::connectionOrderContains("1", order);
    VPNConnectionManager::pruneConnectionOrder(order, loaded);
    checkPruned(order);
    (void)VPNConnectionManager::connectionOrderContains("22", order);
    return 0;
}
