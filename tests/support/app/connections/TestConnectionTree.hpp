// A connection tree without rows, for the manager's tests: nodes with children, the searches,
// and the stored form (written to and rebuilt from the "ConnectionOrder" setting).
#pragma once

#include "CorvantisCore/Core/SecureRandom.hpp"
#include "Tamberlyn/Connections/ConnectionTreeNode.hpp"
#include "Tamberlyn/Connections/VPNConnectionManager.hpp"
#include "Tamberlyn/Shell/UserSettings.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace connectiontest {

// Holds a connection tree in memory and lets it be searched, changed and turned into property
// lists and back. A parent owns its children through children_, while parent_ is a weak link back
// up. Searches run over copies of the child lists, and insertion and removal change a list under
// the mutex of the node that holds it. preferenceArray and createObjectsFromPref mirror each
// other, and savePreferences stores what the first one returns. Nodes have to be owned by a
// shared_ptr, because insertObject calls shared_from_this.
class TestTreeNode : public tamberlyn::ConnectionTreeNode, public std::enable_shared_from_this<TestTreeNode> {
public:
    using Options = platform::PropertyList::Dictionary;
    TestTreeNode(std::string name, std::string type, Options options, bool root)
        : name_(std::move(name)), type_(std::move(type)), options_(std::move(options)), root_(root)
    {
    }

    static tamberlyn::ConnectionTreeNodeFactory factory()
    {
        // make_shared is what lets shared_from_this work later; a node without a shared owner
        // would throw std::bad_weak_ptr on its first insertObject.
        return [](const std::string& name, const std::string& type, const Options& options, bool root) {
            return std::make_shared<TestTreeNode>(name, type, options, root);
        };
    }

