#include "Tamberlyn/Connections/Keychain.hpp"

#include "CorvantisCore/Configuration/UnicodeCharacterSet.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "CorvantisCrypto/Certificates/TokenKeyBacking.hpp"
#include "platform/security/SecItem.hpp"
#include "platform/security/TokenIdentities.hpp"

#include <algorithm>

namespace tamberlyn {

namespace {

using platform::SecItem;

platform::SecItem::Protocol secProtocol(Keychain::InternetProtocol protocol)
{
    switch (protocol) {
    case Keychain::InternetProtocol::httpProxy: return SecItem::Protocol::httpProxy;
    case Keychain::InternetProtocol::httpsProxy: return SecItem::Protocol::httpsProxy;
    case Keychain::InternetProtocol::socks: return SecItem::Protocol::socks;
    case Keychain::InternetProtocol::http: return SecItem::Protocol::http;
    case Keychain::InternetProtocol::https: return SecItem::Protocol::https;
    }
    return SecItem::Protocol::http;
}

// Text that is not UTF-8 cannot be stored as a keychain text.
std::optional<platform::Data> encoded(const std::string& text)
{
    if (!corvantis::unicode_text::isValidUTF8(text))
        return std::nullopt;
    return platform::Data(text.begin(), text.end());
}

std::optional<std::string> decoded(const std::optional<platform::Data>& data)
{
    if (!data)
        return std::nullopt;
    std::string text(data->begin(), data->end());
    if (!corvantis::unicode_text::isValidUTF8(text))
        return std::nullopt;
    return text;
}

SecItem::Query generic(const std::string& service, const std::string& account)
{
    SecItem::Query query;
    query.itemClass = SecItem::Class::genericPassword;
    query.service = service;
    query.account = account;
    return query;
}

SecItem::Query internet(const std::string& server, Keychain::InternetProtocol protocol, std::int64_t port)
{
    SecItem::Query query;
    query.itemClass = SecItem::Class::internetPassword;
    query.server = server;
    query.protocol = secProtocol(protocol);
    query.port = port;
    return query;
}

std::size_t characterCount(const std::string& text)
{
    std::size_t count = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80)
            ++count;
    }
    return count;
}

std::string firstCharacters(const std::string& text, std::size_t n)
{
    std::size_t seen = 0, i = 0;
    for (; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && seen++ == n)
            break;
    }
    return text.substr(0, i);
}

template <class F>
auto onQueue(F&& work) -> std::invoke_result_t<F&>
{
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
        Keychain::perform(work);
    } else {
        std::optional<R> result;
        Keychain::perform([&] { result.emplace(work()); });
        return std::move(*result);
    }
}

} // namespace

KeychainDomain keychainDomainIndex(const std::string& text)
{
    if (text == "system")
        return KeychainDomain::system;
    if (text == "user")
        return KeychainDomain::user;
    if (text == "dynamic")
        return KeychainDomain::dynamic;
    if (text == "all")
        return KeychainDomain::all;
    return KeychainDomain::none;
}

std::shared_ptr<platform::DispatchQueue> Keychain::queue()
{
    static const std::shared_ptr<platform::DispatchQueue> shared =
        platform::DispatchQueue::create("com.corvantis.Tamberlyn.Keychain.queue");
    return shared;
}

void Keychain::perform(const std::function<void()>& work)
{
    // A nested sync onto a serial queue from inside it would never start.
    const auto keychainQueue = queue();
    if (platform::DispatchQueue::current() == keychainQueue)
        work();
    else
        keychainQueue->sync(work);
}

std::string Keychain::protocolCode(const std::string& protocolName)
{
    if (protocolName == "openvpn" || protocolName == "open")
        return "ovpn";
    if (characterCount(protocolName) < 4)
        return "tmbc";
    return firstCharacters(protocolName, 4);
}

std::string Keychain::service(const std::string& protocolName, const std::string& uid)
{
    return "Tamberlyn/" + uid + "/" + protocolCode(protocolName);
}

