/*
 * Takes the contents of one source folder per run into the user's library: preferences,
 * connections, a verification key and custom menu items. Control starts in
 * importBundledConnections, whose steps depend on their order. Two pieces of state pass through
 * its import calls: the menu tree, and a map from display name to identifier that decides what an
 * overwriting import deletes. importConnections recurses through folders while deleteConnection
 * may remove nodes around it, so a TreePlace tracks the insertion point by indices. A missing or
 * unreadable item is passed over and the rest of the run goes on.
 */
#include "Tamberlyn/Importers/Preconfigure.hpp"

#include "CorvantisCore/Configuration/OpenVPNConfiguration.hpp"
#include "CorvantisCore/Core/DispatchHelpers.hpp"
#include "CorvantisCore/Core/FileHelpers.hpp"
#include "Tamberlyn/Connections/Keychain.hpp"
#include "Tamberlyn/Connections/VPNConnectionManager.hpp"
#include "Tamberlyn/Shell/Application.hpp"
#include "Tamberlyn/Shell/ApplicationContext.hpp"
#include "Tamberlyn/Shell/UserSettings.hpp"
#include "platform/foundation/AtomicFile.hpp"
#include "platform/foundation/Bundle.hpp"
#include "platform/foundation/LocalizedString.hpp"
#include "platform/foundation/PropertyListSerialization.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <strings.h>