    std::string uuid() const override { return uuid_; }
    std::string type() const override { return type_; }
    std::string name() const override { return name_; }
    std::optional<std::string> option(const std::string& key) const override
    {
        auto it = options_.find(key);
        // A missing key and a value that is not a string give the same empty result.
        if (it == options_.end() || !it->second.asString()) return std::nullopt;
        return *it->second.asString();
    }
    std::optional<platform::Data> optionData(const std::string& key) const override
    {
        auto it = options_.find(key);
        if (it == options_.end() || !it->second.asData()) return std::nullopt;
        return *it->second.asData();
    }
    std::shared_ptr<ConnectionTreeNode> parentObject() const override { return parent_.lock(); }
    // Compares addresses and looks at direct children only, so a grandchild gives nullopt.
    std::optional<std::size_t> indexOfSubObject(const ConnectionTreeNode& child) const override
    {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < children_.size(); ++i)
            if (children_[i].get() == &child) return i;
        return std::nullopt;
    }
    // The search begins with the children, so a node does not find itself by its own uuid.
    std::shared_ptr<ConnectionTreeNode> searchForSubObjectById(const std::string& uuid) override
    {
        return search([&](const TestTreeNode& node) { return node.uuid_ == uuid; });
    }
    std::shared_ptr<ConnectionTreeNode> searchForSubObjectByName(const std::string& name, bool ignoreFolders) override
    {
        return search([&](const TestTreeNode& node) {
            // ignoreFolders skips a folder as a result but not its contents: in "a [a]" the inner
            // connection is found.
            return node.name_ == name && !(ignoreFolders && node.type_ == "folder");
        });
    }
    // True at any depth below this node, false for the node itself.
    bool isSubObject(const ConnectionTreeNode& node) override
    {
        return search([&](const TestTreeNode& candidate) { return &candidate == &node; }) != nullptr;
    }
    void insertObject(const std::shared_ptr<ConnectionTreeNode>& child, std::int64_t position, bool) override
    {
        // The cast is unchecked, so child must really be a TestTreeNode.
        auto node = std::static_pointer_cast<TestTreeNode>(child);
        std::lock_guard lock(mutex_);
        // Any position outside the list appends. With two children, -1 and 5 both become 2, while
        // 1 inserts between them.
        if (position < 0 || position > static_cast<std::int64_t>(children_.size()))
            position = static_cast<std::int64_t>(children_.size());
        node->parent_ = shared_from_this();
        children_.insert(children_.begin() + position, node);
    }
    void removeWithNeedsLock(bool) override
    {
        // Declared before the lock, so the parent and its mutex outlive the guard when the locals
        // are destroyed. A node without a parent has nothing to leave.
        auto parent = parent_.lock();
        if (!parent) return;
        std::lock_guard lock(parent->mutex_);
        std::erase_if(parent->children_, [&](const auto& c) { return c.get() == this; });
        parent_.reset();
    }
    void deleteSelf() override
    {
        // Counts each call, even for a node that is in no tree.
        ++deletions;
        removeWithNeedsLock(true);
    }
    void refreshHiddenStatus() override { ++hiddenStatusRefreshes; }
    void savePreferences() override
    {
        // In demo mode the stored order stays untouched.
        if (tamberlyn::applicationDemoMode()) return;
        tamberlyn::UserSettings::shared()->connectionOrder.setWrappedValue({preferenceArray()});
    }
    void showActiveConnection(const std::shared_ptr<tamberlyn::VPNGUIConnection>&) override {}
    void updateConnectionRow() override {}

    // Describes the nodes below this one, not this one itself, and leaves out uuids. The recursion
    // keeps this node's mutex while it takes the child's, so locks are taken from parent to child.
    std::vector<platform::PropertyList::Dictionary> preferenceArray() const
    {
        std::lock_guard lock(mutex_);
        std::vector<platform::PropertyList::Dictionary> out;
        for (const auto& child : children_) {
            platform::PropertyList::Array children;
            for (auto& entry : child->preferenceArray()) children.emplace_back(std::move(entry));
            out.push_back({{"type", child->type_}, {"name", child->name_}, {"children", children},
                           {"options", child->options_}});
        }
        return out;
    }
    // Appends to the children already there, so a second call adds a second set. An entry whose
    // name or type is missing or not a string is skipped together with its children.
    void createObjectsFromPref(const std::vector<platform::PropertyList::Dictionary>& entries)
    {
        for (const auto& entry : entries) {
            const auto* name = entry.count("name") ? entry.at("name").asString() : nullptr;
            const auto* type = entry.count("type") ? entry.at("type").asString() : nullptr;
            if (!name || !type) continue;
            Options options;
            if (auto it = entry.find("options"); it != entry.end() && it->second.asDictionary())
                options = *it->second.asDictionary();
            auto node = std::make_shared<TestTreeNode>(*name, *type, options, false);
            // Position -1 appends, which keeps the stored order.
            insertObject(node, -1, true);
            // preferenceArray writes a "children" array for connections too, but only a folder's
            // is read back.
            if (*type != "folder") continue;
            if (auto it = entry.find("children"); it != entry.end() && it->second.asArray()) {
                std::vector<platform::PropertyList::Dictionary> children;
                for (const auto& c : *it->second.asArray())
                    if (c.asDictionary()) children.push_back(*c.asDictionary());
                node->createObjectsFromPref(children);
            }
        }
    }
    // Returns a copy made under the lock, so callers can walk it without holding the mutex; the
    // shared pointers keep the nodes alive meanwhile.
    std::vector<std::shared_ptr<TestTreeNode>> children() const
    {
        std::lock_guard lock(mutex_);
        return children_;
    }
    // The names of the children, folders with their children in brackets: "a [b c] d".
    std::string outline() const
    {
        std::string out;
        for (const auto& child : children()) {
            if (!out.empty()) out += " ";
            out += child->name_;
            // An empty folder still shows its brackets, as "a []".
            if (child->type_ == "folder") out += " [" + child->outline() + "]";
        }
        return out;
    }

    int hiddenStatusRefreshes = 0;
    std::atomic<int> deletions{0};

private:
    // Depth first, with each node tested before its children: "a [b c] d" is tried as a, b, c, d,
    // and the first match wins. No mutex is held while match runs.
    template <class Match>
    std::shared_ptr<ConnectionTreeNode> search(const Match& match)
    {
        for (const auto& child : children()) {
            if (match(*child)) return child;
            if (auto found = child->search(match)) return found;
        }
        return nullptr;
    }

    // Made anew for each node, so a tree rebuilt from its stored form has different uuids.
    const std::string uuid_ = corvantis::Random::uuidString();
    std::string name_, type_;
    Options options_;
    bool root_;
    // Weak, since a shared pointer here would form a cycle with the parent's children_ and keep
    // both alive.
    std::weak_ptr<TestTreeNode> parent_;
    // Guards this node's children_; mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<TestTreeNode>> children_;
};

} // namespace connectiontest
