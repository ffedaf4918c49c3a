// A stored "ConnectionOrder" value: any property list builds nodes without a crash, every child
// points at the node holding it, and a copy compares equal to what it was copied from.
#include "Tamberlyn/Preferences/PreferencesMenuItem.hpp"
#include "platform/foundation/PropertyListSerialization.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

namespace {

using tamberlyn::PreferencesMenuItem;

void checkParents(const PreferencesMenuItem& item)
{
    if (item.type != "folder" && !item.children.empty()) std::abort();
    for (const auto& child : item.children) {
        if (child.parent() != &item) std::abort();
        checkParents(child);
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
    std::vector<PreferencesMenuItem> items;
    for (const auto& element : *array) {
        if (const auto* stored = element.asDictionary()) {
            if (auto item = PreferencesMenuItem::make(*stored)) items.push_back(std::move(*item));
        }
    }
    for (const auto& item : items) checkParents(item);
    const std::vector<PreferencesMenuItem> copy = items;
    if (!tamberlyn::preferencesMenuItemArraysEqual(items, copy)) std::abort();
    return 0;
}
