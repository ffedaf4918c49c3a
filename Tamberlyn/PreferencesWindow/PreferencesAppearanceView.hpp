// The Appearance pane of the settings window: the status item's icon set and what the
// connection rows of the status menu show (address, traffic, graph). Main thread only.
#pragma once

#include "platform/ui/View.hpp"

#include <memory>
#include <string>
#include <vector>

namespace platform {
class PopUpButton;
class TextField;
} // namespace platform

namespace tamberlyn {

class PreferencesAppearanceView;

// The pane's root view: a switch between light and dark rebuilds the pane's icon previews.
class PreferencesAppearanceNSView : public platform::View {
public:
    using platform::View::View;
    std::string className() const override { return "PreferencesAppearanceNSView"; }
    void viewDidChangeEffectiveAppearance() override;

    // The pane; held weakly, as the pane holds this view.
    std::weak_ptr<PreferencesAppearanceView*> preferencesView;
};

class PreferencesAppearanceView {
public:
    static constexpr const char* iconFolderName = "Menu Icons";
    static constexpr const char* iconSetExtension = ".TamberlynMenuIcons";
    // The sets that head the list, in their order.
    static const std::vector<std::string>& knownIconSets();

    PreferencesAppearanceView();
    virtual ~PreferencesAppearanceView();
    PreferencesAppearanceView(const PreferencesAppearanceView&) = delete;
    PreferencesAppearanceView& operator=(const PreferencesAppearanceView&) = delete;

    virtual void layOutControls();
    virtual void updateControls();

    void menuIconChangedWithSender();
    void addressDisplayChangedWithSender();
    void trafficDisplayChangedWithSender();
    void graphDisplayChangedWithSender();

    std::shared_ptr<PreferencesAppearanceNSView> view;
    std::shared_ptr<platform::PopUpButton> menuIconsMenu;
    std::shared_ptr<platform::TextField> menuIconsMenuLabel;
    std::shared_ptr<platform::PopUpButton> menuAddressDisplayPopUp;
    std::shared_ptr<platform::TextField> menuAddressDisplayLabel;
    std::shared_ptr<platform::PopUpButton> menuTrafficDisplayPopUp;
    std::shared_ptr<platform::TextField> menuTrafficDisplayLabel;
    std::shared_ptr<platform::PopUpButton> menuGraphDisplayPopUp;
    std::shared_ptr<platform::TextField> menuGraphDisplayLabel;

private:
    void buildViews();
    // The rows of the connection tree redraw what they show.
    static void refreshRows();
    std::shared_ptr<PreferencesAppearanceView*> self_;
};

} // namespace tamberlyn
