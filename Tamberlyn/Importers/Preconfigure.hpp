// Connections and preferences handed to the application in a folder: "Preconfigure" beside the
// application's bundle or in the user's support folder (read once, then deleted), or the
// machine's managed-connections folder (read again whenever it is made anew). The launch runs
// importBundledConnections() once, on the main thread, before the library is loaded.
#pragma once

#include "Tamberlyn/Preferences/PreferencesMenuItem.hpp"

#include <cstddef>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tamberlyn {

class VPNConnectionManager;

class Preconfigure {
public:
    Preconfigure() = delete;

    // The library as the import meets it: display name to identifier (a later entry wins), the
    // readable connections' names, and the identifiers marked updatable, in listing order.
    struct Existing {
        std::map<std::string, std::string> byName;
        std::vector<std::string> names;
        std::vector<std::string> updatable;
    };

    // Where in the tree the import puts new nodes: child indices from the root. An edit that
    // takes a node off the way keeps it pointing at the same folder; when that folder itself
    // leaves the tree, nodes meant for it go nowhere.
    struct TreePlace {
        std::vector<std::size_t> path;
        std::size_t detachedDepth = std::numeric_limits<std::size_t>::max();
        // The folder, or nothing when it left the tree.
        PreferencesMenuItem* node(PreferencesMenuItem& root) const;
    };

    // The defaults key that remembers a one-time source which could not be deleted.
    static constexpr const char* undeletedSourceKey = "UndeletedPreconfigureSource";

    static void importBundledConnections();
    // Imports the configuration file, or the folder's files and sub-folders (sorted by name),
    // into the library and into the tree below `parent`; `existing` follows every import.
    static void importConnections(const std::filesystem::path& at, VPNConnectionManager& manager, PreferencesMenuItem& root,
                                  TreePlace& parent, std::map<std::string, std::string>& existing, bool overwrite,
                                  bool autoupdate);
    static Existing existingConnections();
    // A "conf" or "ovpn" file at any depth of the folder; links are not followed.
    static bool containsConnectionFiles(const std::filesystem::path& folder);
    // The name an incoming file is matched under; nothing when it is no configuration.
    static std::optional<std::string> connectionName(const std::filesystem::path& file);
    // Deletes the connection's folder and its saved login and key password, and its node.
    static void deleteConnection(const std::string& identifier, PreferencesMenuItem& root, TreePlace* place = nullptr);
    // The tree of the "ConnectionOrder" setting under a root folder named "root".
    static PreferencesMenuItem currentConnectionTree();
    // Replaces the user's custom menu items with the source's "MenuItems" bundles.
    static void installMenuItems(const std::filesystem::path& from);
};

// By last path component, by Unicode scalar values after canonical composition (upper case
// before lower case, no locale); equal keys keep their order.
void sortURLsByLastPathComponent(std::vector<std::filesystem::path>& urls);

} // namespace tamberlyn
