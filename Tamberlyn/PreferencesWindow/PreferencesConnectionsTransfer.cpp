// The Connections pane's ways in and out of the library: importing files, folders and server
// profiles, exporting one connection as a bundle folder or an archive, and the outline's drag
// and drop (rows moved within the tree, files dropped from elsewhere imported).
#include "Tamberlyn/PreferencesWindow/PreferencesConnectionsView.hpp"

#include "CorvantisCore/Configuration/VPNConfiguration.hpp"
#include "CorvantisCore/Core/DispatchHelpers.hpp"
#include "CorvantisCore/Core/Platform.hpp"
#include "Tamberlyn/Connections/VPNConnectionManager.hpp"
#include "Tamberlyn/Connections/VPNGUIConnection.hpp"
#include "Tamberlyn/Importers/ImportFromServer.hpp"
#include "Tamberlyn/Importers/ImportFromServerSheet.hpp"
#include "Tamberlyn/PreferencesWindow/PreferencesApplication.hpp"
#include "Tamberlyn/Windows/TamberlynUI.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/LocalizedString.hpp"
#include "platform/foundation/PropertyListSerialization.hpp"
#include "platform/foundation/URL.hpp"
#include "platform/foundation/UTF8.hpp"
#include "platform/ui/Application.hpp"
#include "platform/ui/Button.hpp"
#include "platform/ui/DragAndDrop.hpp"
#include "platform/ui/Menu.hpp"
#include "platform/ui/OpenPanel.hpp"
#include "platform/ui/Pasteboard.hpp"
#include "platform/ui/SavePanel.hpp"
#include "platform/ui/Window.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tamberlyn {

namespace fs = std::filesystem;
using platform::localizedString;

namespace {

// Brings connections into the library and writes them out. Files from the open panel or a drop go
// through queueImport to the serial import queue, where importConnections lists them, imports them
// in turn and reports one summary; a server profile comes back through ServerImportDelegate to
// importConnection. Export writes the selected connection to a hidden neighbour of the destination
// and then renames it into place. Rows dragged within the outline travel on the pasteboard as a
// property list of uuids. setUpTransfer has to run first, since it connects the buttons, menus and
// drop callbacks.
bool isImportable(const fs::path& path)
{
    // The extension includes its dot: "a.conf" gives ".conf", and "conf" is compared. A name
    // without one gives an empty string and a name ending in a dot gives ".", both too short. Case
    // counts, so "CONF" doesn't match "conf".
    const std::string extension = path.extension().string();
    if (extension.size() < 2) return false;
    const std::string_view bare(extension.data() + 1, extension.size() - 1);
    return std::any_of(std::begin(PreferencesConnectionsView::importableExtensions),
                       std::end(PreferencesConnectionsView::importableExtensions),
                       [&](const char* known) { return bare == known; });
}

// A bundle folder is one item: a walk neither enters nor collects it.
bool isPackage(const fs::path& path)
{
    return path.extension() == ".tmbc";
}

// Every entry below the folder, entries before their contents; unreadable folders and entries
// are passed over and the walk goes on.
void walk(const fs::path& folder, std::vector<fs::path>& collected, int depth = 0)
{
    // The folder given is depth 0, so 65 levels are read and deeper ones are passed over, which
    // bounds the recursion.
    if (depth > 64) return;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    // An error from increment ends this folder's listing through the ec test; what was found so
    // far stays in collected.
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code statusError;
        // This doesn't follow links, so a linked folder isn't entered and a loop of links can't
        // trap the walk. A link whose own name has an importable extension is still collected.
        const fs::file_status status = it->symlink_status(statusError);
        if (statusError) continue;
        const fs::path& entry = it->path();
        if (fs::is_directory(status)) {
            if (!isPackage(entry)) walk(entry, collected, depth + 1);
        } else if (isImportable(entry)) {
            collected.push_back(entry);
        }
    }
}

// The text the pasteboard writes for a file URL: the order files are imported in.
std::string fileURLString(const fs::path& path)
{
    return "file://" + platform::percentEncode(path.string(), "/");
}

