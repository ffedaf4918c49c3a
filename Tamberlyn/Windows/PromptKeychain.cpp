#include "Tamberlyn/Windows/PromptKeychain.hpp"

#include <mutex>

#include "Tamberlyn/Connections/Keychain.hpp"
#include "Tamberlyn/Connections/VPNConnectionManager.hpp"
#include "Tamberlyn/Connections/VPNGUIConnection.hpp"

namespace tamberlyn {

namespace {

std::mutex sharedMutex;
std::shared_ptr<PromptKeychain> sharedKeychain;

}  // namespace

std::string PromptKeychain::protocolCode(const std::string& protocolName) {
  return Keychain::protocolCode(protocolName);
}

std::string PromptKeychain::service(const std::string& uid, const std::string& protocolName) {
  return Keychain::service(protocolName, uid);
}

std::shared_ptr<PromptKeychain> PromptKeychain::shared() {
  std::lock_guard lock(sharedMutex);
  if (!sharedKeychain) sharedKeychain = std::make_shared<SecItemPromptKeychain>();
  return sharedKeychain;
}

void PromptKeychain::setShared(std::shared_ptr<PromptKeychain> keychain) {
  std::lock_guard lock(sharedMutex);
  sharedKeychain = std::move(keychain);
}

bool SecItemPromptKeychain::reachable() { return Keychain::reachable(); }

void SecItemPromptKeychain::saveItem(const std::string& value, const std::string& service, const std::string& account) {
  Keychain::perform([&] { Keychain::saveItem(value, service, account); });
}

void SecItemPromptKeychain::saveHTTPProxyLogin(const std::string& username, const std::string& password,
                                               const std::string& server, std::int64_t port) {
  Keychain::perform([&] { Keychain::saveHTTPProxyLogin(username, password, server, port); });
}

void SecItemPromptKeychain::saveSOCKSProxyLogin(const std::string& username, const std::string& password,
                                                const std::string& server, std::int64_t port) {
  Keychain::perform([&] { Keychain::saveSOCKSProxyLogin(username, password, server, port); });
}

void SecItemPromptKeychain::saveKeychainLogin(const std::optional<std::string>& username,
                                              const std::optional<std::string>& password,
                                              const VPNGUIConnection& connection) {
  if (!username || !password) {
    Keychain::deleteLogin(connection.vpnProtocol, connection.uid);
    return;
  }
  // The manager knows the folders that share one login.
  if (auto manager = std::dynamic_pointer_cast<VPNConnectionManager>(connection.delegate.lock())) {
    manager->saveKeychainLogin(*username, *password,
                               std::const_pointer_cast<VPNGUIConnection>(connection.shared_from_this()));
    return;
  }
  const std::string target = Keychain::service(connection.vpnProtocol, connection.uid);
  Keychain::perform([&] { Keychain::saveLogin(*username, *password, target); });
}

}  // namespace tamberlyn
