// What the credential prompts store in the user's keychain: a connection's named secrets and
// login, and proxy logins. Every operation returns once the item is written (or refused).
//
//   service  "Tamberlyn/" + uid + "/" + protocolCode(vpnProtocol)
//   accounts "username", "password", "password:" + reference
//   proxies  internet passwords of the HTTP-proxy or SOCKS protocol for the proxy's host and port
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tamberlyn {

class VPNGUIConnection;

class PromptKeychain {
 public:
  virtual ~PromptKeychain() = default;

  // One generic password, updated when it exists, added otherwise.
  virtual void saveItem(const std::string& value, const std::string& service, const std::string& account) = 0;
  virtual void saveHTTPProxyLogin(const std::string& username, const std::string& password, const std::string& server,
                                  std::int64_t port) = 0;
  virtual void saveSOCKSProxyLogin(const std::string& username, const std::string& password, const std::string& server,
                                   std::int64_t port) = 0;
  // The connection's login as its "username" and "password" items; both are deleted instead
  // when either is absent.
  virtual void saveKeychainLogin(const std::optional<std::string>& username, const std::optional<std::string>& password,
                                 const VPNGUIConnection& connection) = 0;
  // Whether anything can be stored: a keyring answers.
  virtual bool reachable() = 0;

  // "ovpn" for "openvpn" and "open", "tmbc" for names shorter than 4 characters, else the
  // name's first 4 characters.
  static std::string protocolCode(const std::string& protocolName);
  static std::string service(const std::string& uid, const std::string& protocolName);

  // The keychain in use: the Secret Service one unless replaced (nullptr goes back to it).
  static std::shared_ptr<PromptKeychain> shared();
  static void setShared(std::shared_ptr<PromptKeychain> keychain);
};

// The application's keychain store (Keychain), each write made in one block on its queue.
// Refusals are not reported.
class SecItemPromptKeychain final : public PromptKeychain {
 public:
  void saveItem(const std::string& value, const std::string& service, const std::string& account) override;
  void saveHTTPProxyLogin(const std::string& username, const std::string& password, const std::string& server,
                          std::int64_t port) override;
  void saveSOCKSProxyLogin(const std::string& username, const std::string& password, const std::string& server,
                           std::int64_t port) override;
  void saveKeychainLogin(const std::optional<std::string>& username, const std::optional<std::string>& password,
                         const VPNGUIConnection& connection) override;
  bool reachable() override;
};

}  // namespace tamberlyn
