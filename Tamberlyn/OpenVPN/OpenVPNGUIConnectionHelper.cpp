// The helper's side of an attempt: its pushes, the loss of the channel, the end of an attempt
// and the disconnect.
#include "Tamberlyn/OpenVPN/OpenVPNGUIConnection.hpp"

#include "CorvantisCore/Core/DispatchHelpers.hpp"
#include "CorvantisCore/Sockets/TamberlynIPCConnection.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/DispatchWorkItem.hpp"
#include "platform/dispatch/Task.hpp"

namespace tamberlyn {

namespace {

void closeAndDrop(std::shared_ptr<ConnectionWindow>& window)
{
    if (auto open = std::exchange(window, nullptr)) open->close();
}

const std::string* stringOutput(const corvantis::IPCDictionary& data)
{
    auto output = data.find("output");
    return output == data.end() ? nullptr : output->second.asString();
}

} // namespace

bool OpenVPNGUIConnection::validateCommand(const std::string&, const corvantis::IPCDictionary&)
{
    return true;
}

std::optional<corvantis::IPCDictionary> OpenVPNGUIConnection::processCommand(
    const std::string& command, const corvantis::IPCDictionary& data, const std::shared_ptr<corvantis::TamberlynIPCConnection>&)
{
    auto self = std::static_pointer_cast<OpenVPNGUIConnection>(shared_from_this());
    lockQueue->async([self, command, data] { self->processHelperMessage(command, data); });
    return std::nullopt;
}

void OpenVPNGUIConnection::clientConnected(const std::shared_ptr<corvantis::TamberlynIPCConnection>&) {}

void OpenVPNGUIConnection::clientDisconnected(const std::shared_ptr<corvantis::TamberlynIPCConnection>& connection)
{
    // A channel this connection already let go of ends nothing: a new attempt may be running.
    {
        std::lock_guard lock(channelMutex_);
        if (!connection || connection != connectionIPC) return;
        connectionIPC.reset();
    }
    auto self = std::static_pointer_cast<OpenVPNGUIConnection>(shared_from_this());
    lockQueue->async([self] {
        if (self->stateWithReason().state == State::disconnected) return;
        self->forceDisconnect = true;
        self->endConnection(true, "IPC Disconnected", false);
    });
}

void OpenVPNGUIConnection::processHelperMessage(const std::string& command, const corvantis::IPCDictionary& data)
{
    if (command == "taskTerminated") {
        if (stateWithReason().state == State::disconnected) return;
        forceDisconnect = true;
        endConnection(true, "Process Terminated", false);
    } else if (command == "taskOutput") {
        if (const auto* text = stringOutput(data)) processTaskOutput(*text);
    } else if (command == "dnsOutput") {
        if (const auto* text = stringOutput(data)) addLogEntry(LogLevel::info, *text);
    } else if (command == "obfsOutput") {
        if (const auto* text = stringOutput(data)) addLogEntry(LogLevel::info, "Obfuscation: " + *text);
    }
}

void OpenVPNGUIConnection::endConnection(bool final, const std::string& reason, bool keepEndpoint)
{
    // A restart or the end: the DHCP wait belongs to the connected state that is over, and must
    // not register the interface later.
    if (dhcpWatchThread) dhcpWatchThread->cancel();
    if (!final) {
        corvantis::syncOnMain([&] { closePrompts(); });
        if (!keepEndpoint && !hasConnectedThisSession && endpoint) failedEndpoints.push_back(endpoint);
        hasConnectedThisSession = false;
        return;
    }
    logoutWatchguardSAMLSession();
    runAccessServerScript("disconnect");
    // Only an attempt that was still connecting, not one the user ended, failed to start.
    const auto startFailure = stateWithReason().state == State::connecting ? startFailureReason : std::nullopt;
    setStateWithReason({State::disconnected, reason});
    if (auto current = channel()) current->disconnect();
    corvantis::syncOnMain([&] {
        closeAndDrop(pkcs11Window);
        closeAndDrop(stringRequestWindow);
        endWebAuthenticationSession();
        closeAndDrop(passwordWindow);
        closeAndDrop(u2fWindow);
        closeAndDrop(tokenWindow);
        // The reused login prompt keeps no typed password past the attempt.
        if (prompts) prompts->attemptEnded(*this);
    });
    const auto cipherError = negotiateCipherError;
    resetConnectionState();
    if (cipherError) handleCipherNegotiationError(*cipherError);
    if (startFailure) reportStartFailure(*startFailure);
}

void OpenVPNGUIConnection::closePrompts()
{
    closeAndDrop(pkcs11Window);
    closeAndDrop(passwordWindow);
    closeAndDrop(tokenWindow);
    if (!processingChallenge.value_or(false)) {
        closeAndDrop(stringRequestWindow);
        closeAndDrop(u2fWindow);
        endWebAuthenticationSession();
        return;
    }
    if (!awsSAMLChallengeInstance) endWebAuthenticationSession();
}

void OpenVPNGUIConnection::disconnect(bool manual, std::optional<std::string> reason)
{
    auto self = std::static_pointer_cast<OpenVPNGUIConnection>(shared_from_this());
    processStartQueue->async([self, manual, reason = std::move(reason)] { self->performDisconnect(manual, reason); });
}

void OpenVPNGUIConnection::performDisconnect(bool manual, std::optional<std::string> reason)
{
    // Behind any start step on processStartQueue; the fields it touches belong to lockQueue.
    onLockQueue([&] {
        const State state = stateWithReason().state;
        if (state == State::disconnected || state == State::disconnecting) return;
        VPNGUIConnection::disconnect(manual, reason);
        if (auto item = pendingHoldRelease.lock()) item->cancel();
        pendingHoldRelease.reset();
        // The DHCP wait must not register the interface after the attempt ended.
        if (dhcpWatchThread) dhcpWatchThread->cancel();
        if (!sleepFlag && manuallyDisconnected && stateWithReason().state == State::disconnecting) {
            authenticationToken.reset();
            cachedUsername.reset();
            cachedReference.reset();
        }
        forceDisconnect = true;
        if (auto current = channel()) {
            sendManagementLine("signal SIGTERM\n");
            current->send("terminateTask", std::nullopt, false, 0);
        }
    });
}

} // namespace tamberlyn
