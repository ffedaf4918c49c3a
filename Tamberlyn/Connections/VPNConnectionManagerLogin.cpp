// Login requests: answered from the keychain when a saved login applies and was not just
// refused, otherwise by the login prompt; the keychain side of the prompt's answer, the
// acknowledgement prompt and the alert after refused credentials.

#include "Tamberlyn/Connections/Keychain.hpp"
#include "Tamberlyn/Connections/VPNConnectionManager.hpp"

#include "CorvantisCore/Core/DispatchHelpers.hpp"
#include "Tamberlyn/Shell/UserSettings.hpp"
#include "platform/foundation/LocalizedString.hpp"

namespace tamberlyn {

namespace {

// Answers login requests from the keychain or the login prompt, stores logins, and reports refused
// ones. Two flags on the connection link the attempts: requestLogin sets loginDetailsInKeychain
// when it sends a saved login, and handleAuthenticationFailure then sets failedKeychainLogin,
// which makes the next request show the prompt. Saved logins belong to a connection or to a folder
// above it that shares one login. Prompts come from makers_.prompts and run on the main thread;
// without them the prompt methods do nothing.
constexpr const char* kHTTPProxy = "HTTP Proxy";
constexpr const char* kSOCKSProxy = "SOCKS Proxy";
constexpr const char* kFolderProtocol = "fldr";

// The uuid of a folder whose connections share one login.
std::optional<std::string> sharedLoginFolder(const ConnectionTreeNode& node)
{
    // Only the exact text "true" turns sharing on. A sharing folder without a uuid also gives an
    // empty result, as there would be no key to store its login under.
    if (node.option("sharedAuth") != "true")
        return std::nullopt;
    return node.option("uuid");
}

} // namespace

std::shared_ptr<ConnectionTreeNode> VPNConnectionManager::nodeOf(const std::string& uid) const
{
    // A local shared pointer keeps the tree alive for the length of the search.
    auto tree = menuStructure;
    if (!tree)
        return nullptr;
    // Connection nodes are named by uid (see addConnection), which is why a search by name finds
    // them.
    return tree->searchForSubObjectByName(uid, false);
}

std::optional<std::pair<std::string, std::string>> VPNConnectionManager::keychainLogin(const std::string& uid) const
{
    // A login needs a non-empty username to count; a missing password is passed on as an empty
    // one.
    auto usable = [](const Keychain::Login& login) -> std::optional<std::pair<std::string, std::string>> {
        if (!login.username || login.username->empty())
            return std::nullopt;
        return std::make_pair(*login.username, login.password.value_or(""));
    };
    // The connection's own login wins over any shared one, and works even when the connection has
    // no node in the tree.
    if (auto own = usable(Keychain::login("ovpn", uid)))
        return own;
    auto node = nodeOf(uid);
    // Walks from the nearest folder to the root and does not stop at a sharing folder without a
    // usable login. If the inner folder shares but has nothing saved and the outer one has a
    // login, the outer one is used.
    for (auto folder = node ? node->parentObject() : nullptr; folder; folder = folder->parentObject()) {
        if (auto uuid = sharedLoginFolder(*folder)) {
            if (auto shared = usable(Keychain::login(kFolderProtocol, *uuid)))
                return shared;
        }
    }
    return std::nullopt;
}

void VPNConnectionManager::saveKeychainLogin(const std::string& username, const std::string& password,
                                             const std::shared_ptr<VPNGUIConnection>& connection)
{
    if (!connection)
        return;
    auto node = nodeOf(connection->uid);
    // A connection outside the tree gets nothing saved, since its sharing folders cannot be
    // determined.
    if (!node)
        return;
    // The default target is the connection's own entry; the loop replaces it with the nearest
    // sharing folder, if there is one, and looks no further up.
    std::string target = Keychain::service(connection->vpnProtocol, connection->uid);
    for (auto folder = node->parentObject(); folder; folder = folder->parentObject()) {
        if (auto uuid = sharedLoginFolder(*folder)) {
            target = Keychain::service(kFolderProtocol, *uuid);
            break;
        }
    }
    Keychain::perform([&] { Keychain::saveLogin(username, password, target); });
}

void VPNConnectionManager::showLoginPrompt(const std::shared_ptr<VPNGUIConnection>& connection,
                                           const std::string& kind, const std::optional<std::string>& username,
                                           const std::optional<std::string>& password)
{
    auto prompts = makers_.prompts;
    if (!prompts)
        return;
    corvantis::syncOnMain([&] { prompts->showLoginPrompt(connection, kind, username, password); });
}

void VPNConnectionManager::requestLogin(const std::shared_ptr<VPNGUIConnection>& connection, const std::string& kind,
                                        const std::string& username, const std::string& password)
{
    if (!connection)
        return;
    // A username passed in goes straight to the prompt, with its password, and the keychain is not
    // consulted.
    if (!username.empty()) {
        showLoginPrompt(connection, kind, username, password);
        return;
    }
    auto settings = UserSettings::shared();
    // The keychain lookup knows only the uid, not the kind of request, so a proxy request would be
    // answered with the VPN login; both proxy kinds are therefore left out.
    if (settings->keyChainSupport.wrappedValue() && kind != kHTTPProxy && kind != kSOCKSProxy) {
        if (auto saved = keychainLogin(connection->uid)) {
            // After the server refused the saved login, the user sees it once in the prompt.
            if (!connection->failedKeychainLogin.exchange(false)) {
                // Set before sending, because a refusal is judged by this flag.
                connection->loginDetailsInKeychain = true;
                connection->sendUsername(saved->first, saved->second, kind);
            } else {
                // The exchange above has cleared the failure flag, so this happens once per
                // refusal: the next request sends the saved login again unless another failure
                // sets the flag.
                showLoginPrompt(connection, kind, saved->first, saved->second);
            }
            return;
        }
    }
    // Only the username can be prefilled here, and only when the user chose to have it remembered;
    // the password stays empty.
    std::optional<std::string> prefilled;
    if (settings->rememberUsername.wrappedValue())
        prefilled = settings->lastUsername.wrappedValue();
    showLoginPrompt(connection, kind, prefilled, std::nullopt);
}

void VPNConnectionManager::showAcknowledgementPrompt(const std::string& type, const std::string& message,
                                                     const std::shared_ptr<VPNGUIConnection>& connection)
{
    auto prompts = makers_.prompts;
    if (!prompts || !connection)
        return;
    // Cancelling is tied to disconnecting for this one type only; other acknowledgements pass
    // false.
    const bool disconnectOnCancel = type == "token-insertion-request";
    corvantis::syncOnMain([&] { prompts->showAcknowledgementPrompt(connection, type, message, disconnectOnCancel); });
}

void VPNConnectionManager::handleAuthenticationFailure(const std::shared_ptr<VPNGUIConnection>& connection)
{
    if (!connection)
        return;
    std::string message;
    if (connection->loginDetailsInKeychain) {
        // Set before the check for prompts, so the next requestLogin asks the user even if no
        // alert can be shown now.
        connection->failedKeychainLogin = true;
        message = platform::localizedString("The username and/or password in your keyring was incorrect. Your "
                                            "keyring for this connection has been reset. Please reconnect to try "
                                            "again.");
    } else {
        message = platform::localizedString(
            "The username and/or password entered was incorrect. Please reconnect to try again.");
    }
    auto prompts = makers_.prompts;
    if (!prompts)
        return;
    // The lambda writes to this local by reference, and the answer is read only after syncOnMain
    // has returned.
    auto answer = ConnectionPrompts::AlertButton::first;
    corvantis::syncOnMain([&] {
        answer = prompts->showAlert(platform::localizedString("Authentication Failed"), message,
                                    platform::localizedString("OK"), platform::localizedString("Disconnect"));
    });
    // Only the second button, "Disconnect", ends the connection; "OK" just closes the alert.
    if (answer == ConnectionPrompts::AlertButton::second)
        connection->disconnect(true, "Authentication Failed");
}

} // namespace tamberlyn
