// Loading the library folder and the stored order, and the changes of the connection tree.
#include "Tamberlyn/Connections/VPNConnectionManager.hpp"

#include "CorvantisCore/Configuration/OpenVPNConfiguration.hpp"
#include "CorvantisCore/Configuration/UnicodeCharacterSet.hpp"
#include "CorvantisCore/Core/SecureRandom.hpp"
#include "Tamberlyn/Shell/Application.hpp"
#include "Tamberlyn/Shell/UserSettings.hpp"
#include "platform/dispatch/DispatchQueue.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace tamberlyn {

namespace fs = std::filesystem;
using platform::PropertyList;

namespace {

// Fills the connection map from the library's folders, fits the saved order to it, and edits the
// menu tree. loadConnections loads the folders first, then prunes saved entries whose connection
// is gone, then appends loaded connections the order lacks; the later steps rely on the map being
// filled. Map access in the loading code goes through connectionsQueue, mostly by copying the map
// out and working on the copy. The tree changes work on menuStructure, save it and refresh the
// views.
const std::string* stringValue(const VPNConnectionManager::Entry& entry, std::string_view key)
{
    auto it = entry.find(key);
    // The pointer is borrowed from the entry, so callers use it before they erase or overwrite
    // that entry.
    return it == entry.end() ? nullptr : it->second.asString();
}

// A folder's "children" when it is an array of dictionaries.
std::optional<VPNConnectionManager::Order> dictionaryChildren(const VPNConnectionManager::Entry& entry)
{
    // All or nothing: a single element that is not a dictionary makes the whole list unreadable,
    // so pruning leaves such a folder as it was instead of dropping elements. The result is a
    // copy, and changes to it must be written back.
    auto it = entry.find("children");
    if (it == entry.end()) return std::nullopt;
    const auto* array = it->second.asArray();
    if (!array) return std::nullopt;
    VPNConnectionManager::Order children;
    children.reserve(array->size());
    for (const auto& element : *array) {
        const auto* dictionary = element.asDictionary();
        if (!dictionary) return std::nullopt;
        children.push_back(*dictionary);
    }
    return children;
}

// Takes the order by value and moves its entries out; pass it with std::move to avoid copying the
// whole subtree.
PropertyList::Array toArray(VPNConnectionManager::Order order)
{
    PropertyList::Array out;
    out.reserve(order.size());
    for (auto& entry : order) out.emplace_back(std::move(entry));
    return out;
}

// "name" holds the uid, not the name the user sees; pruning and the containment search compare
// this value with the map's keys.
VPNConnectionManager::Entry connectionEntry(const std::string& type, const std::string& uid)
{
    return {{"type", type}, {"name", uid}, {"children", PropertyList::Array{}}};
}

} // namespace

fs::path VPNConnectionManager::libraryFolder()
{
    return Application::userSupportFolder() / "OpenVPN";
}

std::shared_ptr<corvantis::OpenVPNConfiguration> VPNConnectionManager::readLibraryConfiguration(const fs::path& folder)
{
    const fs::path file = folder / "config.conf";
    if (::access(file.c_str(), R_OK) != 0) return nullptr;
    std::error_code ec;
    // A directory can pass the access check too, so it is ruled out before the stream is opened.
    if (fs::is_directory(file, ec)) return nullptr;
    std::ifstream in(file, std::ios::binary);
    if (!in) return nullptr;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Reaching the end of the file is normal here; only a real read error sets bad(). An empty
    // file goes on to the parser as an empty string.
    if (in.bad()) return nullptr;
    return libraryConfiguration(bytes, file);
}

std::shared_ptr<corvantis::OpenVPNConfiguration> VPNConnectionManager::libraryConfiguration(const std::string& bytes,
                                                                                            const fs::path& file)
{
    // Text that is not valid UTF-8 never reaches the parser; the null result makes
    // loadConnectionFolders skip that folder.
    if (!corvantis::unicode_text::isValidUTF8(bytes)) return nullptr;
    return corvantis::OpenVPNConfiguration::fromString(bytes, file);
}