namespace tamberlyn {

namespace fs = std::filesystem;
using platform::localizedString;
using platform::PropertyList;

namespace {

bool isLink(const fs::path& path)
{
    // The error code overload keeps a missing or unreadable path from throwing; its type is then
    // simply not a link.
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::symlink;
}

// Sources are outside input: a link in them is never followed, to a file or a folder alike.
bool isRealFolder(const fs::path& path)
{
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

bool isRealFile(const fs::path& path)
{
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

bool hasConnectionExtension(const fs::path& path)
{
    // The comparison is case-sensitive and needs a stem: "a.ovpn" matches, while "a.OVPN" and a
    // hidden file named just ".conf", whose extension is empty, do not.
    const auto extension = path.extension().string();
    return extension == ".conf" || extension == ".ovpn";
}

// A folder's entries, hidden ones included; nothing when it cannot be listed.
std::optional<std::vector<fs::path>> listing(const fs::path& folder)
{
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    std::vector<fs::path> entries;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return std::nullopt;
        entries.push_back(it->path());
    }
    return entries;
}

// Gives one spelling to names that look alike: "e" followed by U+0301 becomes the single U+00E9,
// so both forms sort to the same place. When the normalizer fails, the text is used uncomposed.
// The NFC instance belongs to ICU and must not be deleted.
std::string composed(const std::string& text)
{
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_SUCCESS(status) && nfc) {
        icu::UnicodeString normalised = nfc->normalize(unicode, status);
        if (U_SUCCESS(status)) unicode = normalised;
    }
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

std::optional<std::int64_t> creationSeconds(const fs::path& folder)
{
    auto created = corvantis::creationDate(folder);
    if (!created) return std::nullopt;
    // Whole seconds, cut toward zero.
    return std::chrono::duration_cast<std::chrono::seconds>(created->time_since_epoch()).count();
}

bool isMarkedUpdatable(const corvantis::VPNConfiguration& configuration)
{
    // The value is matched without regard to case, so "TRUE" counts; a missing command or another
    // value such as "1" does not.
    auto value = configuration.getFirstParameterOfMetaCommand("autoupdate");
    return value && ::strcasecmp(value->c_str(), "true") == 0;
}

fs::path connectionsFolder() { return Application::userSupportFolder() / "OpenVPN"; }

// The identifier names one folder inside the connections folder, or nothing is deleted.
bool isPlainFolderName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

void deleteConnectionData(const std::string& identifier)
{
    // This check must stay ahead of remove_all: an empty name would resolve to the connections
    // folder itself, and ".." to the support folder above it.
    if (!isPlainFolderName(identifier)) return;
    std::error_code ignored;
    fs::remove_all(connectionsFolder() / identifier, ignored);
    // A later import may be given the same identifier: its secrets must not be the old ones.
    Keychain::deleteLogin("openvpn", identifier);
    Keychain::deletePassword("openvpn", "Private Key", identifier);
}

// The one-time source that could not be deleted, as the defaults remember it.
struct Remembered {
    std::string path;
    std::int64_t created = 0;
};

// A missing path or time, or one of the wrong type, counts as nothing remembered, and the source
// is then imported as a new one.
std::optional<Remembered> rememberedUndeletedSource()
{
    auto stored = UserSettings::shared()->undeletedPreconfigureSource.wrappedValue().value;
    auto path = stored.find("path");
    auto created = stored.find("created");
    if (path == stored.end() || !path->second.isString() || created == stored.end()) return std::nullopt;
    auto seconds = created->second.asInt64();
    if (!seconds) return std::nullopt;
    return Remembered{*path->second.asString(), *seconds};
}

// Path and creation time must both agree. A folder put at the same path later has another time and
// is imported again; one whose time cannot be read is never taken for the remembered one.
bool isRememberedUndeleted(const fs::path& source)
{
    auto remembered = rememberedUndeletedSource();
    auto created = creationSeconds(source);
    return remembered && created && remembered->path == source.string() && remembered->created == *created;
}

// Deletes a consumed one-time source; one that stays is remembered and passed over until it
// is made anew, so that its "Connections-Append" is not added again at every launch.
void deleteOneTimeSource(const fs::path& source, std::optional<std::int64_t> created)
{
    std::error_code ec;
    fs::remove_all(source, ec);
    std::error_code gone;
    // The disk is asked instead of trusting the error of remove_all. Only a definite "not found"
    // counts as gone, so a status that cannot be read is treated as a source that stayed.
    const bool stays = fs::symlink_status(source, gone).type() != fs::file_type::not_found;
    auto& setting = UserSettings::shared()->undeletedPreconfigureSource;
    if (stays && created) {
        // The time comes from the caller, who read it before the deletion began.
        setting.setWrappedValue({{{"path", PropertyList(source.string())}, {"created", PropertyList(*created)}}});
    } else if (auto remembered = rememberedUndeletedSource(); remembered && remembered->path == source.string()) {
        // The record is cleared only when it names this source; a record about the other folder is
        // left as it is.
        setting.setWrappedValue({});
    }
}

// From "/Applications/X.app/Contents/Resources" the two steps up give "/Applications/X.app"; the
// caller goes up once more for the folder that holds the bundle.
fs::path mainBundlePath() { return platform::Bundle::main().resourcePath().parent_path().parent_path(); }

void applyPreferences(const fs::path& file)
{
    if (!isRealFile(file)) return;
    PropertyList read;
    try {
        read = platform::PropertyListSerialization::readFile(file);
    } catch (const std::exception&) {
        // A file that cannot be parsed changes no setting, and the caller continues with the
        // connections.
        return;
    }
    if (!read.isDictionary()) return;
    auto preferences = *read.asDictionary();
    // The order in the file never applies: the import builds it.
    preferences.erase("ConnectionOrder");
    // The remaining keys go straight to the settings' backend, so this must run before anything in
    // the import that should see the new values.
    convertPropertyListValues(preferences, UserSettings::shared()->backend());
}

void installKey(const fs::path& file)
{
    if (!isRealFile(file)) return;
    std::ifstream in(file, std::ios::binary);
    if (!in) return;
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A read that broke off must not replace the installed key with part of a file.
    if (in.bad()) return;
    // Replaced in one step: a failed write leaves the old key, never none.
    platform::writeFileAtomically(Application::userSupportFolder() / "uri_verify.pem", bytes, 0644);
}

enum class Prompted { overwrite, ignore, append };

Prompted askAboutBundledConnections()
{
    // The number is the button's index: 0 overwrites, 1 ignores, 2 appends. Starting at 1 and
    // mapping unknown values to ignore means that an unexpected answer never overwrites.
    int chosen = 1;
    corvantis::syncOnMain([&] {
        chosen = ApplicationContext::currentServices().showAlert(
            localizedString("Import Bundled Connections?"),
            localizedString("This copy of Tamberlyn has been bundled with one or more connections. Would you like to "
                            "overwrite your existing connections with the bundled connection/s, or append them to your "
                            "connection list without removing your existing connection/s?"),
            {localizedString("Overwrite"), localizedString("Ignore"), localizedString("Append")});
    });
    return chosen == 0 ? Prompted::overwrite : chosen == 2 ? Prompted::append : Prompted::ignore;
}

} // namespace

PreferencesMenuItem* Preconfigure::TreePlace::node(PreferencesMenuItem& root) const
{
    // The way is as long as or longer than the depth at which it left the tree. With detachedDepth
    // 2, a path of two or three indices gives nothing, while a path of one still finds its folder.
    if (path.size() >= detachedDepth) return nullptr;
    PreferencesMenuItem* node = &root;
    for (auto index : path) {
        // An index past the end gives nothing rather than reading outside the children.
        if (index >= node->children.size()) return nullptr;
        node = &node->children[index];
    }
    return node;
}

// Each key is composed once, before sorting, instead of at every comparison. The paths are moved
// out and back, so the vector holds moved-from entries until the last loop. "b", "a" and "A" come
// out as "A", "a", "b".
void sortURLsByLastPathComponent(std::vector<fs::path>& urls)
{
    std::vector<std::pair<std::string, fs::path>> keyed;
    keyed.reserve(urls.size());
    for (auto& url : urls) keyed.emplace_back(composed(url.filename().string()), std::move(url));
    // UTF-8 bytes compare as the scalar values do.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    urls.clear();
    for (auto& [key, url] : keyed) urls.push_back(std::move(url));
}

// The stored list has no folder of its own, so a root is made around it. An empty TreePlace path
// then means the top level, and the same child indexing works at every depth.
PreferencesMenuItem Preconfigure::currentConnectionTree()
{
    PropertyList::Array children;
    for (auto& entry : UserSettings::shared()->connectionOrder.wrappedValue().value) children.emplace_back(std::move(entry));
    return *PreferencesMenuItem::make(
        {{"type", PropertyList("folder")}, {"name", PropertyList("root")}, {"children", PropertyList(std::move(children))}});
}

void Preconfigure::installMenuItems(const fs::path& from)
{
    const fs::path source = from / "MenuItems";
    const fs::path destination = Application::userSupportFolder() / "MenuItems";
    // Without a "MenuItems" folder in the source the user's own items stay untouched. With one,
    // the destination is emptied first, so earlier items do not survive beside the new ones.
    if (!isRealFolder(source)) return;
    std::error_code ignored;
    fs::remove_all(destination, ignored);
    fs::create_directories(destination, ignored);
    auto entries = listing(source);
    if (!entries) return;
    for (const auto& entry : *entries) {
        // An item must be a real folder with the right extension and have its script directly
        // inside; anything else is skipped without stopping the others.
        if (entry.extension() != ".tamberlynmenuitem" || !isRealFolder(entry) || !isRealFile(entry / "action.scpt")) continue;
        const fs::path target = destination / entry.filename();
        // The destination may not have been emptied completely, since errors there are ignored,
        // and the copy does not overwrite files that already exist.
        fs::remove_all(target, ignored);
        // Links inside stay links; modes (the script's executable bit) are kept.
        fs::copy(entry, target, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ignored);
    }
}

bool Preconfigure::containsConnectionFiles(const fs::path& folder)
{
    // The iterator would accept a link as its starting point, so the top folder is checked here;
    // below it, linked folders are not entered by default.
    if (!isRealFolder(folder)) return false;
    std::error_code ec;
    // A sub-folder without read permission is passed over; another error ends the search with
    // whatever was found so far, which is nothing.
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        if (hasConnectionExtension(it->path()) && isRealFile(it->path())) return true;
    }
    return false;
}

// The name given inside the configuration comes first, then the file's stem: "office.ovpn" without
// a name is matched as "office".
std::optional<std::string> Preconfigure::connectionName(const fs::path& file)
{
    auto configuration = corvantis::OpenVPNConfiguration::fromReadURL(file);
    if (!configuration) return std::nullopt;
    if (auto name = configuration->displayName()) return *name;
    return file.stem().string();
}

Preconfigure::Existing Preconfigure::existingConnections()
{
    Existing existing;
    for (const auto& entry : listing(connectionsFolder()).value_or(std::vector<fs::path>{})) {
        const std::string identifier = entry.filename().string();
        // Hidden entries and folders without a "config.conf" are not connections and do not count
        // towards the question put to the user.
        if (identifier.starts_with(".") || !corvantis::isFileAndExists(entry / "config.conf")) continue;
        auto configuration = VPNConnectionManager::readLibraryConfiguration(entry);
        if (!configuration) continue;
        // The fallback is the stem of "config.conf", the same name connectionName gives to an
        // incoming file called that.
        const std::string name = configuration->displayName().value_or("config");
        // Two connections may share a name: the map keeps the one listed later, while the names
        // and the updatable list keep both.
        existing.byName[name] = identifier;
        existing.names.push_back(name);
        if (isMarkedUpdatable(*configuration)) existing.updatable.push_back(identifier);
    }
    return existing;
}

// A place is passed when nodes will still be added after the deletion. Take a path {2, 1}: erasing
// the root's child 0 makes it {1, 1}, since everything behind moves up by one. If the root's child
// 1 is erased next, the folder on the way is gone and detachedDepth becomes 1, so node() gives
// nothing for this path.
void Preconfigure::deleteConnection(const std::string& identifier, PreferencesMenuItem& root, TreePlace* place)
{
    deleteConnectionData(identifier);
    if (!place) {
        root.removeItems(identifier);
        return;
    }
    // Each erase is heard before it happens, after the one before has happened: the way to the
    // place is walked again each time.
    root.removeItems(identifier, [&](const PreferencesMenuItem& from, std::size_t index) {
        const PreferencesMenuItem* node = &root;
        // Only the part of the way still in the tree is walked. With detachedDepth 2 just the
        // first index is followed, because the second refers to a folder that no longer exists.
        const std::size_t attached = std::min(place->path.size(), place->detachedDepth - 1);
        for (std::size_t depth = 0; depth < attached; ++depth) {
            // An erase matters only in a folder on the way. In any other folder the loop runs out
            // and the path stays as it is.
            if (node == &from) {
                if (index < place->path[depth]) {
                    --place->path[depth];
                } else if (index == place->path[depth]) {
                    place->detachedDepth = depth + 1;
                }
                // One erase touches one folder's children, so no deeper index can change.
                return;
            }
            node = &node->children[place->path[depth]];
        }
    });
}

// Calls itself for sub-folders, always with the same tree, place and map. Files that are no
// configuration, links and failed imports are skipped one by one.
void Preconfigure::importConnections(const fs::path& at, VPNConnectionManager& manager, PreferencesMenuItem& root,
                                     TreePlace& parent, std::map<std::string, std::string>& existing, bool overwrite,
                                     bool autoupdate)
{
    std::vector<fs::path> entries;
    // A single file goes through the same loop as a folder's entries; the "config.conf" case below
    // relies on this.
    if (isRealFile(at)) {
        entries.push_back(at);
    } else if (isRealFolder(at)) {
        auto listed = listing(at);
        if (!listed) return;
        entries = std::move(*listed);
    } else {
        return;
    }
    sortURLsByLastPathComponent(entries);

    for (const auto& entry : entries) {
        if (isLink(entry)) continue;
        if (!isRealFolder(entry)) {
            if (!hasConnectionExtension(entry) || !isRealFile(entry)) continue;
            auto name = connectionName(entry);
            // Without overwrite nothing is looked up or deleted, and the incoming connection is
            // added beside one of the same name.
            if (overwrite && name) {
                if (auto found = existing.find(*name); found != existing.end()) {
                    deleteConnection(found->second, root, &parent);
                    existing.erase(found);
                }
            }
            // Collected anew for each file, after any deletion, so the manager gets the names as
            // they stand now: without the one just replaced, with those imported earlier in this
            // run.
            std::vector<std::string> names;
            for (const auto& [known, identifier] : existing) names.push_back(known);
            auto imported = manager.importConnection(entry, false, names, autoupdate, false, std::nullopt, std::nullopt,
                                                     std::string("keep"));
            if (!imported) continue;
            // The map must follow each import: in an overwriting run, a later file matched under
            // this name then replaces the connection just added.
            existing[imported->name] = imported->uid;
            // The folder is looked up only now, because the deletion above can have shifted it or
            // taken it out of the tree. In the latter case the connection is in the library but
            // gets no node here.
            if (auto* node = parent.node(root)) node->append(PreferencesMenuItem("openvpn", imported->uid));
        } else if (isRealFile(entry / "config.conf")) {
            // A folder holding "config.conf" is one connection, not a menu folder: it gets no
            // folder node and its other files are not imported separately.
            importConnections(entry / "config.conf", manager, root, parent, existing, overwrite, autoupdate);
        } else {
            // The index is taken before the append, so it is that of the new node: with three
            // children already there, 3 is pushed. Pushing and popping must stay paired around the
            // recursion.
            auto* node = parent.node(root);
            // A folder whose parent left the tree goes with it.
            parent.path.push_back(node ? node->children.size() : 0);
            if (node) node->append(PreferencesMenuItem("folder", entry.filename().string()));
            importConnections(entry, manager, root, parent, existing, overwrite, autoupdate);
            parent.path.pop_back();
            // Back above the depth where the way broke off, the remaining path is whole again and
            // later siblings get their nodes. At or below that depth the mark has to stay.
            if (parent.path.size() < parent.detachedDepth) parent.detachedDepth = TreePlace{}.detachedDepth;
        }
    }
}

void Preconfigure::importBundledConnections()
{
    auto settings = UserSettings::shared();

    // 1. The source.
    std::optional<fs::path> source;
    bool oneTime = true;
    // The folder beside the bundle comes first, and only one source is used in a run; the other
    // waits for a later one.
    for (const auto& candidate : {mainBundlePath().parent_path() / "Preconfigure", Application::userSupportFolder() / "Preconfigure"}) {
        if (corvantis::isDirectoryAndExists(candidate) && !isRememberedUndeleted(candidate)) {
            source = candidate;
            break;
        }
    }
    if (!source) {
        const fs::path managed = Application::managedConnectionsFolder();
        if (!corvantis::isDirectoryAndExists(managed)) return;
        auto created = creationSeconds(managed);
        if (!created) return;
        // The managed folder is imported only when it is newer than the last one taken. With a
        // stored time of 1000, a folder made at 1000 is passed over and one made at 1001 is read.
        if (*created <= static_cast<std::int64_t>(settings->lastManagedBundleTime.wrappedValue())) return;
        settings->lastManagedBundleTime.setWrappedValue(static_cast<std::uint64_t>(*created));
        source = managed;
        oneTime = false;
    }
    // Read while the folder is still whole, for the record that deleteOneTimeSource may have to
    // write.
    const auto created = creationSeconds(*source);

    // 3. Preferences.
    applyPreferences(*source / "com.tamberlynvpn.Tamberlyn.plist");

    // 4-6. The receiver, the tree, the library.
    auto manager = VPNConnectionManager::create(VPNConnectionManager::Makers{});
    auto root = currentConnectionTree();
    auto scanned = existingConnections();
    auto& byName = scanned.byName;
    TreePlace top;

    // 7-9.
    const fs::path connections = *source / "Connections";
    if (containsConnectionFiles(connections)) {
        // With no readable connection in the library there is nothing to overwrite, so the
        // question is left out.
        if (scanned.names.empty()) {
            importConnections(connections, *manager, root, top, byName, false, false);
        } else {
            switch (askAboutBundledConnections()) {
            case Prompted::overwrite: importConnections(connections, *manager, root, top, byName, true, false); break;
            case Prompted::append: importConnections(connections, *manager, root, top, byName, false, false); break;
            case Prompted::ignore: break;
            }
        }
    }
    // This folder and the next one are imported without asking. The map already holds what came
    // from "Connections", so a connection just added can be replaced here.
    if (const fs::path folder = *source / "Connections-Overwrite"; containsConnectionFiles(folder))
        importConnections(folder, *manager, root, top, byName, true, false);
    if (const fs::path folder = *source / "Connections-Append"; containsConnectionFiles(folder))
        importConnections(folder, *manager, root, top, byName, false, false);

    // 10. Every connection marked by the first scan goes; the new set comes marked.
    if (const fs::path folder = *source / "Connections-Updatable"; containsConnectionFiles(folder)) {
        // No place is passed: the insertion point is the root again, whose empty path cannot
        // shift.
        for (const auto& identifier : scanned.updatable) deleteConnection(identifier, root);
        // The old map may still name deleted connections, and it may have hidden others: if 3 and
        // 7 were both "Office" and 7 was deleted, the new scan finds 3 under that name.
        byName = existingConnections().byName;
        importConnections(folder, *manager, root, top, byName, true, true);
    }

    // 11-12.
    installKey(*source / "uri_verify.pem");
    installMenuItems(*source);

    // 13-14.
    if (oneTime) deleteOneTimeSource(*source, created);
    root.saveAsConnectionOrder();
}

} // namespace tamberlyn
