#include "CorvantisCore/Sockets/TamberlynIPCServer.hpp"

#include "CorvantisCore/Sockets/TamberlynIPCConnection.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/RunLoop.hpp"
#include "platform/ipc/XPCConnection.hpp"
#include "platform/ipc/XPCListener.hpp"
#include "platform/security/SystemLog.hpp"

#include <algorithm>
#include <limits>

namespace corvantis {

namespace {

constexpr const char* developmentClause =
    "certificate 1[field.1.2.840.113635.100.6.2.1] /* exists */ and certificate leaf[subject.OU] = \"";
constexpr const char* developerIDClause =
    "certificate 1[field.1.2.840.113635.100.6.2.6] /* exists */ and certificate "
    "leaf[field.1.2.840.113635.100.6.1.13] /* exists */ and certificate leaf[subject.OU] = \"";
constexpr std::uint32_t requiredStatus = platform::CS_VALID | platform::CS_REQUIRE_LV | platform::CS_RUNTIME;
constexpr const char* refusedEntitlements[] = {"com.apple.security.get-task-allow",
                                               "com.apple.security.cs.disable-library-validation",
                                               "com.apple.security.cs.allow-dyld-environment-variables"};

} // namespace

TamberlynIPCServer::TamberlynIPCServer(Passkey, std::shared_ptr<TamberlynIPCDelegate> delegate,
                                       std::optional<std::string> serviceName)
    : serviceName_(serviceName ? serviceName
                               : std::optional<std::string>(
                                     serverServiceName().value_or("com.corvantis.Tamberlyn2Helper"))),
      delegate_(std::move(delegate)), signatureRequirement_(makeClientRequirement(false)),
      lowSignatureRequirement_(makeClientRequirement(true)),
      connectionsQueue_(platform::DispatchQueue::create("com.corvantis.core.TamberlynIPC.connectionsQueue"))
{
}

TamberlynIPCServer::~TamberlynIPCServer() = default;

std::shared_ptr<TamberlynIPCServer> TamberlynIPCServer::create(std::shared_ptr<TamberlynIPCDelegate> delegate,
                                                               std::optional<std::string> serviceName)
{
    return std::make_shared<TamberlynIPCServer>(Passkey{}, std::move(delegate), std::move(serviceName));
}

std::optional<std::string> TamberlynIPCServer::serverServiceName()
{
    auto info = getSignatureInfoDict();
    if (!info) return std::nullopt;
    auto it = info->find("CFBundleIdentifier");
    if (it == info->end() || !it->second.isString()) return std::nullopt;
    return *it->second.asString();
}

std::optional<IPCDictionary> TamberlynIPCServer::getSignatureInfoDict()
{
    platform::SecCodeRef self;
    auto status = platform::SecCodeCopySelf(platform::kSecCSDefaultFlags, &self);
    if (status != platform::errSecSuccess) {
        platform::systemLog("Failed to copy host code " + std::to_string(status));
        return std::nullopt;
    }
    platform::PropertyList information;
    if (SecCodeCopySigningInformationDynamic(self.get(), platform::kSecCSDefaultFlags, &information) !=
        platform::errSecSuccess) {
        platform::systemLog("SecCodeCopySigningInformation() error");
        return std::nullopt;
    }
    const auto* plist = information.find(platform::kSecCodeInfoPList);
    if (!information.isDictionary() || !plist || !plist->isDictionary()) {
        platform::systemLog("SecCodeCopySigningInformation kSecCodeInfoPList error");
        return std::nullopt;
    }
    return *plist->asDictionary();
}

std::optional<std::string> TamberlynIPCServer::makeClientRequirement(bool limited)
{
    auto info = getSignatureInfoDict();
    if (!info) return std::nullopt;
    return makeClientRequirement(limited, *info);
}

std::optional<std::string> TamberlynIPCServer::makeClientRequirement(bool limited, const IPCDictionary& signatureInfo)
{
    auto allowed = signatureInfo.find("KRAllowedClients");
    if (allowed == signatureInfo.end() || !allowed->second.isArray() || allowed->second.asArray()->empty())
        return std::nullopt;
    std::string result;
    bool first = true;
    for (const auto& item : *allowed->second.asArray()) {
        const auto* entry = item.asDictionary();
        if (!entry || entry->empty()) return std::nullopt;
        for (const auto& [key, value] : *entry)
            if (!value.isString()) return std::nullopt;
        auto text = [&](const char* key) -> const std::string* {
            auto it = entry->find(key);
            return it == entry->end() ? nullptr : it->second.asString();
        };
        const auto* team = text("KRAllowedClientTeam");
        if (!team) return std::nullopt;
        const auto* type = text("KRAllowedClientType");
        std::string certificate =
            std::string(type && *type == "Apple Development" ? developmentClause : developerIDClause) + *team + "\"";
        const auto* identifier = text("KRAllowedClientIdentifier");
        const auto* version = text(limited ? "KRAllowClientBundleVersionLow" : "KRAllowedClientBundleVersion");
        std::string prefix = "anchor apple generic and ";
        // The identifier is tested whenever it is given, with or without a version: otherwise
        // any program of the team would pass.
        if (identifier) prefix += "identifier \"" + *identifier + "\" and ";
        if (identifier && version) prefix += "info [CFBundleVersion] >= \"" + *version + "\" and ";
        std::string clause = prefix + certificate;
        result += first ? "(" + clause + ")" : " or (" + clause + ")";
        first = false;
    }
    return result;
}

bool TamberlynIPCServer::checkClientCode(const platform::SecCodeRef& code, const std::string& requirement)
{
    platform::SecRequirementRef compiled;
    if (platform::SecRequirementCreateWithString(requirement, platform::kSecCSDefaultFlags, &compiled) !=
        platform::errSecSuccess) {
        platform::systemLog("Failed to copy designated requirement");
        return false;
    }
    std::string reason;
    if (platform::SecCodeCheckValidityWithErrors(code, platform::kSecCSDefaultFlags, compiled, &reason) !=
        platform::errSecSuccess) {
        platform::systemLog("SecCodeCheckValidityWithErrors() error");
        platform::systemLog(reason);
        return false;
    }
    platform::PropertyList information;
    if (SecCodeCopySigningInformationDynamic(code.get(), platform::kSecCSDynamicInformation, &information) !=
        platform::errSecSuccess) {
        platform::systemLog("SecCodeCopySigningInformation() error");
        return false;
    }
    const auto* statusEntry = information.find(platform::kSecCodeInfoStatus);
    auto status = statusEntry ? statusEntry->asInt64() : std::nullopt;
    if (!information.isDictionary() || !status || *status < 0 || *status > std::numeric_limits<std::uint32_t>::max()) {
        platform::systemLog("SecCodeCopySigningInformation() kSecCodeInfoStatus error");
        return false;
    }
    if (!checkFlagsAndEntitlements_) return true;
    if ((static_cast<std::uint32_t>(*status) & requiredStatus) != requiredStatus) {
        platform::systemLog("SecCodeCopySigningInformation() invalid csFlags error");
        return false;
    }
    const auto* entitlements = information.find(platform::kSecCodeInfoEntitlementsDict);
    if (!entitlements) return true;
    if (!entitlements->isDictionary()) {
        platform::systemLog("SecCodeCopySigningInformation() kSecCodeInfoEntitlementsDict error");
        return false;
    }
    for (const char* key : refusedEntitlements) {
        const auto* value = entitlements->find(key);
        if (!value) continue;
        bool set = (value->isBool() && *value->asBool()) || (value->isInteger() && value->asInt64() == 1) ||
                   (value->isReal() && value->asReal() == 1.0);
        if (set) {
            platform::systemLog(std::string("SecCodeCopySigningInformation() ") + key + " error");
            return false;
        }
    }
    return true;
}

std::optional<platform::SecCodeRef> TamberlynIPCServer::peerCode(const platform::XPCConnection& connection)
{
    auto token = connection.auditToken();
    platform::SecCodeRef code;
    if (!token ||
        platform::SecCodeCopyGuestWithAttributes(nullptr, {{platform::kSecGuestAttributeAudit, token->data()}},
                                                 platform::kSecCSDefaultFlags, &code) != platform::errSecSuccess) {
        platform::systemLog("SecCodeCopyGuestWithAttributes() error");
        return std::nullopt;
    }
    return code;
}

bool TamberlynIPCServer::recheckFullAccess(const std::shared_ptr<TamberlynIPCConnection>& connection)
{
    if (!connection) return false;
    auto full = signatureRequirement();
    const auto& xpc = connection->connection();
    // A check that began once a request had been read sees the peer as it is after sending
    // it, as a check of its own would: requests that came in a burst share one.
    if (xpc && connection->fullAccessCheckCovers(xpc->requestBeingHandled())) return true;
    const auto readBefore = xpc ? xpc->requestsRead() : 0;
    auto code = full && xpc ? peerCode(*xpc) : std::nullopt;
    if (code && checkClientCode(*code, *full)) {
        connection->fullAccessCheckPassed(readBefore);
        return true;
    }
    platform::systemLog("A peer no longer passes the full-access check: its connection ends");
    connection->disconnect();
    return false;
}

bool TamberlynIPCServer::listener(const std::shared_ptr<platform::XPCListener>&,
                                  const std::shared_ptr<platform::XPCConnection>& connection)
{
    auto full = signatureRequirement();
    auto low = lowSignatureRequirement();
    if (!full || !low) return false;
    // One code object for both checks, which reads the peer's executable once.
    auto code = peerCode(*connection);
    if (!code) return false;
    bool limited = false;
    if (!checkClientCode(*code, *full)) {
        if (!allowLimitedAccessConnections_ || !checkClientCode(*code, *low)) return false;
        limited = true;
    }
    auto channel = TamberlynIPCConnection::fromXPCConnection(connection, shared_from_this(), false, limited);
    // A peer that already went away has had its clientDisconnected; keeping it would leave a
    // dead entry behind for good.
    bool kept = connectionsQueue_->syncResult([&] {
        if (channel->invalidated()) return false;
        connections_.push_back(channel);
        return true;
    });
    if (kept)
        if (auto receiver = delegate()) receiver->clientConnected(channel);
    return true;
}

void TamberlynIPCServer::start(bool block)
{
    auto listener = platform::XPCListener::forService(serviceName_.value_or("com.corvantis.Tamberlyn2Helper"));
    std::weak_ptr<TamberlynIPCServer> weak = weak_from_this();
    std::weak_ptr<platform::XPCListener> weakListener = listener;
    listener->setDelegate([weak, weakListener](const std::shared_ptr<platform::XPCConnection>& connection) {
        auto self = weak.lock();
        return self && self->listener(weakListener.lock(), connection);
    });
    {
        std::lock_guard lock(mutex_);
        listener_ = listener;
        stopRequested_ = false;
    }
    listener->resume();
    if (!block) return;
    {
        std::lock_guard lock(mutex_);
        blocking_ = true;
    }
    if (platform::DispatchQueue::isMainThread()) {
        platform::RunLoop::main().run();
    } else {
        std::unique_lock lock(mutex_);
        stopped_.wait(lock, [this] { return stopRequested_; });
    }
}

void TamberlynIPCServer::stop()
{
    std::shared_ptr<platform::XPCListener> listener;
    bool blocking;
    {
        std::lock_guard lock(mutex_);
        listener = listener_;
        blocking = blocking_;
        if (listener) stopRequested_ = true;
    }
    if (!listener) return;
    listener->suspend();
    listener->invalidate();
    if (blocking) {
        platform::RunLoop::main().stop();
        stopped_.notify_all();
    }
}

std::int64_t TamberlynIPCServer::connectionCount() const
{
    return connectionsQueue_->syncResult([this] { return static_cast<std::int64_t>(connections_.size()); });
}

std::shared_ptr<TamberlynIPCDelegate> TamberlynIPCServer::delegate() const
{
    std::lock_guard lock(mutex_);
    return delegate_;
}

void TamberlynIPCServer::setDelegate(std::shared_ptr<TamberlynIPCDelegate> delegate)
{
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

std::optional<std::string> TamberlynIPCServer::signatureRequirement() const
{
    std::lock_guard lock(mutex_);
    return signatureRequirement_;
}

void TamberlynIPCServer::setSignatureRequirement(std::optional<std::string> requirement)
{
    std::lock_guard lock(mutex_);
    signatureRequirement_ = std::move(requirement);
}

std::optional<std::string> TamberlynIPCServer::lowSignatureRequirement() const
{
    std::lock_guard lock(mutex_);
    return lowSignatureRequirement_;
}

void TamberlynIPCServer::setLowSignatureRequirement(std::optional<std::string> requirement)
{
    std::lock_guard lock(mutex_);
    lowSignatureRequirement_ = std::move(requirement);
}

bool TamberlynIPCServer::validateCommand(const std::string& command, const IPCDictionary& data)
{
    auto receiver = delegate();
    return receiver && receiver->validateCommand(command, data);
}

std::optional<IPCDictionary> TamberlynIPCServer::processCommand(const std::string& command, const IPCDictionary& data,
                                                                const std::shared_ptr<TamberlynIPCConnection>& sender)
{
    auto receiver = delegate();
    if (!receiver) return std::nullopt;
    return receiver->processCommand(command, data, sender);
}

void TamberlynIPCServer::clientConnected(const std::shared_ptr<TamberlynIPCConnection>& connection)
{
    if (auto receiver = delegate()) receiver->clientConnected(connection);
}

void TamberlynIPCServer::clientDisconnected(const std::shared_ptr<TamberlynIPCConnection>& connection)
{
    connectionsQueue_->sync([&] {
        connections_.erase(std::remove(connections_.begin(), connections_.end(), connection), connections_.end());
    });
    if (auto receiver = delegate()) receiver->clientDisconnected(connection);
}

} // namespace corvantis
