/*
 * Lets the user pick the menu bar icons and what the status menu shows for address, traffic and
 * graph. The constructor builds the popups, but the icon list stays empty until updateControls
 * scans the bundle's icon folder and selects the stored values. That method runs again when the
 * view's appearance changes, because the previews depend on light or dark. The change handlers
 * store the choice first and then refresh what is on screen, through the connection manager for
 * icons and through the menu tree for the rest.
 */
#include "Tamberlyn/PreferencesWindow/PreferencesAppearanceView.hpp"

#include "Tamberlyn/Connections/VPNConnectionManager.hpp"
#include "Tamberlyn/PreferencesWindow/PreferencesApplication.hpp"
#include "Tamberlyn/Shell/UserSettings.hpp"
#include "Tamberlyn/StatusMenu/MenuObject.hpp"
#include "Tamberlyn/StatusMenu/TamberlynMenuIconBundle.hpp"
#include "Tamberlyn/StatusMenu/TamberlynStatusItem.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/Bundle.hpp"
#include "platform/foundation/LocalizedString.hpp"
#include "platform/ui/Appearance.hpp"
#include "platform/ui/PopUpButton.hpp"
#include "platform/ui/TextField.hpp"

#include <algorithm>
#include <filesystem>
#include <set>

namespace tamberlyn {

namespace fs = std::filesystem;
using platform::localizedString;
using platform::Rect;

namespace {

constexpr double kWidth = 720;

// Both the scan and the loading of a set go through this path, so they look in the same folder.
fs::path iconFolder() { return platform::Bundle::main().resourcePath() / PreferencesAppearanceView::iconFolderName; }

} // namespace

// Reloads the icon previews for the new appearance. The pane is held weakly, so a view that
// outlives it does only what its base class does.
void PreferencesAppearanceNSView::viewDidChangeEffectiveAppearance()
{
    platform::View::viewDidChangeEffectiveAppearance();
    if (auto pane = preferencesView.lock()) (**pane).updateControls();
}

// These names come first in the icon list, in this order, which is not alphabetical. A name whose
// set cannot be loaded is left out of the menu.
const std::vector<std::string>& PreferencesAppearanceView::knownIconSets()
{
    static const std::vector<std::string> names{"Default",       "Default Blue",  "Default Green", "Default Colored",
                                                "Default Vision", "Solid",         "Solid Blue",    "Solid Green",
                                                "Solid Colored", "Solid Vision",  "Default Mini",  "Solid Mini"};
    return names;
}

PreferencesAppearanceView::PreferencesAppearanceView() : self_(std::make_shared<PreferencesAppearanceView*>(this))
{
    buildViews();
    layOutControls();
}

PreferencesAppearanceView::~PreferencesAppearanceView() = default;

void PreferencesAppearanceView::buildViews()
{
    std::weak_ptr<PreferencesAppearanceView*> weak = self_;
    const double height = 360 - 52;
    view = std::make_shared<PreferencesAppearanceNSView>(Rect{{0, 0}, {kWidth, height}});
    // Links the view back to the pane, without which a change of appearance would not reach
    // updateControls.
    view->preferencesView = self_;
    view->setAutoresizingMask(platform::Autoresizing::widthSizable | platform::Autoresizing::heightSizable);
    // Makes a right-aligned label and its popup and stores them in the members passed by
    // reference. The popup's x is set later by layOutControls, and its action does nothing once
    // the pane is gone.
    auto pair = [&](std::shared_ptr<platform::TextField>& label, std::shared_ptr<platform::PopUpButton>& popup,
                    const char* text, double y, const std::vector<std::string>& items,
                    void (PreferencesAppearanceView::*action)()) {
        label = platform::TextField::labelWithString(localizedString(text));
        label->setAlignment(platform::TextAlignment::right);
        label->setFrame({{40, y + 3}, {200, 18}});
        label->setAutoresizingMask(platform::Autoresizing::minYMargin);
        view->addSubview(label);
        popup = std::make_shared<platform::PopUpButton>(Rect{{0, y}, {200, 25}});
        for (const auto& item : items) popup->addItemWithTitle(localizedString(item));
        popup->setAction([weak, action](platform::Control&) {
            if (auto self = weak.lock()) ((**self).*action)();
        });
        popup->setAutoresizingMask(platform::Autoresizing::minYMargin);
        view->addSubview(popup);
    };
    // Starts without items, as the sets depend on what the icon folder holds.
    pair(menuIconsMenuLabel, menuIconsMenu, "Icon set:", height - 70, {}, &PreferencesAppearanceView::menuIconChangedWithSender);
    pair(menuAddressDisplayLabel, menuAddressDisplayPopUp, "Address shown:", height - 110, {"IPv4", "IPv6"},
         &PreferencesAppearanceView::addressDisplayChangedWithSender);
    pair(menuTrafficDisplayLabel, menuTrafficDisplayPopUp, "Traffic shown:", height - 150, {"Totals", "Rates"},
         &PreferencesAppearanceView::trafficDisplayChangedWithSender);
    // The order fixes the indexes: 0 is bar, 1 line and 2 none, both in updateControls and in
    // graphDisplayChangedWithSender.
    pair(menuGraphDisplayLabel, menuGraphDisplayPopUp, "Traffic graph:", height - 190, {"Bar", "Line", "None"},
         &PreferencesAppearanceView::graphDisplayChangedWithSender);
}

// Gives the labels one common width so that the popups line up. If the widest measured label is
// 110, a label at x 40 puts its popup at 40 + 110 + 5 = 155.
void PreferencesAppearanceView::layOutControls()
{
    double widest = 0;
    for (const auto& label : {menuIconsMenuLabel, menuAddressDisplayLabel, menuTrafficDisplayLabel}) {
        if (!label) continue;
        label->sizeToFit();
        widest = std::max(widest, label->frame().width());
    }
    for (const auto& [label, popup] : {std::pair{menuIconsMenuLabel, menuIconsMenu}, std::pair{menuAddressDisplayLabel, menuAddressDisplayPopUp},
                                       std::pair{menuTrafficDisplayLabel, menuTrafficDisplayPopUp},
                                       std::pair{menuGraphDisplayLabel, menuGraphDisplayPopUp}}) {
        if (!label || !popup) continue;
        const Rect l = label->frame();
        label->setFrame({l.origin, {widest, l.height()}});
        const Rect p = popup->frame();
        popup->setFrame({{l.x() + widest + 5, p.y()}, p.size});
    }
}

// Rebuilds the icon list from scratch and selects the stored values in all four popups, so it can
// be called again at any time after the views exist.
void PreferencesAppearanceView::updateControls()
{
    // Sorted by bytes: UTF-8's order is the order of the code points.
    std::vector<std::string> listed;
    // With an error code a missing or unreadable folder does not throw.
    std::error_code error;
    for (fs::directory_iterator it(iconFolder(), error), end; !error && it != end; it.increment(error))
        listed.push_back(it->path().filename().string());
    // A listing that broke off is dropped whole; the known names are still tried below.
    if (error) listed.clear();
    std::sort(listed.begin(), listed.end());

    auto settings = UserSettings::shared();
    menuAddressDisplayPopUp->selectItemAtIndex(settings->menuDisplayIPAddress.wrappedValue() == "ipv6" ? 1 : 0);
    menuTrafficDisplayPopUp->selectItemAtIndex(settings->menuDisplayTraffic.wrappedValue() == "rates" ? 1 : 0);
    const std::string graph = settings->menuGraphStyle.wrappedValue();
    // An unknown word falls back to the first item, here Bar, as with the address and traffic
    // popups.
    menuGraphDisplayPopUp->selectItemAtIndex(graph == "line" ? 1 : graph == "none" ? 2 : 0);

    const bool dark = platform::Appearance::system().bestMatch({platform::AppearanceName::aqua, platform::AppearanceName::darkAqua}) ==
                      platform::AppearanceName::darkAqua;
    // Known sets lead and the folder's entries follow in sorted order. A known set that is also in
    // the folder turns up twice here and is filtered out below.
    std::vector<std::string> candidates;
    for (const auto& name : knownIconSets()) candidates.push_back(name + iconSetExtension);
    candidates.insert(candidates.end(), listed.begin(), listed.end());

    menuIconsMenu->removeAllItems();
    std::set<std::string> added;
    const std::string extension = iconSetExtension;
    for (const auto& candidate : candidates) {
        // A candidate must be longer than the extension, so an entry consisting of the extension
        // alone does not become a set with an empty name.
        if (candidate.size() <= extension.size() || !candidate.ends_with(extension)) continue;
        const std::string name = candidate.substr(0, candidate.size() - extension.size());
        // Names are recorded after a successful load, so this skips sets already in the menu but
        // not ones that failed before.
        if (added.count(name)) continue;
        auto set = TamberlynMenuIconBundle::load(iconFolder() / candidate, dark);
        if (!set) continue;
        // Added under its name, as a title already listed would be moved instead; shown untitled.
        menuIconsMenu->addItemWithTitle(name);
        // The item just added is the last one.
        auto* item = menuIconsMenu->itemAtIndex(menuIconsMenu->numberOfItems() - 1);
        item->title.clear();
        // With the title cleared, this is what still identifies the set. It must stay a
        // std::string, since the casts below and in menuIconChangedWithSender ask for exactly that
        // type.
        item->representedObject = name;
        item->image = set->previewImage();
        added.insert(name);
    }
    const std::string stored = settings->menuBarIcons.wrappedValue();
    // A stored set that is not in the menu shows as Default; the setting keeps its value.
    const std::string shown = added.count(stored) ? stored : "Default";
    // Clears the selection first, so that nothing is selected if even Default could not be loaded.
    menuIconsMenu->selectItemAtIndex(-1);
    for (int i = 0; i < menuIconsMenu->numberOfItems(); ++i) {
        // The pointer form of any_cast gives null for an item without a name instead of throwing.
        const auto* name = std::any_cast<std::string>(&menuIconsMenu->itemAtIndex(i)->representedObject);
        if (name && *name == shown) {
            menuIconsMenu->selectItemAtIndex(i);
            break;
        }
    }
}

// Does nothing without a selected item that carries a name. The choice is stored before anything
// is refreshed, and it stays stored even if the set then fails to load.
void PreferencesAppearanceView::menuIconChangedWithSender()
{
    const auto* item = menuIconsMenu->selectedItem();
    const auto* name = item ? std::any_cast<std::string>(&item->representedObject) : nullptr;
    if (!name) return;
    UserSettings::shared()->menuBarIcons.setWrappedValue(*name);
    auto app = preferencesApplication();
    // Loaded with the dark flag off whatever the current appearance is, unlike the previews in the
    // list.
    if (auto set = TamberlynMenuIconBundle::load(iconFolder() / (*name + iconSetExtension), false)) {
        if (app.setMenuIcons) app.setMenuIcons(set);
    }
    // Both the hook and the manager it returns may be missing.
    if (auto manager = app.manager ? app.manager() : nullptr) manager->refreshViews(true, false, false);
}

// Index 1 is IPv6; anything else, no selection included, stores "ipv4".
void PreferencesAppearanceView::addressDisplayChangedWithSender()
{
    UserSettings::shared()->menuDisplayIPAddress.setWrappedValue(menuAddressDisplayPopUp->indexOfSelectedItem() == 1 ? "ipv6" : "ipv4");
    refreshRows();
}

// Stores "rates" for index 1 and "totals" otherwise, the first being the word updateControls
// compares with.
void PreferencesAppearanceView::trafficDisplayChangedWithSender()
{
    UserSettings::shared()->menuDisplayTraffic.setWrappedValue(menuTrafficDisplayPopUp->indexOfSelectedItem() == 1 ? "rates" : "totals");
    refreshRows();
}

void PreferencesAppearanceView::graphDisplayChangedWithSender()
{
    const int index = menuGraphDisplayPopUp->indexOfSelectedItem();
    UserSettings::shared()->menuGraphStyle.setWrappedValue(index == 2 ? "none" : index == 1 ? "line" : "bar");
    refreshRows();
}

// Brings the status menu's active items up to date after a display setting was stored. Without a
// manager, or with a menu structure that is no MenuObject, there is nothing to refresh.
void PreferencesAppearanceView::refreshRows()
{
    auto app = preferencesApplication();
    auto manager = app.manager ? app.manager() : nullptr;
    auto root = manager ? std::dynamic_pointer_cast<MenuObject>(manager->menuStructure) : nullptr;
    if (!root) return;
    // Runs on the queue MenuObject names and waits for the end, so the block can borrow root by
    // reference.
    MenuObject::activeQueue()->sync([&] { root->refreshActiveMenuItems(); });
}

} // namespace tamberlyn
