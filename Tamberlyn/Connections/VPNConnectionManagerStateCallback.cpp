// The manager's reaction to every state change of every connection.
#include "Tamberlyn/Connections/VPNConnectionManager.hpp"

#include "CorvantisCore/Core/SecureRandom.hpp"
#include "Tamberlyn/Shell/Notifications.hpp"
#include "Tamberlyn/Shell/ApplicationContext.hpp"
#include "Tamberlyn/Shell/Utilities.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/LocalizedString.hpp"

namespace tamberlyn {

using State = VPNGUIConnection::State;

namespace {

// Every "%s" replaced by `name` as plain text.
std::string replacingPlaceholders(std::string text, const std::string& name)
{
    // The search resumes after the inserted name, so a "%s" inside the name is left alone and
    // cannot loop for ever. With the name "a%s", "%s up" becomes "a%s up" and the search goes on
    // at 3.
    for (std::size_t at = text.find("%s"); at != std::string::npos; at = text.find("%s", at + name.size()))
        text.replace(at, 2, name);
    return text;
}

void onMainThread(const std::function<void()>& work)
{
    // Waits for the main thread, which is why callers can pass blocks that capture their locals by
    // reference.
    platform::DispatchQueue::main()->sync([&] { Utilities::runBlock(work); });
}

} // namespace

void VPNConnectionManager::recountActiveConnections()
{
    // Held over both counting and storing; otherwise a slower thread could overwrite a newer count
    // with an older one.
    std::lock_guard lock(recountMutex_);
    std::int64_t count = 0;
    connectionsQueue->sync([&] { countNotDisconnected(count); });
    activeConnections = count;
}

// Called synchronously from stateChanged, before resetConnectionState clears the addresses, DNS
// mode and flags, so the ended session can still be read here. The count is refreshed early
// because the menu updates and the quit answer use it.
void VPNConnectionManager::connectionStateChanged(State state, const std::shared_ptr<VPNGUIConnection>& connection)
{
    auto app = ApplicationContext::current();

    if (state == State::connected || state == State::connecting)
        connectionsQueue->sync([&] { lastActiveConnectionUid = connection->uid; });
    // Moving to disconnecting or authenticating leaves the connection counted, so those states
    // need no recount.
    if (state == State::connected || state == State::connecting || state == State::disconnected)
        recountActiveConnections();
    if (makers_.statusWindowStateChanged)
        onMainThread([&] { makers_.statusWindowStateChanged(connection, state); });

    if (state == State::connected || state == State::disconnected) {
        if (app)
            platform::DispatchQueue::main()->async(
                [app, count = activeConnections.load()] {
                    if (app->updateActiveConnections) app->updateActiveConnections(count);
                });
        updateIPv6Blocking();
        if (state == State::connected) {
            if (makers_.dnsConnectionConnected) makers_.dnsConnectionConnected(connection);
        } else if (connection->dnsMode == VPNGUIConnection::DNSMode::full && makers_.dnsConnectionDisconnected) {
            makers_.dnsConnectionDisconnected(connection);
        }
        // The prompts that no longer apply: the acknowledgement once connected, both once the
        // attempt is over. The windows are the main thread's.
        if (auto prompts = makers_.prompts) {
            if (state == State::disconnected)
                platform::DispatchQueue::main()->async([prompts, connection] { prompts->closeLoginPrompt(connection); });
            platform::DispatchQueue::main()->async(
                [prompts, connection] { prompts->closeAcknowledgementPrompt(connection); });
        }
    }

    refreshMenuItems(connection);
    if (app)
        platform::DispatchQueue::main()->async(
            [app, count = activeConnections.load()] {
                if (app->activeConnectionsMenuItemUpdate) app->activeConnectionsMenuItemUpdate(count);
            });
    // From the main queue: a change reported from inside connectionsQueue (a disconnect that
    // changes the state at once, inside disconnectAll) must not wait for that queue here.
    platform::DispatchQueue::main()->async([weak = std::weak_ptr<VPNConnectionManager>(shared_from_this())] {
        if (auto self = weak.lock()) self->refreshViews(true, true, false);
    });
    if (makers_.updateDetails)
        platform::DispatchQueue::main()->async([update = makers_.updateDetails, connection] { update(connection); });

    // Nothing is posted during sleep handling, where the connections go down as part of the
    // system's sleep and not as news to the user.
    if (!processingSleep && (state == State::connected || state == State::disconnected)) {
        const std::string name = connection->name();
        std::string title, body;
        if (state == State::connected) {
            // The text is localized with its placeholder and the name is put in afterwards, so the
            // lookup key is the same for every connection.
            title = replacingPlaceholders(platform::localizedString("%s Is Connected"), name);
            // IPv4 is preferred and IPv6 is the fallback; with neither, the sentence without an
            // address is used.
            const auto& network = connection->ipv4Address ? connection->ipv4Address : connection->ipv6Address;
            body = network ? platform::format(platform::localizedString(
                                                  "The connection %@ has connected with an IP address of %@."),
                                              name, network->address())
                           : replacingPlaceholders(platform::localizedString("The connection %s has connected."), name);
        } else {
            title = replacingPlaceholders(platform::localizedString("%s Is Disconnected"), name);
            body = replacingPlaceholders(platform::localizedString("The connection %s has been disconnected."), name);
        }
        Notifications::shared()->post(title, body, corvantis::Random::uuidString());
    }

    if (state == State::disconnected) {
        // stateChanged clears hasConnectedThisSession only after this callback, so it still tells
        // a session that was up from an attempt that failed, for which no reset is made.
        if (connection->hasConnectedThisSession) resetNetwork();
        // A quit or a network reset takes connections down on purpose, so they are not scheduled
        // again.
        if (!appTerminating && !processingNetworkReset) scheduleReconnect(connection);
        if (connection->oneTimeConnection) {
            onMainThread([&] {
                if (!menuStructure) return;
                auto node = menuStructure->searchForSubObjectByName(connection->uid, true);
                // A node without a parent is not deleted. scheduleReconnect turns one-time
                // connections away, so nothing is waiting for this one.
                if (node && node->parentObject()) node->deleteSelf();
            });
        }
    }

    // Several connections may arrive here with the count at 0; the exchange lets just the first
    // answer. It stands last so that the flag is taken only when the other conditions hold.
    if (appTerminating && activeConnections == 0 && app && !terminateAnswered_.exchange(true)) {
        onMainThread([&] {
            if (app->replyToApplicationShouldTerminate) app->replyToApplicationShouldTerminate(true);
        });
    }
}

} // namespace tamberlyn
