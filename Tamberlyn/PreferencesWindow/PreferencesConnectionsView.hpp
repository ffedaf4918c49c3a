// The Connections pane of the settings window: an outline over the live connection tree (no
// copy: every row and cell is read from the nodes and connections when asked), the buttons that
// follow its selection, new/edit/duplicate and the folder editor sheet. Main thread only, but
// reloadConnectionList, which any thread may call.
#pragma once

#include "Tamberlyn/Preferences/PreferencesAlertWindow.hpp"
#include "Tamberlyn/StatusMenu/MenuObject.hpp"
#include "platform/ui/OutlineView.hpp"

#include <any>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace platform {
class Button;
class DispatchQueue;
class Pasteboard;
struct DraggingInfo;
class Menu;
class PathControl;
class PopUpButton;
class ProgressIndicator;
class TabView;
class TabViewItem;
class TextField;
class TextView;
class View;
class Window;
} // namespace platform

namespace tamberlyn {

class OpenVPNEditor;
class VPNGUIConnection;
class ImportFromServer;
class ImportFromServerDelegate;
struct ImportFromServerSheet;
class PreferencesAlertWindow;
class VPNConnectionManager;

class PreferencesConnectionsView : public std::enable_shared_from_this<PreferencesConnectionsView> {
public:
    static constexpr const char* statusImageColumn = "statusimagecolumn";
    static constexpr const char* statusColumn = "statuscolumn";
    static constexpr const char* nameColumn = "namecolumn";
    // The option keys of the three script kinds; each has its file name under the key + "name".
    static constexpr const char* scriptKeys[3] = {"preconnectscript", "connectedscript", "disconnectedscript"};

    explicit PreferencesConnectionsView(std::weak_ptr<platform::Window> parentWindow);
    ~PreferencesConnectionsView();
    PreferencesConnectionsView(const PreferencesConnectionsView&) = delete;
    PreferencesConnectionsView& operator=(const PreferencesConnectionsView&) = delete;

    void setUpOutline();
    // Any thread: the reload is queued on the main queue.
    void reloadConnectionList();

    // Data source and delegate of the outline.
    int numberOfChildrenOfItem(const platform::OutlineItem& item) const;
    platform::OutlineItem child(int index, const platform::OutlineItem& item) const;
    bool isItemExpandable(const platform::OutlineItem& item) const;
    std::any objectValue(const platform::TableColumn* column, const platform::OutlineItem& item) const;
    bool shouldEditTableColumn() const { return false; }
    void outlineViewColumnDidResize(const platform::TableColumn& column);
    void outlineViewSelectionDidChange() { updateButtons(); }

    // New, edit, duplicate and the buttons.
    void newConnectionWithSender();
    void editConnectionWithSender() { performOnSelectedItem([this](MenuObject& node) { editItem(node); }); }
    void tableDoubleClickedWithSender() { performOnSelectedItem([this](MenuObject& node) { editItem(node); }); }
    void duplicateConnectionWithSender()
    {
        performOnSelectedItem([this](MenuObject& node) { duplicateConnection(node); });
    }
    void performOnSelectedItem(const std::function<void(MenuObject&)>& operation);
    void performOnClickedItem(const std::function<void(MenuObject&)>& operation);
    void editItem(MenuObject& node);
    void duplicateConnection(MenuObject& node);
    void updateButtons();

    // The folder editor.
    void newFolderWithSender();
    void editFolder(MenuObject& folder);
    void editFolderSaveWithSender() { saveEditedFolder(); }
    void editFolderCancelWithSender();
    void editFolderSelectScriptWithSender(platform::Button& sender) { selectFolderScript(sender); }
    void tabViewDidSelectTabViewItem(platform::TabView& tabView, platform::TabViewItem& item)
    {
        resizeEditFolderSheet(tabView, item);
    }
    void selectFolderScript(platform::Button& sender);
    void resizeEditFolderSheet(platform::TabView& tabView, platform::TabViewItem& item);
    void saveEditedFolder();
    // Where a folder's script is shown to be: the support folder, the folder's name, the file.
    static std::filesystem::path displayedScriptLocation(const std::string& folderName, const std::string& fileName);