void VPNConnectionManager::loadConnections()
{
    // Demo uids are folder names too: in demo mode the library is left alone, so the list and
    // the map cannot disagree, and the demo tree is the whole order.
    if (applicationDemoMode()) {
        loadDemoConnections();
        return;
    }
    // Must come before pruning: with an empty map, pruning would drop every named connection from
    // the saved order.
    loadConnectionFolders();
    Order order = UserSettings::shared()->connectionOrder.wrappedValue().value;
    pruneConnectionOrder(order);
    // A copy of the map, so the search through the order below does not hold up the queue.
    const auto loaded = connectionsQueue->syncResult([&] { return idToConnection; });
    // Connections without an entry go to the end of the top level, outside any folder. With a, b
    // and c loaded and a saved order of b, x, pruning leaves b, and a and c are then added after
    // it.
    for (const auto& [uid, connection] : loaded)
        if (!connectionOrderContains(uid, order)) order.push_back(connectionEntry(connection->vpnProtocol, uid));
    connectionOrder = std::move(order);
}

void VPNConnectionManager::loadConnectionFolders()
{
    std::error_code ec;
    // With the error code overload a missing or unreadable library folder does not throw; the map
    // simply stays as it is.
    fs::directory_iterator listing(libraryFolder(), ec);
    if (ec) return;
    // Directory iteration has no defined order, so the names are sorted to insert connections in
    // the same sequence on each load.
    std::vector<std::string> names;
    for (const auto& item : listing) names.push_back(item.path().filename().string());
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        // The folder's name serves as the connection's uid. Stray files and folders without a
        // readable config.conf yield null and are passed over.
        auto configuration = readLibraryConfiguration(libraryFolder() / name);
        if (!configuration) continue;
        auto connection = makeConnection(name, configuration);
        if (!connection) continue;
        // Only the insertion runs on the queue; reading and parsing the file are done before it.
        connectionsQueue->sync([&] { insertConnection(connection); });
    }
}

void VPNConnectionManager::pruneConnectionOrder(Order& order) const
{
    // One copy of the map serves the whole recursion, so the queue is entered once and not for
    // each entry.
    const auto loaded = connectionsQueue->syncResult([&] { return idToConnection; });
    pruneConnectionOrder(order, [&](const std::string& uid) { return loaded.count(uid) != 0; });
}

// Edits the order in place and recurses into folders. With a and b loaded, the order a, x,
// folder(x, b) loses x at index 1, the folder slides into index 1, and its children shrink to b.
// Folders stay even when they end up empty.
void VPNConnectionManager::pruneConnectionOrder(Order& order, const std::function<bool(const std::string&)>& loaded)
{
    for (std::size_t index = 0; index < order.size();) {
        auto& entry = order[index];
        const auto* type = stringValue(entry, "type");
        // An entry without a type cannot be judged, so it is kept.
        if (!type) {
            ++index;
            continue;
        }
        if (*type != "folder") {
            const auto* name = stringValue(entry, "name");
            // A connection entry without a name is kept as well; only a name that is known and not
            // loaded leads to removal.
            if (name && !loaded(*name)) {
                // The next entry moved into this place; look at it next.
                order.erase(order.begin() + static_cast<std::ptrdiff_t>(index));
                continue;
            }
        } else if (auto children = dictionaryChildren(entry)) {
            pruneConnectionOrder(*children, loaded);
            // The recursion pruned a copy of the children, so the result has to be stored back
            // into the folder.
            entry.insert_or_assign("children", PropertyList(toArray(std::move(*children))));
        }
        ++index;
    }
}

// Depth-first search that stops at the first match.
bool VPNConnectionManager::connectionOrderContains(const std::string& uid, const Order& order)
{
    for (const auto& entry : order) {
        const auto* type = stringValue(entry, "type");
        if (type && *type == "folder") {
            if (auto children = dictionaryChildren(entry)) {
                // A folder with readable children counts only through them, so a folder whose own
                // name equals the uid is no match.
                if (connectionOrderContains(uid, *children)) return true;
                continue;
            }
        }
        if (const auto* name = stringValue(entry, "name"); name && *name == uid) return true;
    }
    return false;
}

// --- demo ----------------------------------------------------------------------------------------

std::pair<std::shared_ptr<VPNGUIConnection>, VPNConnectionManager::Entry>
VPNConnectionManager::makeDemoConnection(const std::string& name, const std::string& uid)
{
    auto configuration = std::make_shared<corvantis::OpenVPNConfiguration>();
    configuration->setMetaCommand("name", std::vector<std::string>{name});
    configuration->setCommand("remote", std::vector<std::string>{demoServer});
    return {makeConnection(uid, configuration), connectionEntry("openvpn", uid)};
}