void showExportFailure(const std::string& reason)
{
    TamberlynUI::showAlert(localizedString("The Connection Could Not Be Exported"),
                           platform::format(localizedString("The export failed: %@"), reason));
}

// A new name beside the destination for writing it, so that the destination is replaced only
// by a complete export.
fs::path besideDestination(const fs::path& dest)
{
    // For "/home/u/Work.tmbz" this gives "/home/u/.Work.tmbz.XXXXXX", and mkstemp or mkdtemp fills
    // in the X's. Staying in the same folder lets the later rename work within one file system.
    return dest.parent_path() / ("." + dest.filename().string() + ".XXXXXX");
}

// Puts the finished export in place of whatever the destination held.
bool replaceDestination(const fs::path& written, const fs::path& dest, std::string& reason)
{
    // Enough when the destination is free, when a file replaces a file, or when a folder replaces
    // an empty folder.
    if (::rename(written.c_str(), dest.c_str()) == 0) return true;
    // Saved at once because later calls overwrite errno; it is the error reported even if the
    // fallback is what failed last.
    const int first = errno;
    // A folder over a filled folder gives ENOTEMPTY or EEXIST, a file over a folder EISDIR, and a
    // folder over a file ENOTDIR. For other errors, clearing the destination wouldn't help.
    if (first == ENOTEMPTY || first == EEXIST || first == EISDIR || first == ENOTDIR) {
        // An old bundle folder (or a folder where a file goes): swap, then drop the old one.
        if (::renameat2(AT_FDCWD, written.c_str(), AT_FDCWD, dest.c_str(), RENAME_EXCHANGE) == 0) {
            // After the exchange, written names the old content, so that is what gets removed.
            // Failing to remove it doesn't fail the export.
            std::error_code ignored;
            fs::remove_all(written, ignored);
            return true;
        }
        // Reached when the exchange is refused, for example by a file system that doesn't support
        // it.
        std::error_code ec;
        fs::remove_all(dest, ec);
        if (!ec && ::rename(written.c_str(), dest.c_str()) == 0) return true;
    }
    reason = std::strerror(first);
    return false;
}

// The import runs on the serial import queue and keeps the pane while it runs; the pane goes
// on the main thread if the run held it last.
void queueImport(std::weak_ptr<PreferencesConnectionsView> pane, std::vector<fs::path> urls)
{
    PreferencesConnectionsView::importQueue()->async([pane = std::move(pane), urls = std::move(urls)] {
        // The pane is held weakly while the task waits its turn, so one that is gone by then
        // simply drops the import.
        auto self = pane.lock();
        if (!self) return;
        self->importConnections(urls);
        // The empty block is there for its capture: moving self into it leaves this thread without
        // a reference of its own.
        platform::DispatchQueue::main()->async([self = std::move(self)] {});
    });
}

// Passes the importer's callbacks on to the pane through a weak handle, so a call that arrives
// after the pane is gone does nothing.
struct ServerImportDelegate final : ImportFromServerDelegate {
    std::weak_ptr<PreferencesConnectionsView*> pane;
    void importConnection(const platform::Data& profile, bool asText) override
    {
        if (auto held = pane.lock()) (**held).importConnection(profile, asText);
    }
    void importFromServerFinished(ImportFromServer&) override
    {
        if (auto held = pane.lock()) (**held).importFromServerFinished();
    }
};

} // namespace

