// What the connection manager uses of a node of the connection tree (folders and connection
// nodes, the root at the top). The status menu's tree nodes implement it; the manager never
// sees their rows. A connection node's name is its connection's uid.
//
// Nodes are compared by identity: two pointers name the same node when they are equal.
#pragma once

#include "platform/foundation/PropertyList.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tamberlyn {

class VPNGUIConnection;

class ConnectionTreeNode {
public:
    virtual ~ConnectionTreeNode() = default;

    virtual std::string uuid() const = 0;
    virtual std::string type() const = 0; // "folder", or a connection's protocol
    virtual std::string name() const = 0;
    // The option when it is text; nothing otherwise.
    virtual std::optional<std::string> option(const std::string& key) const = 0;
    // The option when it is binary data (a folder's scripts); nothing otherwise. Nodes that
    // keep no such options need not answer.
    virtual std::optional<platform::Data> optionData(const std::string&) const { return std::nullopt; }
    virtual std::shared_ptr<ConnectionTreeNode> parentObject() const = 0;
    // The index of a child among this node's children, nothing when it is none of them.
    virtual std::optional<std::size_t> indexOfSubObject(const ConnectionTreeNode& child) const = 0;

    // Pre-order searches below this node (the node itself never matches).
    virtual std::shared_ptr<ConnectionTreeNode> searchForSubObjectById(const std::string& uuid) = 0;
    virtual std::shared_ptr<ConnectionTreeNode> searchForSubObjectByName(const std::string& name,
                                                                         bool ignoreFolders) = 0;
    virtual bool isSubObject(const ConnectionTreeNode& node) = 0;

    // A negative position, or one past the end, appends.
    virtual void insertObject(const std::shared_ptr<ConnectionTreeNode>& child, std::int64_t position,
                              bool needsLock) = 0;
    virtual void removeWithNeedsLock(bool needsLock) = 0;
    // Removes the node from the tree and, for a connection, the connection and its data.
    virtual void deleteSelf() = 0;
    virtual void refreshHiddenStatus() = 0;
    // Asked of the root: stores the whole tree as the "ConnectionOrder" setting.
    virtual void savePreferences() = 0;
    virtual void showActiveConnection(const std::shared_ptr<VPNGUIConnection>& connection) = 0;
    // Redraws the node's status row when it is a connection row.
    virtual void updateConnectionRow() = 0;
};

// Makes a detached node: name, type, options, root flag.
using ConnectionTreeNodeFactory = std::function<std::shared_ptr<ConnectionTreeNode>(
    const std::string& name, const std::string& type, const platform::PropertyList::Dictionary& options,
    bool root)>;

} // namespace tamberlyn