    // Outlets.
    std::shared_ptr<platform::View> view;
    std::shared_ptr<platform::OutlineView> accountList;
    std::shared_ptr<platform::Button> removeConnButton, editConnButton, otherConnButton;
    std::shared_ptr<platform::Menu> addConnectionMenu;
    std::shared_ptr<platform::Window> deleteConfirmWin;
    std::shared_ptr<platform::TextField> deleteWinMessage, deleteWinTitle;
    std::shared_ptr<platform::Button> deleteWinButtonDelete, deleteWinButtonCancel;
    std::shared_ptr<platform::Window> importFromServerWin;
    std::shared_ptr<platform::TextField> importFromServAddressField, importFromServNameField, importFromServPasswordField,
        importFromServAuthenticationTitleField, importFromServUsernameTitleField, importFromServPasswordTitleField;
    std::shared_ptr<platform::PopUpButton> importFromServTypeMenu;
    std::shared_ptr<platform::Button> importFromServImportButton, importFromServCancelButton;
    std::shared_ptr<platform::ProgressIndicator> importFromServProgress;
    // The connection editor, made with the pane and handed the manager each time it opens.
    std::shared_ptr<OpenVPNEditor> openvpnEditor;
    std::shared_ptr<platform::Window> editFolderWin;
    std::shared_ptr<platform::TextField> editFolderNameField;
    std::shared_ptr<platform::Button> editFolderSharedAuthOption, editFolderSharedReconnectOption;
    std::shared_ptr<platform::TabView> editFolderTabControl;
    std::shared_ptr<platform::PathControl> editFolderBeforeConnectScriptField, editFolderConnectedScriptField,
        editFolderDisonnectedScriptField;
    std::shared_ptr<platform::Button> editFolderBeforeConnectScriptButton, editFolderConnectedScriptButton,
        editFolderDisonnectedScriptButton, editFolderButtonSave, editFolderButtonCancel;
    std::shared_ptr<platform::Window> configurationDataWin;
    std::shared_ptr<platform::TextView> configurationDataTextView;

    // Fields.
    std::weak_ptr<platform::Window> parentWindow;
    const std::string tableDragType = "tamberlynprefsconnection";
    std::shared_ptr<ImportFromServer> importFromServer;
    std::shared_ptr<platform::Menu> popupMenu;
    std::shared_ptr<platform::Menu> sortMenu;
    std::optional<std::pair<std::string, std::optional<int>>> pendingSort;
    std::shared_ptr<PreferencesAlertWindow> sortAlertWindow;

private:
    void buildViews();
    void buildFolderEditor();
    std::shared_ptr<MenuObject> root() const;
    // The running application's manager; none while it hands none down.
    static std::shared_ptr<VPNConnectionManager> manager();
    // The path control and button of a script kind, by its index in scriptKeys.
    std::shared_ptr<platform::PathControl> scriptField(std::size_t kind) const;
    std::shared_ptr<platform::Button> scriptButton(std::size_t kind) const;
    void setEditFolderHeight(double height, bool animate);

    // The folder the sheet was opened for.
    std::weak_ptr<MenuObject> editedFolder_;
    // What the views' actions hold on to, so that a control outliving the pane does nothing.
    std::shared_ptr<PreferencesConnectionsView*> self_;

    // --- import, export and drag and drop (PreferencesConnectionsTransfer.cpp) -----------------
public:
    // Compared exactly with a file's extension, case included.
    static constexpr const char* importableExtensions[5] = {"conf", "ovpn", "tmbc", "tmbz", "cxvpn"};
    struct ImportSummary {
        std::string title, message;
    };

    // Import from files and folders: the panel, then the files' import on the import queue.
    void importConnectionWithSender();
    void importConnectionPrompt();
    // Imports every importable file under the items and sums the outcome up in one alert, which
    // it waits for. Never on the main thread; the pane's callers queue it on importQueue().
    void importConnections(const std::vector<std::filesystem::path>& urls);
    // One serial queue for every run, so that two drops in a row import one after the other.
    static std::shared_ptr<platform::DispatchQueue> importQueue();
    // The importable files under the items, in the order they are imported.
    static std::vector<std::filesystem::path> collectImportableFiles(const std::vector<std::filesystem::path>& urls);
    static ImportSummary importSummary(std::size_t itemsGiven, std::size_t imported, std::size_t failed);