// Run this once the pane's buttons, menu and accountList exist: one that is missing is passed
// over, and whatever would hang on it stays unconnected. The closures share one weak handle, and
// without the pane the drop callbacks answer false or no operation.
void PreferencesConnectionsView::setUpTransfer()
{
    std::weak_ptr<PreferencesConnectionsView*> weak = self_;

    // The import-from-server sheet's controls, handed to every importer.
    importFromServerSheet_ = std::make_shared<ImportFromServerSheet>(ImportFromServerSheet::make());
    const auto& sheet = *importFromServerSheet_;
    // The pane's fields refer to the same controls as the stored sheet, so the other methods can
    // reach them directly.
    importFromServerWin = sheet.window;
    importFromServAddressField = sheet.addressField;
    importFromServTypeMenu = sheet.typeMenu;
    importFromServNameField = sheet.nameField;
    importFromServPasswordField = sheet.passwordField;
    importFromServAuthenticationTitleField = sheet.authenticationTitleField;
    importFromServUsernameTitleField = sheet.usernameTitleField;
    importFromServPasswordTitleField = sheet.passwordTitleField;
    importFromServImportButton = sheet.importButton;
    importFromServCancelButton = sheet.cancelButton;
    importFromServProgress = sheet.progress;
    if (importFromServImportButton)
        importFromServImportButton->setAction([weak](platform::Control&) {
            if (auto self = weak.lock()) (**self).importFromServerClickedWithSender();
        });
    if (importFromServCancelButton)
        importFromServCancelButton->setAction([weak](platform::Control&) {
            if (auto self = weak.lock()) (**self).cancelImportConnectionFromServerWithSender();
        });
    auto delegate = std::make_shared<ServerImportDelegate>();
    delegate->pane = weak;
    importFromServerDelegate_ = delegate;

    if (addConnectionMenu) {
        addConnectionMenu->addItemWithTitle(localizedString("Import Connection…"), [weak](platform::MenuItem&) {
            if (auto self = weak.lock()) (**self).importConnectionWithSender();
        });
        addConnectionMenu->addItemWithTitle(localizedString("Import from Server…"), [weak](platform::MenuItem&) {
            if (auto self = weak.lock()) (**self).importConnectionFromServerWithSender();
        });
    }

    otherActionsMenu = platform::Menu::create(localizedString("Other Actions"));
    otherActionsMenu->addItemWithTitle(localizedString("Export Connection…"), [weak](platform::MenuItem&) {
        if (auto self = weak.lock()) (**self).exportConnectionWithSender();
    });
    otherActionsMenu->addItemWithTitle(localizedString("Export Connection as Archive…"), [weak](platform::MenuItem&) {
        if (auto self = weak.lock()) (**self).exportZippedConnectionWithSender();
    });
    if (otherConnButton) {
        // The button holds the menu weakly; the pane's otherActionsMenu is what keeps it alive.
        std::weak_ptr<platform::Menu> menu = otherActionsMenu;
        otherConnButton->setAction([menu](platform::Control& sender) {
            auto held = menu.lock();
            if (!held || !sender.window()) return;
            // Goes in two steps, from the button's bounds to window coordinates (a null view
            // stands for the window) and from there to the screen, where the menu is placed.
            const platform::Rect f = sender.window()->convertRectToScreen(sender.convertRectTo(sender.bounds(), nullptr));
            held->popUpMenuPositioningItem(nullptr, f.origin);
        });
    }

    // Everything past this point belongs to the outline, so setup that doesn't need the list has
    // to go above it.
    if (!accountList) return;
    auto& source = accountList->dataSource();
    source.writeItems = [weak](platform::OutlineView&, const std::vector<platform::OutlineItem>& items,
                               platform::Pasteboard& pasteboard) {
        auto self = weak.lock();
        return self && (**self).writeItems(items, pasteboard);
    };
    source.validateDrop = [weak](platform::OutlineView&, const platform::DraggingInfo& info,
                                 const platform::OutlineItem& item, int index) {
        auto self = weak.lock();
        return self ? (**self).validateDrop(info, item, index) : platform::DragOperation::none;
    };
    source.acceptDrop = [weak](platform::OutlineView&, const platform::DraggingInfo& info,
                               const platform::OutlineItem& item, int index) {
        auto self = weak.lock();
        return self && (**self).acceptDrop(info, item, index);
    };
}

// --- import of files and folders ----------------------------------------------------------------

void PreferencesConnectionsView::importConnectionWithSender()
{
    std::weak_ptr<PreferencesConnectionsView*> weak = self_;
    // Queued so that the menu action can return first; the modal panel then runs in a later turn
    // of the main queue and not inside the menu's callback.
    platform::DispatchQueue::main()->async([weak] {
        if (auto self = weak.lock()) (**self).importConnectionPrompt();
    });
}

