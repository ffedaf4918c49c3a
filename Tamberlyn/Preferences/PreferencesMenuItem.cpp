/*
 * Turns property list dictionaries into a tree of menu items, keeps the tree's parent links right,
 * and compares two trees. An item owns its children by value, while each child points back at its
 * parent by plain address. That address changes whenever an item is copied or moved, so the
 * constructors and the move assignment end by calling adoptChildren.
 */
#include "Tamberlyn/Preferences/PreferencesMenuItem.hpp"

namespace tamberlyn {

// Only a missing or non-string name makes this fail; other unusable entries fall back to defaults.
// The parent is stored as a bare pointer, so it must stay at its address for as long as the item
// refers to it.
std::optional<PreferencesMenuItem> PreferencesMenuItem::make(const platform::PropertyList::Dictionary& dictionary,
                                                             const PreferencesMenuItem* parent)
{
    auto found = dictionary.find("name");
    if (found == dictionary.end() || !found->second.isString()) {
        return std::nullopt;
    }
    PreferencesMenuItem item;
    item.name = *found->second.asString();
    auto type = dictionary.find("type");
    // An absent type and one that is not a string both become "openvpn".
    item.type = type != dictionary.end() && type->second.isString() ? *type->second.asString() : "openvpn";
    if (auto options = dictionary.find("options"); options != dictionary.end() && options->second.isDictionary()) {
        item.options = *options->second.asDictionary();
    }
    item.parent_ = parent;
    // Children are read for folders only; on other types a "children" entry is ignored.
    if (item.type != "folder") {
        return item;
    }
    auto children = dictionary.find("children");
    if (children == dictionary.end() || !children->second.isArray()) {
        return item;
    }
    const auto& elements = *children->second.asArray();
    // Checked before any child is made, so one wrong element empties the whole folder: a
    // dictionary followed by a string gives no children.
    for (const auto& element : elements) {
        if (!element.isDictionary()) {
            return item;  // not an array of dictionaries: an empty folder
        }
    }
    for (const auto& element : elements) {
        // A dictionary without a usable name is merely skipped, so two dictionaries of which one
        // has a name give one child. The parent is passed as null because item is still a local;
        // adoptChildren sets it below.
        if (auto child = make(*element.asDictionary(), nullptr)) {
            item.children.push_back(std::move(*child));
        }
    }
    item.adoptChildren();
    return item;
}

// Children point at their parent by address, so every copy or move re-points them.
void PreferencesMenuItem::adoptChildren()
{
    for (auto& child : children) {
        child.parent_ = this;
        child.adoptChildren();
    }
}

PreferencesMenuItem::PreferencesMenuItem(const PreferencesMenuItem& other)
    : type(other.type), name(other.name), children(other.children), options(other.options), parent_(other.parent_)
{
    adoptChildren();
}

PreferencesMenuItem::PreferencesMenuItem(PreferencesMenuItem&& other) noexcept
    : type(std::move(other.type)), name(std::move(other.name)), children(std::move(other.children)),
      options(std::move(other.options)), parent_(other.parent_)
{
    // Moving the vector leaves the children still pointing at the source, so they need re-pointing
    // here as well.
    adoptChildren();
}

PreferencesMenuItem& PreferencesMenuItem::operator=(const PreferencesMenuItem& other)
{
    if (this != &other) {
        // Copying first means that an exception during the copy leaves this item unchanged.
        PreferencesMenuItem copy(other);
        *this = std::move(copy);
    }
    return *this;
}

PreferencesMenuItem& PreferencesMenuItem::operator=(PreferencesMenuItem&& other) noexcept
{
    type = std::move(other.type);
    name = std::move(other.name);
    children = std::move(other.children);
    options = std::move(other.options);
    // The parent comes from the source, not from the place assigned to; an item put into another
    // tree needs its new parent to adopt it.
    parent_ = other.parent_;
    adoptChildren();
    return *this;
}

PreferencesMenuItem::~PreferencesMenuItem() = default;

// Compares type, name and children at every depth, and order counts. Options and parents are left
// out, so two arrays that differ only in options are equal.
bool preferencesMenuItemArraysEqual(const std::vector<PreferencesMenuItem>& a, const std::vector<PreferencesMenuItem>& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    // Comparing an array with itself ends here without walking the tree.
    if (a.empty() || &a == &b) {
        return true;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].type != b[i].type || a[i].name != b[i].name ||
            !preferencesMenuItemArraysEqual(a[i].children, b[i].children)) {
            return false;
        }
    }
    return true;
}

} // namespace tamberlyn
