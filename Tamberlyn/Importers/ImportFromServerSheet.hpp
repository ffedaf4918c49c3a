// The import-from-server sheet: the controls the Connections pane holds and hands to each
// importer. Made once per pane; an importer keeps weak references only.
#pragma once

#include "platform/ui/Button.hpp"
#include "platform/ui/PopUpButton.hpp"
#include "platform/ui/ProgressIndicator.hpp"
#include "platform/ui/SecureTextField.hpp"
#include "platform/ui/TextField.hpp"
#include "platform/ui/Window.hpp"

#include <memory>

namespace tamberlyn {

class ImportFromServer;

struct ImportFromServerSheet {
    // The address stage's and the credentials stage's heights.
    static constexpr double addressHeight = 210;
    static constexpr double credentialsHeight = 280;

    // Laid out for the credentials stage; the importer hides what the address stage lacks.
    static ImportFromServerSheet make();

    std::shared_ptr<platform::Window> window;
    std::shared_ptr<platform::TextField> addressField;
    // Item 0 an OpenVPN Access Server, item 1 a WatchGuard server.
    std::shared_ptr<platform::PopUpButton> typeMenu;
    std::shared_ptr<platform::TextField> nameField;
    std::shared_ptr<platform::SecureTextField> passwordField;
    std::shared_ptr<platform::TextField> authenticationTitleField, usernameTitleField, passwordTitleField;
    std::shared_ptr<platform::Button> importButton, cancelButton;
    std::shared_ptr<platform::ProgressIndicator> progress;
    // The preferences window that carries the sheet.
    std::shared_ptr<platform::Window> parentWindow;

    // Import and Cancel act on this importer (held weakly).
    void connect(const std::shared_ptr<ImportFromServer>& importer) const;
};

} // namespace tamberlyn