void PreferencesConnectionsView::importConnectionPrompt()
{
    auto panel = platform::OpenPanel::openPanel();
    panel->setCanChooseFiles(true);
    panel->setCanChooseDirectories(true);
    // One file or one folder at a time, so an import from here has a single url, while a drop can
    // bring several.
    panel->setAllowsMultipleSelection(false);
    if (panel->runModal() != platform::ModalResponse::ok) return;
    queueImport(weak_from_this(), panel->urls());
}

// Made on the first call and shared by all panes. Being serial, it runs imports one after another,
// even when they come from different panes.
std::shared_ptr<platform::DispatchQueue> PreferencesConnectionsView::importQueue()
{
    static const auto queue = platform::DispatchQueue::create("com.corvantis.Tamberlyn.connectionImport",
                                                               platform::DispatchQueue::Attributes::serial,
                                                               platform::QoS::userInitiated);
    return queue;
}

// Turns what was chosen or dropped into a flat, ordered list. Files named directly and files found
// in folders pass the same extension test, and missing paths are passed over. Nothing removes
// doubles: a file given together with its folder is listed twice.
std::vector<fs::path> PreferencesConnectionsView::collectImportableFiles(const std::vector<fs::path>& urls)
{
    std::vector<fs::path> collected;
    for (fs::path url : urls) {
        // A folder handed over as "Name/" is the folder.
        if (!url.has_filename() && url.has_parent_path() && url != url.root_path()) url = url.parent_path();
        std::error_code ec;
        // Unlike the walk, this follows links, so a link to a folder that is handed over directly
        // is walked.
        const fs::file_status status = fs::status(url, ec);
        if (ec || !fs::exists(status)) continue;
        if (!fs::is_directory(status) && isImportable(url)) {
            collected.push_back(url);
            continue;
        }
        if (fs::is_directory(status)) walk(url, collected);
    }
    std::vector<std::pair<std::string, fs::path>> keyed;
    keyed.reserve(collected.size());
    // The key can be read from path in the same call, because std::move is just a cast here; the
    // move itself happens inside emplace_back, once both arguments are ready.
    for (auto& path : collected) keyed.emplace_back(fileURLString(path), std::move(path));
    // Plain byte order, so "Z.conf" comes before "a.conf" (0x5A against 0x61). Equal keys keep the
    // order in which they were found.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<fs::path> sorted;
    sorted.reserve(keyed.size());
    for (auto& [key, path] : keyed) sorted.push_back(std::move(path));
    return sorted;
}

// The order of the tests matters: the later texts can speak of other connections as imported
// because imported == 0 has been dealt with first. itemsGiven counts what was handed over, not the
// files found in it, and just picks the wording when nothing came in. With five files and one bad
// one, imported is 4 and failed is 1, which gives the third case. When no files are found both
// counts are 0, and that is reported as a failure.
PreferencesConnectionsView::ImportSummary PreferencesConnectionsView::importSummary(std::size_t itemsGiven,
                                                                                    std::size_t imported,
                                                                                    std::size_t failed)
{
    if (imported == 0) {
        if (itemsGiven == 1)
            return {localizedString("The Connection Could Not Be Imported"),
                    localizedString("The file selected is not a valid Tamberlyn connection.")};
        return {localizedString("The Connections Could Not Be Imported"),
                localizedString("The selected files are not valid Tamberlyn connections.")};
    }
    if (failed == 0)
        return {localizedString("Connection/s Imported"),
                localizedString("Tamberlyn has successfully imported the connection/s. It is now available in your "
                                "connection list.")};
    if (failed == 1)
        return {localizedString("A Connection Could Not Be Imported"),
                localizedString("A connection could not be imported. All other connections (if any) have been "
                                "imported successfully.")};
    return {localizedString("Connections Could Not Be Imported"),
            localizedString("One or more connections could not be imported. All other connections (if any) have "
                            "been imported successfully.")};
}

