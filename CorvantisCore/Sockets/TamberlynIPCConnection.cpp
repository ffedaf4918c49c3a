#include "CorvantisCore/Sockets/TamberlynIPCConnection.hpp"

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/DispatchSemaphore.hpp"
#include "platform/foundation/Bundle.hpp"
#include "platform/ipc/XPCConnection.hpp"
#include "platform/security/SystemLog.hpp"

#include <chrono>

namespace corvantis {

namespace {

IPCDictionary refusal(IPCDictionary request)
{
    return IPCDictionary{{"status", "INVALID"}, {"message", std::move(request)}};
}

} // namespace

TamberlynIPCConnection::TamberlynIPCConnection(Passkey)
    : cancelQueue_(platform::DispatchQueue::create("com.corvantis.core.TamberlynIPC.cancelQueue"))
{
}

TamberlynIPCConnection::~TamberlynIPCConnection() = default;

std::shared_ptr<TamberlynIPCConnection> TamberlynIPCConnection::fromServiceName(
    const std::string& serviceName, std::shared_ptr<TamberlynIPCDelegate> delegate, bool validateRequirement)
{
    auto connection =
        platform::XPCConnection::toService(serviceName, validateRequirement ? platform::XPCConnection::privileged : 0);
    return fromXPCConnection(std::move(connection), std::move(delegate), validateRequirement);
}

std::shared_ptr<TamberlynIPCConnection> TamberlynIPCConnection::fromXPCConnection(
    std::shared_ptr<platform::XPCConnection> connection, std::shared_ptr<TamberlynIPCDelegate> delegate,
    bool validateRequirement, bool shouldLimitAccess)
{
    auto channel = std::make_shared<TamberlynIPCConnection>(Passkey{});
    channel->setUp(std::move(connection), std::move(delegate), validateRequirement, shouldLimitAccess);
    return channel;
}

void TamberlynIPCConnection::setUp(std::shared_ptr<platform::XPCConnection> connection,
                                   std::shared_ptr<TamberlynIPCDelegate> delegate, bool validateRequirement,
                                   bool shouldLimitAccess)
{
    shouldLimitAccess_ = shouldLimitAccess;
    {
        std::lock_guard lock(mutex_);
        delegate_ = std::move(delegate);
    }
    connection_ = std::move(connection);
    auto self = shared_from_this();
    // The underlying connection holds these until it is invalidated, as it holds its exported object.
    connection_->setExportedHandler([self](std::optional<platform::PropertyList> message, auto reply) {
        self->message(std::move(message), [reply](IPCDictionary answer) { reply(std::move(answer)); });
    });
    connection_->setInvalidationHandler([self] { self->cancelQueue_->async([self] { self->connectionInvalidated(); }); });
    connection_->setInterruptionHandler([self] { self->disconnect(); });
    if (validateRequirement) {
        auto requirement = codeSigningRequirement();
        if (!requirement) {
            // Talking to an unchecked listener would hand our commands to whoever took the name.
            platform::systemLog("No code-signing requirement for \"" + connection_->serviceName() +
                                "\": the connection is refused");
            connection_->invalidate();
            return;
        }
        connection_->setCodeSigningRequirement(*requirement);
    }
    connection_->resume();
}

std::shared_ptr<TamberlynIPCDelegate> TamberlynIPCConnection::delegate() const
{
    std::lock_guard lock(mutex_);
    return delegate_;
}

void TamberlynIPCConnection::setDelegate(std::shared_ptr<TamberlynIPCDelegate> delegate)
{
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

bool TamberlynIPCConnection::shouldLimitAccess() const { return shouldLimitAccess_.load(); }

void TamberlynIPCConnection::setShouldLimitAccess(bool limit) { shouldLimitAccess_ = limit; }

bool TamberlynIPCConnection::isEstablished() { return send("ping", std::nullopt, true, 10).has_value(); }

std::optional<std::uint32_t> TamberlynIPCConnection::userIdentifier() const
{
    if (!connection_) return std::nullopt;
    return connection_->effectiveUserIdentifier();
}

std::optional<std::uint32_t> TamberlynIPCConnection::groupIdentifier() const
{
    if (!connection_) return std::nullopt;
    return connection_->effectiveGroupIdentifier();
}

std::optional<std::string> TamberlynIPCConnection::codeSigningRequirement()
{
    const platform::Bundle* bundle = &platform::Bundle::main();
    std::optional<platform::Bundle> inner;
    if (bundle->resourcePath().extension() == ".framework") {
        auto candidate = bundle->resourcePath() / "Resources" / "Helper Install.app";
        std::error_code error;
        if (std::filesystem::is_directory(candidate, error)) {
            inner.emplace(candidate);
            bundle = &*inner;
        }
    }
    const auto* executables = bundle->objectForInfoDictionaryKey("SMPrivilegedExecutables");
    const auto* entries = executables ? executables->asDictionary() : nullptr;
    if (!entries || entries->empty() || !connection_) return std::nullopt;
    for (const auto& [label, requirement] : *entries)
        if (!requirement.isString()) return std::nullopt;
    // The requirement of the service this channel speaks to; another tool's would check the
    // wrong peer.
    const auto entry = entries->find(connection_->serviceName());
    if (entry == entries->end()) return std::nullopt;
    return *entry->second.asString();
}

std::optional<IPCDictionary> TamberlynIPCConnection::send(const std::string& command, std::optional<IPCDictionary> data,
                                                          bool wait, std::int64_t timeout)
{
    if (invalidated_) return std::nullopt;
    IPCDictionary request{{"command", command}, {"content", data ? std::move(*data) : IPCDictionary{}}};
    if (!wait) {
        connection_->send(std::move(request), nullptr, [] {});
        return std::nullopt;
    }
    // Shared with the handlers, so that a reply after the timeout lands harmlessly.
    struct Slot {
        std::mutex mutex;
        std::optional<IPCDictionary> result;
        platform::DispatchSemaphore done{0};
    };
    auto slot = std::make_shared<Slot>();
    connection_->send(
        std::move(request),
        [slot](platform::PropertyList reply) {
            {
                std::lock_guard lock(slot->mutex);
                if (auto* dictionary = reply.asDictionary()) slot->result = std::move(*dictionary);
            }
            slot->done.signal();
        },
        [slot] {
            {
                std::lock_guard lock(slot->mutex);
                slot->result.reset();
            }
            slot->done.signal();
        });
    if (timeout < 1) {
        slot->done.wait();
    } else if (!slot->done.wait(std::chrono::seconds(timeout))) {
        return std::nullopt;
    }
    std::lock_guard lock(slot->mutex);
    return slot->result;
}

void TamberlynIPCConnection::message(std::optional<platform::PropertyList> message,
                                     std::function<void(IPCDictionary)> reply)
{
    const IPCDictionary* request = message ? message->asDictionary() : nullptr;
    if (!request || request->empty()) {
        reply(refusal(request ? *request : IPCDictionary{}));
        return;
    }
    auto command = request->find("command");
    auto content = request->find("content");
    if (command == request->end() || !command->second.isString() || content == request->end() ||
        !content->second.isDictionary()) {
        reply(refusal(*request));
        return;
    }
    auto receiver = delegate();
    const auto& name = *command->second.asString();
    const auto& data = *content->second.asDictionary();
    if (!receiver || !receiver->validateCommand(name, data)) {
        reply(refusal(*request));
        return;
    }
    auto answer = receiver->processCommand(name, data, shared_from_this());
    reply(answer ? std::move(*answer) : IPCDictionary{{"status", "OK"}});
}

void TamberlynIPCConnection::connectionInvalidated()
{
    if (invalidated_) return;
    invalidated_ = true;
    auto self = shared_from_this();
    {
        std::lock_guard lock(mutex_);
        selfReference_ = self;
    }
    if (auto receiver = delegate()) receiver->clientDisconnected(self);
    std::weak_ptr<TamberlynIPCConnection> weak = self;
    platform::DispatchQueue::global(platform::QoS::background)->asyncAfter(std::chrono::seconds(2), [weak] {
        std::shared_ptr<TamberlynIPCConnection> last;
        if (auto connection = weak.lock()) {
            std::lock_guard lock(connection->mutex_);
            last.swap(connection->selfReference_);
        }
    });
}

void TamberlynIPCConnection::disconnect()
{
    cancelQueue_->async([self = shared_from_this()] {
        if (self->invalidated_) return;
        self->connection_->invalidate();
        self->connectionInvalidated();
    });
}

void TamberlynIPCConnection::connectionEstablished()
{
    if (auto receiver = delegate()) receiver->clientConnected(shared_from_this());
}

} // namespace corvantis
