// The stored order of the connection library as a light tree: built from the "ConnectionOrder"
// setting's dictionaries without touching the live connection tree.
#pragma once

#include "platform/foundation/PropertyList.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tamberlyn {

class PreferencesMenuItem {
public:
    // Nothing when the dictionary has no String "name". A folder's children are built with it;
    // a child without a name is dropped and its later siblings are kept.
    static std::optional<PreferencesMenuItem> make(const platform::PropertyList::Dictionary& dictionary,
                                                   const PreferencesMenuItem* parent = nullptr);

    PreferencesMenuItem(const PreferencesMenuItem& other);
    PreferencesMenuItem(PreferencesMenuItem&&) noexcept;
    PreferencesMenuItem& operator=(const PreferencesMenuItem& other);
    PreferencesMenuItem& operator=(PreferencesMenuItem&&) noexcept;
    ~PreferencesMenuItem();

    std::string type;
    std::string name;
    std::vector<PreferencesMenuItem> children;
    // As stored, untouched: folder scripts are data, the uuid a string.
    platform::PropertyList::Dictionary options;

    // Non-owning: valid while the tree that holds this node is alive and not moved.
    const PreferencesMenuItem* parent() const { return parent_; }

    // A node made by the import: no parent until it is placed in a list.
    PreferencesMenuItem(std::string type, std::string name);
    // Appends `child` as the last child, with this node as its parent; the new child's place.
    PreferencesMenuItem& append(PreferencesMenuItem child);

    // The stored form: "name", "type", "options" and "children" (the children's forms, an
    // empty list for a connection), always all four.
    platform::PropertyList::Dictionary dictionary() const;
    // The children's forms become the "ConnectionOrder" setting; written in demo mode too.
    void saveAsConnectionOrder() const;
    // Takes the connection node `name` out of this subtree; a folder it leaves empty leaves its
    // own parent. Within one list only the last match goes.
    void removeItems(const std::string& name);
    // The same, telling `erasing` of every node about to leave a list (the list's owner and the
    // index), while the addresses in the tree still hold: for those who keep places in it.
    using Erasing = std::function<void(const PreferencesMenuItem& from, std::size_t index)>;
    void removeItems(const std::string& name, const Erasing& erasing);

    // Type, name and children; options and parents do not count.
    friend bool operator==(const PreferencesMenuItem& a, const PreferencesMenuItem& b);

private:
    PreferencesMenuItem() = default;
    void adoptChildren();
    // True when this node's own list lost a match and is now empty, so that its owner drops it.
    bool removeFrom(const std::string& name, const Erasing& erasing);

    const PreferencesMenuItem* parent_ = nullptr;
};

// Whether two lists hold the same tree shape, types and names; options and parents do not count.
bool preferencesMenuItemArraysEqual(const std::vector<PreferencesMenuItem>& a, const std::vector<PreferencesMenuItem>& b);

} // namespace tamberlyn