// Called on the import queue, with the alert alone sent to the main thread from here. A file also
// counts as failed when the application offers no importConnectionFile. The list is reloaded
// before the summary, which tells the user to look for the new connections there.
void PreferencesConnectionsView::importConnections(const std::vector<fs::path>& urls)
{
    const auto files = collectImportableFiles(urls);
    std::size_t imported = 0, failed = 0;
    auto app = preferencesApplication();
    for (const auto& file : files) {
        if (app.importConnectionFile && app.importConnectionFile(file.string()))
            ++imported;
        else
            ++failed;
    }
    reloadConnectionList();
    const ImportSummary summary = importSummary(urls.size(), imported, failed);
    // Waits for the main thread, which is why summary can be captured by reference and why the
    // next import in the queue doesn't start until this returns.
    corvantis::syncOnMain([&] { TamberlynUI::showAlert(summary.title, summary.message); });
}

// --- import from a server -----------------------------------------------------------------------

void PreferencesConnectionsView::importConnectionFromServerWithSender()
{
    if (!importFromServerSheet_) return;
    // The parent window goes into a copy made for this run. It is looked up anew each time, and
    // the stored sheet stays as it was made.
    ImportFromServerSheet sheet = *importFromServerSheet_;
    sheet.parentWindow = parentWindow.lock();
    // Replaces the importer of an earlier run. The sheet's buttons go through this field, so from
    // here on they act on the new one.
    importFromServer = ImportFromServer::create(sheet, importFromServerDelegate_);
    layoutButtonsFromRight(importFromServerWin.get(),
                           {importFromServImportButton, importFromServCancelButton, importFromServProgress});
    // Held here: the importer may drop the pane's reference while it runs.
    auto importer = importFromServer;
    importer->importConnectionFromServer();
}

void PreferencesConnectionsView::importFromServerClickedWithSender()
{
    // The local copy keeps the importer alive through the call, even if the field is reset
    // meanwhile.
    if (auto importer = importFromServer) importer->importFromServerClicked();
}

void PreferencesConnectionsView::cancelImportConnectionFromServerWithSender()
{
    if (auto importer = importFromServer) importer->cancelImportConnectionFromServer();
}

// Brings in one profile received from a server, using a temporary folder to give the manager a
// path. A text profile is passed as a string and no file is written; other bytes are first written
// to config.conf. Without a temporary folder there is no import, but the sheet is still taken
// down.
void PreferencesConnectionsView::importConnection(const std::vector<std::uint8_t>& profile, bool asText)
{
    if (auto folder = corvantis::Platform::temporaryDirectory("TamberlynImport")) {
        const fs::path configuration = *folder / "config.conf";
        if (auto held = manager()) {
            if (asText) {
                std::string text(profile.begin(), profile.end());
                // Text that isn't valid UTF-8 is dropped as a whole, so the manager receives valid
                // text or an empty string.
                if (!platform::isValidUTF8(text)) text.clear();
                held->importConnection(configuration, true, std::nullopt, false, true, text);
            } else {
                if (std::FILE* out = std::fopen(configuration.c_str(), "wb")) {
                    if (!profile.empty()) std::fwrite(profile.data(), 1, profile.size(), out);
                    std::fclose(out);
                }
                held->importConnection(configuration, true, std::nullopt, false, true);
            }
        }
        std::error_code ignored;
        // The folder goes as soon as the manager returns, so its importConnection has to be
        // finished with the file by then.
        fs::remove_all(*folder, ignored);
        reloadConnectionList();
    }
    if (importFromServerWin) {
        importFromServerWin->orderOut();
        // The sheet may be attached to another window or to none, so it is ended just when this
        // parent is the one holding it.
        if (auto parent = parentWindow.lock(); parent && importFromServerWin->sheetParent() == parent.get())
            parent->endSheet(*importFromServerWin);
    }
}

// --- export -------------------------------------------------------------------------------------

fs::path PreferencesConnectionsView::documentsFolder()
{
    const char* homeText = std::getenv("HOME");
    std::string home = homeText ? homeText : "";
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    if (auto out = corvantis::Platform::runProcessReturnString("/usr/bin/xdg-user-dir", std::vector<std::string>{"DOCUMENTS"},
                                                               std::nullopt, std::nullopt, 5)) {
        // Both sides are trimmed for the comparison below. With HOME "/home/u/" and an answer of
        // "/home/u" plus a newline, both become "/home/u", so the answer is refused and the result
        // is "/home/u/Documents". A lone "/" is kept, and an empty or relative answer is passed
        // over too.
        std::string path = *out;
        while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        // Without a documents folder of its own the desktop answers the home folder.
        if (!path.empty() && path.front() == '/' && path != home) return path;
    }
    return fs::path(home.empty() ? "/" : home) / "Documents";
}

