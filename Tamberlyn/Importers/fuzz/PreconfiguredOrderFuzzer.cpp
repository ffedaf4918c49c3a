// A stored connection order as any property list gives a tree whose saved form builds the
// same tree again, and which loses each connection's node without a crash; any file names sort.
#include "Tamberlyn/Importers/Preconfigure.hpp"
#include "platform/foundation/PropertyListSerialization.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// Builds a root folder around the fuzzer's property list, saves it with dictionary() and requires
// the tree built from that to equal the first. The names of the items that are not folders are
// then collected depth first and removed one after another from the same tree, so later removals
// work on what earlier ones left.
void names(const tamberlyn::PreferencesMenuItem& node, std::vector<std::string>& out)
{
    for (const auto& child : node.children) {
        if (child.type == "folder") names(child, out);
        else out.push_back(child.name);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using platform::PropertyList;
    PropertyList read;
    try {
        read = platform::PropertyListSerialization::propertyList(std::span<const std::uint8_t>(data, size));
    } catch (const std::exception&) {
        return 0;
    }
    auto root = tamberlyn::PreferencesMenuItem::make(
        {{"type", PropertyList("folder")}, {"name", PropertyList("root")}, {"children", read}});
    // A root with a fixed type and name has to be built whatever "children" holds, even when the
    // list is a plain string or number.
    if (!root) std::abort();
    auto again = tamberlyn::PreferencesMenuItem::make(root->dictionary());
    if (!again || !(*again == *root)) std::abort();

    std::vector<std::string> connections;
    names(*root, connections);
    for (const auto& name : connections) {
        tamberlyn::Preconfigure::TreePlace place;
        // Taken before the removal, so node() below may meet an index that is gone.
        if (!root->children.empty()) place.path.push_back(root->children.size() - 1);
        root->removeItems(name, [&](const tamberlyn::PreferencesMenuItem& from, std::size_t index) {
            if (index >= from.children.size()) std::abort();
        });
        (void)place.node(*root);
    }

    std::vector<std::filesystem::path> files;
    // Cuts the input into names of seven bytes: 16 bytes give names of 7, 7 and 2.
    for (std::size_t at = 0; at < size; at += 7)
        files.emplace_back(std::string(reinterpret_cast<const char*>(data) + at, std::min<std::size_t>(7, size - at)));
    tamberlyn::sortURLsByLastPathComponent(files);
    return 0;
}