    // Import from a server: the sheet's actions and what the importer hands back (main thread).
    void importConnectionFromServerWithSender();
    void importFromServerClickedWithSender();
    void cancelImportConnectionFromServerWithSender();
    void importFromServerFinished() { importFromServer.reset(); }
    void importConnection(const std::vector<std::uint8_t>& profile, bool asText);

    // Export of the selected connection as a bundle folder or an archive (main thread).
    void exportConnectionWithSender() { exportSelectedConnection(false); }
    void exportZippedConnectionWithSender() { exportSelectedConnection(true); }
    // Where the save panel starts: the desktop's documents folder, else ~/Documents.
    static std::filesystem::path documentsFolder();

    // The outline's drag entries.
    bool writeItems(const std::vector<platform::OutlineItem>& items, platform::Pasteboard& pasteboard);
    unsigned validateDrop(const platform::DraggingInfo& info, const platform::OutlineItem& item, int childIndex);
    bool acceptDrop(const platform::DraggingInfo& info, const platform::OutlineItem& item, int childIndex);
    // The dragged nodes' uuids as the drag pasteboard carries them; reading takes nothing but an
    // array of strings.
    static std::vector<std::uint8_t> draggedUuidsData(const std::vector<std::string>& uuids);
    static std::optional<std::vector<std::string>> draggedUuids(const std::vector<std::uint8_t>& data);

    // What the other-actions button pops up: the two exports.
    std::shared_ptr<platform::Menu> otherActionsMenu;

private:
    void setUpTransfer();
    void exportSelectedConnection(bool archive);
    bool isInternalDrag(const platform::DraggingInfo& info) const;

    std::shared_ptr<ImportFromServerSheet> importFromServerSheet_;
    // Hands the importer's calls to this pane, which it holds weakly.
    std::shared_ptr<ImportFromServerDelegate> importFromServerDelegate_;

    // --- Delete, sort, the context menu and the configuration data sheet ----------------------
public:
    // Which sorts the clicked row and the selection allow, and what a selected-items sort covers.
    struct SortAvailability {
        bool allOffered = false, selectedOffered = false, folderOffered = false;
        int selectedCount = 0, selectedConnections = 0, selectedFolders = 0;
        bool operator==(const SortAvailability&) const = default;
    };

    void removeConnectionWithSender();
    void deleteClickedItem();
    void confirmDelete(const std::set<int>& rows);
    void removeConnectionConfirmedWithSender() { deleteSelectedItems(); }
    void deleteSelectedItems();
    void removeCanceledWithSender();

    SortAvailability sortAvailability() const;
    // mode: "all", "selected" or "folder".
    void confirmSort(const std::string& mode);
    void performPendingSort(const PreferencesAlertWindowResult& result);

    void menuNeedsUpdate(platform::Menu& menu) { buildContextMenu(menu); }
    void buildContextMenu(platform::Menu& menu);
    void addSortMenu(platform::Menu& menu);
    void popupMenu_connect();
    void popupMenu_edit() { performOnClickedItem([this](MenuObject& node) { editItem(node); }); }
    void popupMenu_duplicate() { performOnClickedItem([this](MenuObject& node) { duplicateConnection(node); }); }
    void popupMenu_delete() { deleteClickedItem(); }
    void popupMenu_viewConfiguration();
    void popupMenu_details() { showClickedDetails(false); }
    void popupMenu_log() { showClickedDetails(true); }
    void popupMenu_sort_all() { confirmSort("all"); }
    void popupMenu_sort_folder() { confirmSort("folder"); }
    void popupMenu_sort_selected() { confirmSort("selected"); }
    void closeConfigurationDataWithSender();

    std::shared_ptr<platform::Button> configurationDataCloseButton;

private:
    void buildItemOperations();
    void buildDeleteSheet();
    void buildConfigurationDataSheet();
    void showClickedDetails(bool log);
    // The connection of the clicked row's node; null for a folder, no node or a gone connection.
    std::shared_ptr<VPNGUIConnection> clickedConnection() const;
};

} // namespace tamberlyn