// Works on the selected row, not the clicked one. Up to the choice of a destination and the check
// for a source folder, it gives up quietly and nothing has been written. From the making of the
// temporary item on, a failure is shown in an alert.
void PreferencesConnectionsView::exportSelectedConnection(bool archive)
{
    if (!accountList) return;
    auto node = accountList->itemAtRow(accountList->selectedRow()).get<MenuObject>();
    auto held = manager();
    if (!node || node->isFolder() || !held) return;
    const std::string uid = node->name();
    // The lookup runs on the manager's own connections queue, and syncResult waits there for the
    // answer.
    auto connection = held->connectionsQueue->syncResult([&] { return held->connection(uid); });
    if (!connection) return;
    auto configuration = connection->vpnConfiguration();
    if (!configuration) return;

    const std::string extension = archive ? "tmbz" : "tmbc";
    auto panel = platform::SavePanel::savePanel();
    panel->setTitle(localizedString("Export Connection"));
    panel->setAllowedFileExtensions({extension});
    panel->setNameFieldLabel(localizedString("Export As:"));
    panel->setDirectoryURL(documentsFolder());
    const auto displayName = configuration->displayName();
    panel->setNameFieldStringValue((displayName ? *displayName : localizedString("Unnamed Connection")) + "." + extension);
    if (panel->runModal() != platform::ModalResponse::ok || !panel->url()) return;
    const fs::path dest = *panel->url();

    // The source first: a destination is only ever replaced by a finished export.
    const auto folder = configuration->parentDirectoryURL();
    if (!folder) return;

    // A string and not a path, because mkstemp and mkdtemp write the final name into its buffer.
    // For that reason written is taken from it after the call.
    std::string pattern = besideDestination(dest).string();
    std::string reason;
    fs::path written;
    if (archive) {
        // Creates the file as well as choosing the name. The descriptor isn't needed beyond
        // setting the mode, since tar opens the file by its name.
        const int fd = ::mkstemp(pattern.data());
        if (fd < 0) {
            showExportFailure(std::strerror(errno));
            return;
        }
        ::fchmod(fd, 0600);
        ::close(fd);
        written = pattern;
        // tar gets the folder's last name, with its parent passed separately, so for
        // "/a/Work.tmbc" the entries begin with "Work.tmbc/" and not with the full path.
        const auto result = corvantis::Platform::runProcess(
            "/usr/bin/tar", std::vector<std::string>{"-zcvf", written.string(), folder->filename().string()},
            folder->parent_path(), std::nullopt, std::nullopt, true);
        // Whatever tar printed is used as the reason; the exit status stands in when it printed
        // nothing.
        if (result.status != 0) {
            std::string output;
            if (result.output)
                for (const auto& line : *result.output) output += (output.empty() ? "" : "\n") + line;
            reason = output.empty() ? "tar exited with status " + std::to_string(result.status) : output;
        } else if (::chmod(written.c_str(), 0600) != 0) {
            reason = std::strerror(errno);
        }
    } else {
        if (!::mkdtemp(pattern.data())) {
            showExportFailure(std::strerror(errno));
            return;
        }
        written = pattern;
        std::error_code ec;
        // The target folder already exists, so the source's contents are copied straight into it
        // and not under the source's own name. Symbolic links stay links.
        fs::copy(*folder, written, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
        if (ec)
            reason = ec.message();
        else if (::chmod(written.c_str(), 0700) != 0)
            reason = std::strerror(errno);
    }
    // An empty reason means the export was written in full. If the last step fails,
    // replaceDestination fills the reason in, so the alert below has a text to show.
    if (reason.empty() && replaceDestination(written, dest, reason)) return;
    std::error_code ignored;
    fs::remove_all(written, ignored);
    showExportFailure(reason);
}

// --- drag and drop ------------------------------------------------------------------------------

std::vector<std::uint8_t> PreferencesConnectionsView::draggedUuidsData(const std::vector<std::string>& uuids)
{
    platform::PropertyList::Array array;
    for (const auto& uuid : uuids) array.emplace_back(uuid);
    return platform::PropertyListSerialization::xmlData(platform::PropertyList(std::move(array)));
}

// Reads back what draggedUuidsData wrote, all or nothing: data that doesn't parse, isn't an array
// or has one element that isn't a string gives no list, so a drop doesn't move just part of its
// rows. An empty array gives an empty list, which is different from none.
std::optional<std::vector<std::string>> PreferencesConnectionsView::draggedUuids(const std::vector<std::uint8_t>& data)
{
    try {
        const platform::PropertyList value = platform::PropertyListSerialization::propertyList(data);
        const auto* array = value.asArray();
        if (!array) return std::nullopt;
        std::vector<std::string> uuids;
        for (const auto& element : *array) {
            const auto* text = element.asString();
            if (!text) return std::nullopt;
            uuids.push_back(*text);
        }
        return uuids;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Compares the source by address, so rows dragged from another outline count as coming from
// outside.
bool PreferencesConnectionsView::isInternalDrag(const platform::DraggingInfo& info) const
{
    return accountList && info.draggingSource == accountList.get();
}

// The uuids are gathered and encoded before the pasteboard is touched, so an item without a node,
// or a failure to encode, leaves its contents as they were.
bool PreferencesConnectionsView::writeItems(const std::vector<platform::OutlineItem>& items,
                                            platform::Pasteboard& pasteboard)
{
    std::vector<std::string> uuids;
    for (const auto& item : items) {
        auto node = item.get<MenuObject>();
        if (!node) return false;
        uuids.push_back(node->uuid());
    }
    std::vector<std::uint8_t> data;
    try {
        data = draggedUuidsData(uuids);
    } catch (const std::exception&) {
        return false;
    }
    // The type has to be declared before data can be set for it.
    pasteboard.declareTypes({tableDragType}, this);
    return pasteboard.setData(std::move(data), tableDragType);
}

// Within the outline, no item means the top level and a folder can take rows, while a connection
// can't hold any. For a drag from outside it is enough that the pasteboard offers file URLs:
// extensions are looked at later, during the import, so a file of the wrong kind is accepted here
// and sifted out there.
unsigned PreferencesConnectionsView::validateDrop(const platform::DraggingInfo& info, const platform::OutlineItem& item,
                                                  int)
{
    if (isInternalDrag(info)) {
        if (!item) return platform::DragOperation::move;
        auto node = item.get<MenuObject>();
        return node && node->isFolder() ? platform::DragOperation::move : platform::DragOperation::none;
    }
    return info.draggingPasteboard && info.draggingPasteboard->canReadFileURLs() ? platform::DragOperation::copy
                                                                                  : platform::DragOperation::none;
}

// For files, item and childIndex play no part, so an import isn't placed at the drop position.
// True then means that the import was queued, not that it has succeeded.
bool PreferencesConnectionsView::acceptDrop(const platform::DraggingInfo& info, const platform::OutlineItem& item,
                                            int childIndex)
{
    if (!info.draggingPasteboard) return false;
    if (isInternalDrag(info)) {
        const auto data = info.draggingPasteboard->dataForType(tableDragType);
        if (!data) return false;
        const auto uuids = draggedUuids(*data);
        auto held = manager();
        if (!uuids || !held) return false;
        std::shared_ptr<ConnectionTreeNode> target = item.get<MenuObject>();
        // Without an item under the drop, the rows go to the top of the tree.
        if (!target) target = held->menuStructure;
        for (const auto& uuid : *uuids) held->moveMenuObject(uuid, target, childIndex);
        // The selection is kept as row numbers, and after the moves the same numbers can stand for
        // other nodes.
        accountList->deselectAll();
        return true;
    }
    const auto urls = info.draggingPasteboard->readFileURLs();
    if (urls.empty()) return false;
    queueImport(weak_from_this(), urls);
    return true;
}

} // namespace tamberlyn
