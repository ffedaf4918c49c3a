// The stored-order tree's own edits: its dictionary form, saving it, removing a connection's
// node and comparing trees.
#include "Tamberlyn/Preferences/PreferencesMenuItem.hpp"

#include "Tamberlyn/Shell/UserSettings.hpp"

namespace tamberlyn {

using platform::PropertyList;

PreferencesMenuItem::PreferencesMenuItem(std::string type, std::string name) : type(std::move(type)), name(std::move(name))
{
}

PreferencesMenuItem& PreferencesMenuItem::append(PreferencesMenuItem child)
{
    children.push_back(std::move(child));
    children.back().parent_ = this;
    return children.back();
}

PropertyList::Dictionary PreferencesMenuItem::dictionary() const
{
    PropertyList::Array forms;
    forms.reserve(children.size());
    for (const auto& child : children) {
        forms.emplace_back(child.dictionary());
    }
    return {{"name", PropertyList(name)},
            {"type", PropertyList(type)},
            {"options", PropertyList(options)},
            {"children", PropertyList(std::move(forms))}};
}

void PreferencesMenuItem::saveAsConnectionOrder() const
{
    corvantis::SettingsDictionaryAnyArrayType order;
    order.value.reserve(children.size());
    for (const auto& child : children) {
        order.value.push_back(child.dictionary());
    }
    // The settings write whatever the demonstration switch says; only the menu's tree holds back.
    UserSettings::shared()->connectionOrder.setWrappedValue(order);
}

bool PreferencesMenuItem::removeFrom(const std::string& name, const Erasing& erasing)
{
    for (std::size_t i = children.size(); i-- > 0;) {
        auto& child = children[i];
        if (child.type == "folder") {
            if (child.removeFrom(name, erasing)) {
                // The child emptied its list: it leaves this one (compared by identity).
                if (erasing) erasing(*this, i);
                children.erase(children.begin() + static_cast<std::ptrdiff_t>(i));
            }
            continue;
        }
        if (child.name == name) {
            if (erasing) erasing(*this, i);
            children.erase(children.begin() + static_cast<std::ptrdiff_t>(i));
            return children.empty() && parent_ != nullptr;
        }
    }
    return false;
}

void PreferencesMenuItem::removeItems(const std::string& name) { removeItems(name, nullptr); }

void PreferencesMenuItem::removeItems(const std::string& name, const Erasing& erasing)
{
    if (!removeFrom(name, erasing) || parent_ == nullptr) {
        return;
    }
    // Emptied and placed in a list: leave it. The parent is the same tree's, reached through
    // its non-owning back pointer; nothing of this node is touched after the erase.
    auto& siblings = const_cast<PreferencesMenuItem*>(parent_)->children;
    for (std::size_t i = siblings.size(); i-- > 0;) {
        if (&siblings[i] == this) {
            if (erasing) erasing(*parent_, i);
            siblings.erase(siblings.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
    }
}

bool operator==(const PreferencesMenuItem& a, const PreferencesMenuItem& b)
{
    return a.type == b.type && a.name == b.name && preferencesMenuItemArraysEqual(a.children, b.children);
}

} // namespace tamberlyn
