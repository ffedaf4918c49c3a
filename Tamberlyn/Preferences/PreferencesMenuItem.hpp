// The stored order of the connection library as a light tree: built from the "ConnectionOrder"
// setting's dictionaries without touching the live connection tree.
#pragma once

#include "platform/foundation/PropertyList.hpp"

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

private:
    PreferencesMenuItem() = default;
    void adoptChildren();

    const PreferencesMenuItem* parent_ = nullptr;
};

// Whether two lists hold the same tree shape, types and names; options and parents do not count.
bool preferencesMenuItemArraysEqual(const std::vector<PreferencesMenuItem>& a, const std::vector<PreferencesMenuItem>& b);

} // namespace tamberlyn