// --- per-connection logins and secrets ----------------------------------------------------------

Keychain::Login Keychain::login(const std::string& protocolName, const std::string& uid)
{
    const std::string target = service(protocolName, uid);
    return onQueue([&]() -> Login {
        auto username = readItem(target, "username");
        if (!username)
            return {};
        auto password = readItem(target, "password");
        if (!password)
            return {};
        return {std::move(username), std::move(password)};
    });
}

void Keychain::deleteLogin(const std::string& protocolName, const std::string& uid)
{
    const std::string target = service(protocolName, uid);
    perform([&] {
        deleteItem(target, "username");
        deleteItem(target, "password");
    });
}

std::optional<std::string> Keychain::password(const std::string& protocolName, const std::string& reference,
                                              const std::string& uid)
{
    const std::string target = service(protocolName, uid);
    return onQueue([&] { return readItem(target, "password:" + reference); });
}

void Keychain::deletePassword(const std::string& protocolName, const std::string& reference, const std::string& uid)
{
    const std::string target = service(protocolName, uid);
    perform([&] { deleteItem(target, "password:" + reference); });
}

// --- proxy logins --------------------------------------------------------------------------------

Keychain::Login Keychain::httpProxyLogin(const std::string& server, std::int64_t port)
{
    return onQueue([&] { return readInternetPassword(server, InternetProtocol::httpProxy, port); });
}

Keychain::Login Keychain::socksProxyLogin(const std::string& server, std::int64_t port)
{
    return onQueue([&] { return readInternetPassword(server, InternetProtocol::socks, port); });
}

void Keychain::deleteHTTPProxyLogin(const std::string& server, std::int64_t port)
{
    perform([&] { SecItem::remove(internet(server, InternetProtocol::httpProxy, port)); });
}

void Keychain::deleteSOCKSProxyLogin(const std::string& server, std::int64_t port)
{
    perform([&] { SecItem::remove(internet(server, InternetProtocol::socks, port)); });
}

// --- writers -------------------------------------------------------------------------------------

bool Keychain::saveLogin(const std::string& username, const std::string& password, const std::string& service)
{
    saveItem(username, service, "username");
    return saveItem(password, service, "password");
}

bool Keychain::saveItem(const std::string& value, const std::string& service, const std::string& account)
{
    if (itemExists(service, account))
        return updateItem(value, service, account);
    return addItem(value, service, account);
}

bool Keychain::saveHTTPProxyLogin(const std::string& username, const std::string& password, const std::string& server,
                                  std::int64_t port)
{
    return saveInternetPassword(password, username, server, InternetProtocol::httpProxy, port);
}

bool Keychain::saveSOCKSProxyLogin(const std::string& username, const std::string& password,
                                   const std::string& server, std::int64_t port)
{
    return saveInternetPassword(password, username, server, InternetProtocol::socks, port);
}

// --- item primitives -----------------------------------------------------------------------------

std::optional<std::string> Keychain::readItem(const std::string& service, const std::string& account)
{
    auto query = generic(service, account);
    query.returnData = true;
    SecItem::Result result;
    if (SecItem::copyMatching(query, &result) != platform::errSecSuccess)
        return std::nullopt;
    return decoded(result.data);
}

bool Keychain::reachable()
{
    // A search that finds nothing still needs the service; only its absence answers so.
    return onQueue([] {
        return SecItem::copyMatching(generic("Tamberlyn/reachable", "probe"), nullptr) != platform::errSecNotAvailable;
    });
}

bool Keychain::itemExists(const std::string& service, const std::string& account)
{
    return SecItem::copyMatching(generic(service, account), nullptr) == platform::errSecSuccess;
}

bool Keychain::addItem(const std::string& value, const std::string& service, const std::string& account)
{
    auto data = encoded(value);
    if (!data)
        return false;
    auto query = generic(service, account);
    query.valueData = std::move(data);
    return SecItem::add(query) == platform::errSecSuccess;
}

