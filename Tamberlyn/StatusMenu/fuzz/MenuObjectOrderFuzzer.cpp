// A stored "ConnectionOrder" value built into a tree: any property list builds without a crash,
// and what the tree stores again holds only well-formed entries, one per node.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "Tamberlyn/StatusMenu/MenuObject.hpp"
#include "platform/dispatch/RunLoop.hpp"
#include "platform/foundation/PropertyListSerialization.hpp"

// Fontconfig keeps its caches for the life of the process (the rows measure their text); the leak
// checker would report them at exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

using tamberlyn::MenuObject;

std::size_t countNodes(const MenuObject& node) {
  std::size_t n = 0;
  for (const auto& child : node.subObjects) n += 1 + countNodes(*child);
  return n;
}

std::size_t checkStored(const std::vector<MenuObject::Entry>& entries) {
  std::size_t n = 0;
  for (const auto& entry : entries) {
    if (entry.size() != 4) std::abort();
    const auto& children = entry.at("children");
    if (!entry.at("type").asString() || !entry.at("name").asString() || !entry.at("options").asDictionary() ||
        !children.asArray())
      std::abort();
    std::vector<MenuObject::Entry> nested;
    for (const auto& child : *children.asArray()) nested.push_back(*child.asDictionary());
    n += 1 + checkStored(nested);
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  platform::PropertyList value;
  try {
    value = platform::PropertyListSerialization::propertyList(std::span(data, size));
  } catch (const std::exception&) {
    return 0;
  }
  const auto* array = value.asArray();
  if (!array) return 0;
  auto root = MenuObject::create("Tamberlyn", "folder", {}, false);
  root->createObjectsFromPref(*array);
  if (checkStored(root->preferenceArray()) != countNodes(*root)) std::abort();
  // The rows are built on the main queue; nothing of one input outlives it.
  while (platform::RunLoop::main().runOnce()) {
  }
  return 0;
}
