/*
 * Builds the import sheet once with its controls in place and, as a separate step, points its two
 * buttons at an importer. The layout is measured from the window's top at the credentials height,
 * so the sheet can shrink to the address height without being rebuilt. Copies of the sheet share
 * the same controls, since the members are shared pointers.
 */
#include "Tamberlyn/Importers/ImportFromServerSheet.hpp"

#include "Tamberlyn/Importers/ImportFromServer.hpp"
#include "Tamberlyn/Windows/PromptControls.hpp"
#include "Tamberlyn/Windows/TamberlynUI.hpp"

#include "platform/foundation/LocalizedString.hpp"

namespace tamberlyn {

namespace {

constexpr double kWidth = 460;

// Autoresizing that keeps a control at its distance from the window's top.
void pinToTop(platform::View& view) { view.setAutoresizingMask(platform::Autoresizing::minYMargin); }

} // namespace

ImportFromServerSheet ImportFromServerSheet::make()
{
    ImportFromServerSheet s;
    // Coordinates rise from the bottom, so each y is the height less a distance from the top: the
    // address field starts at 280 - 46 = 234, and pinning moves it to 164 when the sheet is 210
    // high.
    const double h = credentialsHeight;
    s.window = std::make_shared<platform::Window>(platform::Rect(0, 0, kWidth, h), platform::WindowStyleMask::titled);
    s.window->setTitle(platform::localizedString("Import from a VPN Server"));
    auto label = [](const std::string& text, platform::Rect frame) { return prompt::label(platform::localizedString(text), frame); };

    auto addressTitle = label("Server address:", {20, h - 44, 130, 20});
    s.addressField = prompt::textField({156, h - 46, 284, 24});
    auto typeTitle = label("Server type:", {20, h - 80, 130, 20});
    s.typeMenu = std::make_shared<platform::PopUpButton>(platform::Rect(154, h - 84, 288, 26));
    // The item's position identifies the choice, so a new kind goes last; put first, it would
    // renumber the other two.
    s.typeMenu->addItemsWithTitles(
        {platform::localizedString("OpenVPN Access Server"), platform::localizedString("WatchGuard Firebox")});
    s.authenticationTitleField = label("The server asks for a username and a password:", {20, h - 122, 420, 20});
    s.usernameTitleField = label("Username:", {20, h - 154, 130, 20});
    s.nameField = prompt::textField({156, h - 156, 284, 24});
    s.passwordTitleField = label("Password:", {20, h - 188, 130, 20});
    s.passwordField = prompt::secureField({156, h - 190, 284, 24});
    s.progress = std::make_shared<platform::ProgressIndicator>(platform::Rect(20, 22, 16, 16));
    s.progress->setStyle(platform::ProgressIndicatorStyle::spinning);
    s.progress->setDisplayedWhenStopped(false);
    // Does nothing until connect supplies the importer's action.
    s.importButton = prompt::okButton([] {});
    s.importButton->setTitle(platform::localizedString("Import"));
    s.cancelButton = prompt::cancelButton([] {});
    for (const std::shared_ptr<platform::View>& v : std::initializer_list<std::shared_ptr<platform::View>>{
             addressTitle, s.addressField, typeTitle, s.typeMenu, s.authenticationTitleField, s.usernameTitleField,
             s.nameField, s.passwordTitleField, s.passwordField}) {
        pinToTop(*v);
        s.window->contentView()->addSubview(v);
    }
    // Left unpinned, so this row stays by the bottom edge when the height changes.
    for (const std::shared_ptr<platform::View>& v :
         std::initializer_list<std::shared_ptr<platform::View>>{s.progress, s.importButton, s.cancelButton})
        s.window->contentView()->addSubview(v);
    layoutButtonsFromRight(s.window.get(), {s.importButton, s.cancelButton});
    return s;
}

// The actions hold the importer weakly, so a click after it has gone does nothing. The buttons are
// null in a sheet that make did not build, hence the checks.
void ImportFromServerSheet::connect(const std::shared_ptr<ImportFromServer>& importer) const
{
    std::weak_ptr<ImportFromServer> weak = importer;
    if (importButton)
        importButton->setAction([weak](platform::Control&) {
            if (auto i = weak.lock()) i->importFromServerClicked();
        });
    if (cancelButton)
        cancelButton->setAction([weak](platform::Control&) {
            if (auto i = weak.lock()) i->cancelImportConnectionFromServer();
        });
}

} // namespace tamberlyn