bool Keychain::updateItem(const std::string& value, const std::string& service, const std::string& account)
{
    auto data = encoded(value);
    if (!data)
        return false;
    return SecItem::update(generic(service, account), {.account = std::nullopt, .valueData = std::move(data)}) ==
           platform::errSecSuccess;
}

bool Keychain::deleteItem(const std::string& service, const std::string& account)
{
    return SecItem::remove(generic(service, account)) == platform::errSecSuccess;
}

Keychain::Login Keychain::readInternetPassword(const std::string& server, InternetProtocol protocol, std::int64_t port)
{
    auto query = internet(server, protocol, port);
    query.returnAttributes = true;
    query.returnData = true;
    SecItem::Result result;
    if (SecItem::copyMatching(query, &result) != platform::errSecSuccess || !result.attributes ||
        !result.attributes->account)
        return {};
    auto password = decoded(result.data);
    if (!password)
        return {};
    return {result.attributes->account, std::move(password)};
}

bool Keychain::internetPasswordExists(const std::string& server, InternetProtocol protocol, std::int64_t port)
{
    return SecItem::copyMatching(internet(server, protocol, port), nullptr) == platform::errSecSuccess;
}

bool Keychain::saveInternetPassword(const std::string& password, const std::string& account, const std::string& server,
                                    InternetProtocol protocol, std::int64_t port)
{
    auto data = encoded(password);
    if (!data)
        return false;
    auto query = internet(server, protocol, port);
    if (SecItem::copyMatching(query, nullptr) == platform::errSecSuccess)
        return SecItem::update(query, {.account = account, .valueData = std::move(data)}) == platform::errSecSuccess;
    query.account = account;
    query.valueData = std::move(data);
    return SecItem::add(query) == platform::errSecSuccess;
}

// --- identities ------------------------------------------------------------------------------------

namespace {

// The user's identities in the Secret Service; an entry whose halves do not make an identity is
// skipped.
void appendUserIdentities(corvantis::crypto::IdentityList& list)
{
    SecItem::Query query;
    query.itemClass = SecItem::Class::identity;
    query.returnAttributes = true;
    query.returnRef = true;
    SecItem::Result found;
    if (SecItem::copyMatching(query, &found) != platform::errSecSuccess)
        return;
    for (auto& item : found.identities) {
        auto certificate = corvantis::crypto::Certificate::fromDerData(item.certificateChain.front());
        auto key = corvantis::crypto::Key::fromDerData(item.privateKey, std::nullopt,
                                                       corvantis::crypto::Key::KeyClass::privateKey);
        std::fill(item.privateKey.begin(), item.privateKey.end(), 0);
        if (!certificate || !key)
            continue;
        if (auto identity = corvantis::crypto::Identity::create(certificate, key, item.onToken))
            list.push_back(std::move(identity));
    }
}

// The identities on the tokens of the registered PKCS#11 modules; their keys sign on the token.
void appendTokenIdentities(corvantis::crypto::IdentityList& list)
{
    for (auto& found : platform::tokenIdentities()) {
        auto certificate = corvantis::crypto::Certificate::fromDerData(found.certificateChain.front());
        if (!certificate)
            continue;
        auto backing = std::make_shared<corvantis::crypto::TokenKeyBacking>(found.key, certificate->publicKey());
        auto key = corvantis::crypto::Key::fromKeyBacking(std::move(backing));
        if (auto identity = corvantis::crypto::Identity::create(certificate, key, true))
            list.push_back(std::move(identity));
    }
}

} // namespace

corvantis::crypto::IdentityList Keychain::identities(KeychainDomain domain)
{
    corvantis::crypto::IdentityList list;
    // "user" is the Secret Service, "dynamic" the tokens. No system-wide keychain can be read,
    // so "system" searches without a search list, as "all" and "none" do: everything.
    if (domain != KeychainDomain::dynamic)
        appendUserIdentities(list);
    if (domain != KeychainDomain::user)
        appendTokenIdentities(list);
    return list;
}

} // namespace tamberlyn