void VPNConnectionManager::loadDemoConnections()
{
    const std::vector<std::string> offices{"Sydney Office", "New York Office", "London Office"};
    struct Group {
        std::optional<std::string> folder;
        std::vector<std::string> names;
    };
    const std::vector<Group> groups{
        {std::nullopt, {"Sydney Office", "New York Office", "London Office", "Server Room"}},
        {"My Home Connections", offices},
        {"My VPN Service Provider", offices},
    };
    Order order;
    // Runs on across the groups, since office names repeat and uids must not: the top level gets 1
    // to 4, the first folder 5 to 7, the second 8 to 10.
    int number = 1;
    for (const auto& group : groups) {
        Order entries;
        for (const auto& name : group.names) {
            auto made = makeDemoConnection(name, std::to_string(number++));
            const auto connection = made.first;
            if (connection) connectionsQueue->sync([&] { insertConnection(connection); });
            entries.push_back(std::move(made.second));
        }
        // A group without a folder name has its entries placed directly at the top level.
        if (group.folder)
            order.push_back({{"type", "folder"}, {"name", *group.folder}, {"children", toArray(std::move(entries))}});
        else
            order.insert(order.end(), entries.begin(), entries.end());
    }
    connectionOrder = std::move(order);
}

// --- tree changes ----------------------------------------------------------------------------------

std::shared_ptr<ConnectionTreeNode> VPNConnectionManager::makeNode(const std::string& name, const std::string& type)
{
    // Without a node factory there is no node, so callers check the result before inserting it.
    if (!makers_.node) return nullptr;
    return makers_.node(name, type, {}, false);
}

// Expects config.conf to be in the library under this uid already; it reads that file and does not
// create it. An unreadable configuration ends the call before the map or tree changes.
void VPNConnectionManager::addConnection(const std::string& uid, const std::string& protocolName,
                                         std::shared_ptr<ConnectionTreeNode> parent, std::int64_t position)
{
    if (corvantis::unicode_text::lowercased(protocolName) != "openvpn") return;
    auto configuration = corvantis::OpenVPNConfiguration::fromReadURL(libraryFolder() / uid / "config.conf");
    if (!configuration) return;
    auto connection = makeConnection(uid, configuration);
    if (!connection) return;
    // Set before the insertion, so whoever finds the connection in the map finds it with its
    // delegate.
    connection->delegate = weakDelegate();
    auto node = makeNode(uid, "openvpn");
    connectionsQueue->sync([&] { insertConnection(connection); });
    if (auto target = parent ? parent : menuStructure; target && node) target->insertObject(node, position, true);
    if (menuStructure) menuStructure->savePreferences();
    refreshViews(true, true, true);
}

void VPNConnectionManager::addFolder()
{
    auto node = makeNode("My Folder", "folder");
    if (menuStructure && node) {
        menuStructure->insertObject(node, -1, true);
        menuStructure->savePreferences();
    }
    refreshViews(true, true, false);
}

void VPNConnectionManager::moveMenuObject(const std::string& uuid, std::shared_ptr<ConnectionTreeNode> target,
                                          std::int64_t position)
{
    auto node = menuStructure ? menuStructure->searchForSubObjectById(uuid) : nullptr;
    if (!node) {
        // Nothing moved, but the views are still refreshed so that they show the tree as it is.
        refreshViews(true, true, false);
        return;
    }
    // No target means the root. The node was found through menuStructure, so the root exists and
    // target is not null from here on.
    if (!target) target = menuStructure;
    // Never into itself or its own subtree.
    if (target == node || (node->type() == "folder" && node->isSubObject(*target))) {
        refreshViews(true, true, false);
        return;
    }
    if (auto parent = node->parentObject()) {
        if (parent == target) {
            // Removing the node shifts its later siblings down by one. Moving A to position 3 in
            // A, B, C, D gives index 0 < 3, so position becomes 2, and inserting into B, C, D
            // yields B, C, A, D. Other parents and negative positions need no correction.
            if (auto index = parent->indexOfSubObject(*node);
                index && position >= 0 && static_cast<std::int64_t>(*index) < position)
                --position;
        }
        // The node leaves its old parent before it joins the new one; the local shared pointer
        // keeps it alive in between.
        node->removeWithNeedsLock(true);
    }
    target->insertObject(node, position, true);
    // Called after the insertion, when the node already sits under its new parent.
    node->refreshHiddenStatus();
    refreshViews(true, true, false);
    if (menuStructure) menuStructure->savePreferences();
}

bool VPNConnectionManager::connectionNameExists(const std::string& name) const
{
    // Compares name(), not the uid, and needs an exact match.
    for (const auto& connection : snapshot())
        if (connection->name() == name) return true;
    return false;
}

} // namespace tamberlyn
