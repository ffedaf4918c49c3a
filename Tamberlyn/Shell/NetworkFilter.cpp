/*
 * Switches on the network filter once its system extension is in place, then opens a channel to
 * the extension. A completed request leads to enableFilter, which loads the preferences,
 * configures and saves them, and ends in registerWithProvider; an enabled filter goes there
 * directly. A failure on the way is logged and sets the status to stopped. The object must be
 * owned by a shared_ptr, since the steps call shared_from_this().
 */
#include "Tamberlyn/Shell/NetworkFilter.hpp"

#include "CorvantisCore/Sockets/TamberlynIPCConnection.hpp"
#include "platform/foundation/Bundle.hpp"
#include "platform/foundation/PropertyListJSON.hpp"
#include "platform/ipc/XPCConnection.hpp"
#include "platform/netfilter/FilterManager.hpp"
#include "platform/security/SystemLog.hpp"

#include <algorithm>
#include <iostream>
#include <mutex>

namespace tamberlyn {

namespace {

// Held for a whole line, so lines printed from different threads do not mix.
std::mutex outputMutex;

void print(const std::string& line)
{
    std::lock_guard lock(outputMutex);
    std::cout << line << std::endl;
}

std::string text(const corvantis::IPCDictionary& dictionary)
{
    const auto bytes = platform::jsonData(platform::PropertyList(dictionary));
    return std::string(bytes.begin(), bytes.end());
}

} // namespace

// A null manager selects the shared one; passing another lets the caller substitute its own.
NetworkFilter::NetworkFilter(platform::FilterManager* manager)
    : manager_(manager ? *manager : platform::FilterManager::shared())
{
}

void NetworkFilter::enableFilter()
{
    if (manager_.isEnabled()) {
        registerWithProvider();
        return;
    }
    // The callbacks hold a strong reference, so the object lives until they have run.
    auto self = shared_from_this();
    manager_.loadFromPreferences([self](const std::optional<std::string>& error) {
        if (error) platform::systemLog("Failed to load the filter configuration: " + *error);
        // Called after a failed load as well, with false, so that configureFilter sets the stopped
        // status.
        self->configureFilter(!error);
    });
}

void NetworkFilter::configureFilter(bool loaded)
{
    if (!loaded) {
        status = Status::stopped;
        return;
    }
    // An existing configuration is kept as it is; the description is set only along with a newly
    // made one.
    if (!manager_.providerConfiguration()) {
        manager_.setProviderConfiguration(platform::FilterProviderConfiguration{true, true});
        if (const auto* name = platform::Bundle::main().objectForInfoDictionaryKey("CFBundleName"); name && name->isString())
            manager_.setLocalizedDescription(*name->asString());
    }
    // Must precede the save, which is what writes the enabled state to the preferences.
    manager_.setEnabled(true);
    auto self = shared_from_this();
    manager_.saveToPreferences([self](const std::optional<std::string>& error) {
        // The provider is contacted only after a successful save.
        if (!error) {
            self->registerWithProvider();
            return;
        }
        platform::systemLog("Failed to save the filter configuration: " + *error);
        self->status = Status::stopped;
    });
}

void NetworkFilter::registerWithProvider()
{
    print("registerWithProvider");
    // A name anyone may take: the peer must be the extension, as root, before we say a word.
    auto connection = platform::XPCConnection::toService(serviceName, platform::XPCConnection::privileged);
    // The requirement is set before the connection is wrapped and the first message sent; later it
    // would come after we had already spoken to the peer.
    connection->setCodeSigningRequirement(extensionRequirement);
    ipcConnection = corvantis::TamberlynIPCConnection::fromXPCConnection(std::move(connection), shared_from_this(), false);
    // The reply is only printed, "nil" when there is none; neither outcome changes the status.
    const auto reply = ipcConnection->send("test", std::nullopt, true, 0);
    print("IPC REPLY " + (reply ? text(*reply) : std::string("nil")));
}

void NetworkFilter::requestDidFinish(RequestResult result)
{
    // Any result other than completed counts as a failure here and stops the filter.
    if (result == RequestResult::completed) {
        enableFilter();
        return;
    }
    platform::systemLog("Unexpected result " + std::to_string(static_cast<int>(result)) +
                        " for system extension request");
    status = Status::stopped;
}

void NetworkFilter::requestDidFail(const std::string& error)
{
    platform::systemLog("System extension request failed: " + error);
    status = Status::stopped;
}

void NetworkFilter::requestNeedsUserApproval(const std::string& identifier)
{
    // Only logged: the request is still open, and its outcome arrives through requestDidFinish or
    // requestDidFail.
    platform::systemLog("Extension " + identifier + " requires user approval");
}

NetworkFilter::ReplacementAction NetworkFilter::actionForReplacingExtension(const std::string& identifier,
                                                                            const std::string& existingVersion,
                                                                            const std::string& newVersion)
{
    platform::systemLog("Replacing extension " + identifier + " version " + existingVersion + " with version " +
                        newVersion);
    // The versions serve the log line only; the new extension replaces the existing one even when
    // its version is lower.
    return ReplacementAction::replace;
}

bool NetworkFilter::validateCommand(const std::string&, const corvantis::IPCDictionary&) { return true; }

std::optional<corvantis::IPCDictionary> NetworkFilter::processCommand(
    const std::string& command, const corvantis::IPCDictionary& data,
    const std::shared_ptr<corvantis::TamberlynIPCConnection>&)
{
    // A command is printed only when all its values are strings, which holds for empty data too.
    // The answer is the same "OK" whatever the command.
    if (std::all_of(data.begin(), data.end(), [](const auto& entry) { return entry.second.isString(); }))
        print("processCommand " + command + " " + text(data));
    return corvantis::IPCDictionary{{"status", platform::PropertyList("OK")}};
}

void NetworkFilter::clientConnected(const std::shared_ptr<corvantis::TamberlynIPCConnection>&) { print("clientConnected"); }

void NetworkFilter::clientDisconnected(const std::shared_ptr<corvantis::TamberlynIPCConnection>&)
{
    print("clientDisconnected");
}

} // namespace tamberlyn
