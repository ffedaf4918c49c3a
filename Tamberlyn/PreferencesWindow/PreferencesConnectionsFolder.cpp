// The folder editor of the Connections pane: name, the shared login and reconnect options and
// the three folder scripts, whose contents are kept in the folder's options.
#include "Tamberlyn/PreferencesWindow/PreferencesConnectionsView.hpp"

#include "Tamberlyn/Connections/VPNConnectionManager.hpp"
#include "Tamberlyn/PreferencesWindow/PreferencesApplication.hpp"
#include "Tamberlyn/Shell/Application.hpp"
#include "Tamberlyn/Windows/TamberlynUI.hpp"
#include "platform/foundation/LocalizedString.hpp"
#include "platform/ui/Application.hpp"
#include "platform/ui/Button.hpp"
#include "platform/ui/OpenPanel.hpp"
#include "platform/ui/PathControl.hpp"
#include "platform/ui/TabView.hpp"
#include "platform/ui/TextField.hpp"
#include "platform/ui/View.hpp"
#include "platform/ui/Window.hpp"

#include <fstream>
#include <iostream>
#include <iterator>
#include <random>

namespace tamberlyn {

using platform::Button;
using platform::localizedString;
using platform::Rect;

namespace {

constexpr double kSheetWidth = 480;
// The height at which the editor is built and opened. The sheet is resized later, so controls are
// placed against this value and their autoresizing masks carry them along.
constexpr double kOpenHeight = 255;
// The margins below and to the right stretch, so a control keeps its distance from the top left
// corner when the sheet grows.
constexpr unsigned kPinnedTop = platform::Autoresizing::minYMargin | platform::Autoresizing::maxXMargin;
// The reverse: the margins above and to the left stretch, which holds a control at the bottom
// right.
constexpr unsigned kPinnedBottomRight = platform::Autoresizing::maxYMargin | platform::Autoresizing::minXMargin;

std::shared_ptr<platform::TextField> label(const std::string& text, Rect frame)
{
    auto field = platform::TextField::labelWithString(text);
    field->setFrame(frame);
    field->setAutoresizingMask(kPinnedTop);
    return field;
}

// Reads the bytes unchanged, with no line-end conversion. A file that cannot be opened gives
// nullopt, while an empty file gives empty data, which counts as a successful read and is stored.
std::optional<platform::Data> readWholeFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    platform::Data bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

std::string upperCaseUUID()
{
    std::random_device device;
    std::uniform_int_distribution<int> nibble(0, 15);
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    // 32 hex digits with a dash before digits 8, 12, 16 and 20 give groups of 8, 4, 4, 4 and 12,
    // which is 36 characters in all.
    for (int i = 0; i < 32; ++i) {
        int value = nibble(device);
        if (i == 12) value = 4;                   // version 4
        // The two low bits stay random, so the digit is 8, 9, A or B: a drawn 13 becomes 9, and a
        // drawn 6 becomes 10, printed as A.
        if (i == 16) value = 8 | (value & 3);     // the RFC 4122 variant
        if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
        out += digits[value];
    }
    return out;
}

} // namespace

// Makes up the path shown for a script that is kept in the folder's options; nothing here reads or
// creates a file there. editFolder puts this path in the field and saveEditedFolder compares
// against it to recognise an untouched script, so both must build it with this function.
std::filesystem::path PreferencesConnectionsView::displayedScriptLocation(const std::string& folderName,
                                                                          const std::string& fileName)
{
    return Application::userSupportFolder() / folderName / fileName;
}

// Kind 0 is the script before connecting, 1 the connected one, and any other value the
// disconnected one. Kind also indexes scriptKeys and the titles in buildFolderEditor, so the order
// has to agree in all of them.
std::shared_ptr<platform::PathControl> PreferencesConnectionsView::scriptField(std::size_t kind) const
{
    return kind == 0 ? editFolderBeforeConnectScriptField
                     : kind == 1 ? editFolderConnectedScriptField : editFolderDisonnectedScriptField;
}

std::shared_ptr<Button> PreferencesConnectionsView::scriptButton(std::size_t kind) const
{
    return kind == 0 ? editFolderBeforeConnectScriptButton
                     : kind == 1 ? editFolderConnectedScriptButton : editFolderDisonnectedScriptButton;
}

// Builds the sheet once, without any folder's values; editFolder fills the controls each time it
// is opened.
void PreferencesConnectionsView::buildFolderEditor()
{
    std::weak_ptr<PreferencesConnectionsView*> weak = self_;
    editFolderWin = std::make_shared<platform::Window>(Rect{{0, 0}, {kSheetWidth, kOpenHeight}},
                                                       platform::WindowStyleMask::titled);
    editFolderWin->setReleasedWhenClosed(false);
    editFolderWin->setTitle(localizedString("Edit Folder"));
    auto content = editFolderWin->contentView();
    // With a top of 255 the name field spans y 213 to 237, the tabs 50 to 205 and the buttons 12
    // to 40.
    const double top = kOpenHeight;

    content->addSubview(label(localizedString("Name:"), {{20, top - 40}, {60, 20}}));
    editFolderNameField = std::make_shared<platform::TextField>(Rect{{90, top - 42}, {kSheetWidth - 110, 24}});
    editFolderNameField->setEditable(true);
    editFolderNameField->setSelectable(true);
    editFolderNameField->setBezeled(true);
    editFolderNameField->setDrawsBackground(true);
    editFolderNameField->setAutoresizingMask(kPinnedTop);
    content->addSubview(editFolderNameField);

    editFolderTabControl = std::make_shared<platform::TabView>(Rect{{14, 50}, {kSheetWidth - 28, top - 100}});
    // The tab view takes up the whole change in height: at a sheet height of 292 it grows from 155
    // to 192, while the name row stays at the top and the buttons at the bottom.
    editFolderTabControl->setAutoresizingMask(platform::Autoresizing::heightSizable | platform::Autoresizing::widthSizable);
    auto options = std::make_shared<platform::TabViewItem>("options");
    options->setLabel(localizedString("Options"));
    auto optionsView = std::make_shared<platform::View>(Rect{{0, 0}, {kSheetWidth - 40, 100}});
    editFolderSharedAuthOption = Button::checkboxWithTitle(localizedString("Share one saved login among the connections"));
    editFolderSharedAuthOption->setFrame({{10, 60}, {kSheetWidth - 60, 20}});
    editFolderSharedAuthOption->setAutoresizingMask(kPinnedTop);
    editFolderSharedReconnectOption = Button::checkboxWithTitle(localizedString("Reconnect the connections automatically"));
    editFolderSharedReconnectOption->setFrame({{10, 30}, {kSheetWidth - 60, 20}});
    editFolderSharedReconnectOption->setAutoresizingMask(kPinnedTop);
    optionsView->addSubview(editFolderSharedAuthOption);
    optionsView->addSubview(editFolderSharedReconnectOption);
    options->setView(optionsView);

    auto scripts = std::make_shared<platform::TabViewItem>("scripts");
    scripts->setLabel(localizedString("Scripts"));
    auto scriptsView = std::make_shared<platform::View>(Rect{{0, 0}, {kSheetWidth - 40, 150}});
    const char* titles[3] = {"Before connecting:", "When connected:", "When disconnected:"};
    for (std::size_t kind = 0; kind < 3; ++kind) {
        // The rows run downwards at y 110, 70 and 30.
        const double y = 110 - 40.0 * static_cast<double>(kind);
        scriptsView->addSubview(label(localizedString(titles[kind]), {{10, y}, {130, 20}}));
        auto field = std::make_shared<platform::PathControl>(Rect{{140, y}, {kSheetWidth - 300, 22}});
        field->setAutoresizingMask(kPinnedTop | platform::Autoresizing::widthSizable);
        auto button = Button::buttonWithTitle(localizedString("Select ..."));
        button->setBezelStyle(platform::BezelStyle::rounded);
        button->setFrame({{kSheetWidth - 150, y - 2}, {100, 24}});
        button->setAutoresizingMask(platform::Autoresizing::minYMargin | platform::Autoresizing::minXMargin);
        // One handler serves all three buttons, and the sender tells which row was pressed. The
        // cast holds because the action is only set on a Button.
        button->setAction([weak](platform::Control& sender) {
            if (auto self = weak.lock()) (**self).editFolderSelectScriptWithSender(static_cast<Button&>(sender));
        });
        scriptsView->addSubview(field);
        scriptsView->addSubview(button);
        (kind == 0 ? editFolderBeforeConnectScriptField
                   : kind == 1 ? editFolderConnectedScriptField : editFolderDisonnectedScriptField) = field;
        (kind == 0 ? editFolderBeforeConnectScriptButton
                   : kind == 1 ? editFolderConnectedScriptButton : editFolderDisonnectedScriptButton) = button;
    }
    scripts->setView(scriptsView);
    // The order matters: resizeEditFolderSheet takes index 0 to be the options tab, and editFolder
    // opens the sheet on the first tab.
    editFolderTabControl->addTabViewItem(options);
    editFolderTabControl->addTabViewItem(scripts);
    editFolderTabControl->delegate().didSelectTabViewItem = [weak](platform::TabView& tabs, platform::TabViewItem& item) {
        if (auto self = weak.lock()) (**self).tabViewDidSelectTabViewItem(tabs, item);
    };
    content->addSubview(editFolderTabControl);

    editFolderButtonSave = Button::buttonWithTitle(localizedString("Save"), [weak](platform::Control&) {
        if (auto self = weak.lock()) (**self).editFolderSaveWithSender();
    });
    editFolderButtonCancel = Button::buttonWithTitle(localizedString("Cancel"), [weak](platform::Control&) {
        if (auto self = weak.lock()) (**self).editFolderCancelWithSender();
    });
    for (const auto& button : {editFolderButtonSave, editFolderButtonCancel}) {
        button->setBezelStyle(platform::BezelStyle::rounded);
        // Both buttons start at the same place; editFolder has them laid out from the right before
        // the sheet is shown.
        button->setFrame({{0, 12}, {100, 28}});
        button->setAutoresizingMask(kPinnedBottomRight);
        content->addSubview(button);
    }
    // The Return key presses Save.
    editFolderButtonSave->setKeyEquivalent("\r");
}

void PreferencesConnectionsView::newFolderWithSender()
{
    if (auto held = manager()) held->addFolder();
}

// Changes the height while the top edge stays where it is. The window's origin is at its bottom,
// so y must drop by as much as the height grows: from y 400 and height 255 to a height of 292, y
// becomes 363, and the top is 655 both times.
void PreferencesConnectionsView::setEditFolderHeight(double height, bool animate)
{
    if (!editFolderWin) return;
    const Rect f = editFolderWin->frame();
    editFolderWin->setFrame({{f.x(), f.y() - (height - f.height())}, {f.width(), height}}, true, animate);
}

// Loads the folder's current values into the controls and shows the sheet. The controls then hold
// the only copy of the edits until saveEditedFolder writes them back.
void PreferencesConnectionsView::editFolder(MenuObject& folder)
{
    if (!editFolderWin) return;
    // The folder must be owned by a shared_ptr for this call. saveEditedFolder has to lock the
    // reference again and saves nothing if the folder has gone meanwhile.
    editedFolder_ = folder.shared_from_this();
    const std::string name = folder.name();
    editFolderNameField->setStringValue(name);
    // Only the exact text "true" ticks a box; a missing option or any other text leaves it off.
    editFolderSharedAuthOption->setState(folder.option("sharedAuth") == "true" ? platform::ControlState::on
                                                                                : platform::ControlState::off);
    editFolderSharedReconnectOption->setState(folder.option("sharedReconnect") == "true" ? platform::ControlState::on
                                                                                          : platform::ControlState::off);
    for (std::size_t kind = 0; kind < 3; ++kind) {
        const std::string key = scriptKeys[kind];
        auto fileName = folder.option(key + "name");
        // A script counts as set only when it has both a file name and contents, and the contents
        // may be stored as data or as plain text. If either half is missing, the row is shown as
        // empty.
        const bool set = fileName && (folder.optionData(key) || folder.option(key));
        scriptField(kind)->setURL(set ? std::optional(displayedScriptLocation(name, *fileName)) : std::nullopt);
        scriptButton(kind)->setTitle(set ? localizedString("Clear") : localizedString("Select ..."));
    }
    layoutButtonsFromRight(editFolderWin.get(), {editFolderButtonSave, editFolderButtonCancel});
    editFolderTabControl->selectFirstTabViewItem();
    // Comes after the tab selection, which may call the tab delegate and resize the sheet, so that
    // it opens at 255 whatever height it had when last closed.
    setEditFolderHeight(kOpenHeight, false);
    if (auto parent = parentWindow.lock()) parent->beginSheet(*editFolderWin);
}

// The folder needs no restoring, as edits live only in the controls and editFolder overwrites
// those at the next opening.
void PreferencesConnectionsView::editFolderCancelWithSender()
{
    if (!editFolderWin) return;
    editFolderWin->close();
    if (auto parent = parentWindow.lock()) parent->endSheet(*editFolderWin);
}

// Acts as a toggle on the row whose button was pressed: a filled field is cleared, an empty one
// asks for a file. Only the field and the button title change here; the file is read and the
// options are altered when the sheet is saved.
void PreferencesConnectionsView::selectFolderScript(Button& sender)
{
    for (std::size_t kind = 0; kind < 3; ++kind) {
        if (scriptButton(kind).get() != &sender) continue;
        auto field = scriptField(kind);
        // The field's URL decides, not the button's title, so every change of the URL has to set
        // the title too.
        if (field->url()) {
            field->setURL(std::nullopt);
            sender.setTitle(localizedString("Select ..."));
            return;
        }
        auto panel = platform::OpenPanel::openPanel();
        panel->setTitle(localizedString("Choose a Script"));
        panel->setCanChooseFiles(true);
        panel->setCanChooseDirectories(false);
        // A cancelled panel leaves the field empty and the title as it was.
        if (panel->runModal() != platform::ModalResponse::ok || !panel->url()) return;
        field->setURL(panel->url());
        sender.setTitle(localizedString("Clear"));
        return;
    }
}

void PreferencesConnectionsView::resizeEditFolderSheet(platform::TabView& tabView, platform::TabViewItem& item)
{
    // The options tab at index 0 gets 245 and any other index 292, the taller sheet making room
    // for the three script rows.
    setEditFolderHeight(tabView.indexOfTabViewItem(&item) == 0 ? 245 : 292, true);
}

// Works in three steps: it collects the new values and reads the script files, changes the options
// under the folder's lock, then saves the tree and reloads the list. If the folder no longer
// exists, the sheet just closes.
void PreferencesConnectionsView::saveEditedFolder()
{
    auto folder = editedFolder_.lock();
    if (folder && editFolderWin) {
        // Has to be read before setName, because the paths shown for stored scripts contain the
        // old name. Compared under a new name, an unchanged script would look like a newly chosen
        // file.
        const std::string oldName = folder->name();
        std::string name = editFolderNameField->stringValue();
        if (name.empty()) name = localizedString("My Folder");
        const std::string auth = editFolderSharedAuthOption->state() == platform::ControlState::on ? "true" : "false";
        const std::string reconnect =
            editFolderSharedReconnectOption->state() == platform::ControlState::on ? "true" : "false";
        auto uuid = folder->option("uuid");
        // An identifier is made only when a shared option is on and the folder has none. An
        // existing one is kept, also when both options are switched off later.
        if ((auth == "true" || reconnect == "true") && !uuid) uuid = upperCaseUUID();

        // Script files are read before the lock: connections read these options on their threads.
        std::optional<platform::Data> chosen[3];
        // The decision for each script, made in the first loop and carried out in the second. The
        // entries of chosen and chosenNames are used only for store.
        enum class Change { keep, store, remove } changes[3];
        std::string chosenNames[3];
        for (std::size_t kind = 0; kind < 3; ++kind) {
            const std::string key = scriptKeys[kind];
            const auto& url = scriptField(kind)->url();
            const auto fileName = folder->option(key + "name");
            if (!url) {
                // An empty field means the script was cleared or never set; in the second case the
                // erase below finds nothing and changes nothing.
                changes[kind] = Change::remove;
            } else if (fileName && *url == displayedScriptLocation(oldName, *fileName)) {
                // For a folder "Work" with the script up.sh, the field still shows the path ending
                // in Work/up.sh, so the stored contents stay. An up.sh picked from another
                // directory differs in its path and is read anew.
                changes[kind] = Change::keep;
            } else if ((chosen[kind] = readWholeFile(*url))) {
                changes[kind] = Change::store;
                // Only the file name is kept, not its directory, since the path is made up from
                // the folder's name when it is shown.
                chosenNames[kind] = url->filename().string();
            } else {
                // An unreadable file must not silently drop the script the folder already has.
                changes[kind] = Change::keep;
                std::cout << "The script " << url->string() << " could not be read; the folder \"" << oldName
                          << "\" keeps its " << key << std::endl;
            }
        }

        folder->setName(name);
        {
            // All options change under one lock, so a reader that takes it never meets a script's
            // new contents beside its old name.
            std::lock_guard guard(folder->lock);
            folder->options["sharedAuth"] = auth;
            folder->options["sharedReconnect"] = reconnect;
            if (uuid) folder->options["uuid"] = *uuid;
            for (std::size_t kind = 0; kind < 3; ++kind) {
                const std::string key = scriptKeys[kind];
                if (changes[kind] == Change::store) {
                    // Store is chosen only after a successful read, so the optional holds data
                    // here. It is moved out, as nothing uses it afterwards.
                    folder->options[key] = std::move(*chosen[kind]);
                    folder->options[key + "name"] = chosenNames[kind];
                } else if (changes[kind] == Change::remove) {
                    // Contents and name are stored as a pair and go together.
                    folder->options.erase(key);
                    folder->options.erase(key + "name");
                }
            }
        }
        if (auto held = manager(); held && held->menuStructure) held->menuStructure->savePreferences();
        // Comes after the rename, so that the list shows the new name.
        reloadConnectionList();
    }
    // Also reached when the folder was gone and nothing was saved, so the sheet comes down in
    // either case.
    if (!editFolderWin) return;
    editFolderWin->close();
    if (auto parent = parentWindow.lock()) parent->endSheet(*editFolderWin);
}

} // namespace tamberlyn
