// The credentials the user lets the application remember, in the user's keychain: each
// connection's (or sharing folder's) login, a connection's named secrets, and proxy logins.
//
//   service   "Tamberlyn/" + uid + "/" + protocolCode(protocolName)    e.g. Tamberlyn/3/ovpn
//   accounts  "username", "password", "password:" + reference           (generic passwords)
//   proxies   internet passwords: server = host, protocol, port; account = the username
//
// These names are the stored format: items written by one version are found by the next.
//
// Every keychain access goes through the one serial queue(). The readers and deleters dispatch
// onto it themselves; the writers do not, so that a caller can store a whole login in one block:
//
//   Keychain::perform([&] { Keychain::saveLogin(user, password, Keychain::service("ovpn", uid)); });
//
// perform() (and so every reader and deleter) runs the work directly when the caller already
// runs on the queue, so one operation may use another. Texts are UTF-8; stored data that is not
// reads as absent. Nothing here throws, shows anything or logs a secret.
#pragma once

#include "CorvantisCrypto/Certificates/Identity.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform {
class DispatchQueue;
}

namespace tamberlyn {

enum class KeychainDomain { system, user, dynamic, all, none };
// "system", "user", "dynamic" and "all" exactly; any other text is `none`.
KeychainDomain keychainDomainIndex(const std::string& text);

class Keychain {
public:
    Keychain() = delete;

    enum class InternetProtocol { httpProxy, httpsProxy, socks, http, https };

    // Both present or both absent for a connection login; a proxy login has its account and
    // password together, too.
    struct Login {
        std::optional<std::string> username;
        std::optional<std::string> password;
        bool operator==(const Login&) const = default;
    };

    // "com.corvantis.Tamberlyn.Keychain.queue", made on first use.
    static std::shared_ptr<platform::DispatchQueue> queue();
    // Runs the work synchronously on queue(), directly when already there.
    static void perform(const std::function<void()>& work);

    // "ovpn" for "openvpn" and "open", "tmbc" for names of fewer than 4 characters, else the
    // first 4 characters.
    static std::string protocolCode(const std::string& protocolName);
    static std::string service(const std::string& protocolName, const std::string& uid);

    // --- per-connection logins and secrets (on the queue) -------------------------------------
    // Absent unless both the "username" and the "password" item read as text.
    static Login login(const std::string& protocolName, const std::string& uid);
    static void deleteLogin(const std::string& protocolName, const std::string& uid);
    static std::optional<std::string> password(const std::string& protocolName, const std::string& reference,
                                               const std::string& uid);
    static void deletePassword(const std::string& protocolName, const std::string& reference, const std::string& uid);

    // --- proxy logins (on the queue) -----------------------------------------------------------
    static Login httpProxyLogin(const std::string& server, std::int64_t port);
    static Login socksProxyLogin(const std::string& server, std::int64_t port);
    static void deleteHTTPProxyLogin(const std::string& server, std::int64_t port);
    static void deleteSOCKSProxyLogin(const std::string& server, std::int64_t port);

    // --- writers: the caller runs them inside perform() ----------------------------------------
    // Both items; the answer is the password item's.
    static bool saveLogin(const std::string& username, const std::string& password, const std::string& service);
    static bool saveItem(const std::string& value, const std::string& service, const std::string& account);
    static bool saveHTTPProxyLogin(const std::string& username, const std::string& password, const std::string& server,
                                   std::int64_t port);
    static bool saveSOCKSProxyLogin(const std::string& username, const std::string& password, const std::string& server,
                                    std::int64_t port);

    // Whether a keyring answers on the session bus (on the queue): without one nothing can be
    // remembered.
    static bool reachable();

    // --- item primitives, on the caller's thread -----------------------------------------------
    static std::optional<std::string> readItem(const std::string& service, const std::string& account);
    static bool itemExists(const std::string& service, const std::string& account);
    static bool addItem(const std::string& value, const std::string& service, const std::string& account);
    static bool updateItem(const std::string& value, const std::string& service, const std::string& account);
    static bool deleteItem(const std::string& service, const std::string& account);
    static Login readInternetPassword(const std::string& server, InternetProtocol protocol, std::int64_t port);
    static bool internetPasswordExists(const std::string& server, InternetProtocol protocol, std::int64_t port);
    static bool saveInternetPassword(const std::string& password, const std::string& account, const std::string& server,
                                     InternetProtocol protocol, std::int64_t port);

    // --- identities, on the caller's thread ----------------------------------------------------
    // The certificate identities the keychain holds: for `user` the user's (in the Secret
    // Service, imported with tamberlyn-keychain) in the order they were stored; for `dynamic`
    // those on tokens (`onToken`); every other domain lists the user's, then the tokens'.
    // Empty when the search fails.
    static corvantis::crypto::IdentityList identities(KeychainDomain domain);
};

} // namespace tamberlyn
