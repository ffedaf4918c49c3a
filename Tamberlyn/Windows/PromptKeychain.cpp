#include "Tamberlyn/Windows/PromptKeychain.hpp"

#include <mutex>

#include "Tamberlyn/Connections/VPNGUIConnection.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/security/SecItem.hpp"

namespace tamberlyn {

namespace {

std::mutex sharedMutex;
std::shared_ptr<PromptKeychain> sharedKeychain;

platform::Data bytes(const std::string& text) { return platform::Data(text.begin(), text.end()); }

// Characters, not bytes, of UTF-8 text.
std::size_t characterCount(const std::string& text) {
  std::size_t count = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++count;
  return count;
}

std::string firstCharacters(const std::string& text, std::size_t n) {
  std::size_t seen = 0, i = 0;
  for (; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && seen++ == n) break;
  }
  return text.substr(0, i);
}

platform::SecItem::Query genericPassword(const std::string& service, const std::string& account) {
  platform::SecItem::Query query;
  query.itemClass = platform::SecItem::Class::genericPassword;
  query.service = service;
  query.account = account;
  return query;
}

void saveGenericPassword(const std::string& value, const std::string& service, const std::string& account) {
  auto query = genericPassword(service, account);
  if (platform::SecItem::copyMatching(query, nullptr) == platform::errSecSuccess) {
    platform::SecItem::update(query, {.account = std::nullopt, .valueData = bytes(value)});
    return;
  }
  query.valueData = bytes(value);
  platform::SecItem::add(query);
}

void saveInternetPassword(const std::string& password, const std::string& account, const std::string& server,
                          platform::SecItem::Protocol protocol, std::int64_t port) {
  platform::SecItem::Query query;
  query.itemClass = platform::SecItem::Class::internetPassword;
  query.server = server;
  query.protocol = protocol;
  query.port = port;
  if (platform::SecItem::copyMatching(query, nullptr) == platform::errSecSuccess) {
    platform::SecItem::update(query, {.account = account, .valueData = bytes(password)});
    return;
  }
  query.account = account;
  query.valueData = bytes(password);
  platform::SecItem::add(query);
}

}  // namespace

std::string PromptKeychain::protocolCode(const std::string& protocolName) {
  if (protocolName == "openvpn" || protocolName == "open") return "ovpn";
  if (characterCount(protocolName) < 4) return "tmbc";
  return firstCharacters(protocolName, 4);
}

std::string PromptKeychain::service(const std::string& uid, const std::string& protocolName) {
  return "Tamberlyn/" + uid + "/" + protocolCode(protocolName);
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

SecItemPromptKeychain::SecItemPromptKeychain()
    : queue_(platform::DispatchQueue::create("com.corvantis.Tamberlyn.Keychain.queue")) {}

void SecItemPromptKeychain::saveItem(const std::string& value, const std::string& service, const std::string& account) {
  queue_->sync([&] { saveGenericPassword(value, service, account); });
}

void SecItemPromptKeychain::saveHTTPProxyLogin(const std::string& username, const std::string& password,
                                               const std::string& server, std::int64_t port) {
  queue_->sync([&] { saveInternetPassword(password, username, server, platform::SecItem::Protocol::httpProxy, port); });
}

void SecItemPromptKeychain::saveSOCKSProxyLogin(const std::string& username, const std::string& password,
                                                const std::string& server, std::int64_t port) {
  queue_->sync([&] { saveInternetPassword(password, username, server, platform::SecItem::Protocol::socks, port); });
}

void SecItemPromptKeychain::saveKeychainLogin(const std::optional<std::string>& username,
                                              const std::optional<std::string>& password,
                                              const VPNGUIConnection& connection) {
  const std::string target = service(connection.uid, connection.vpnProtocol);
  queue_->sync([&] {
    if (!username || !password) {
      platform::SecItem::remove(genericPassword(target, "username"));
      platform::SecItem::remove(genericPassword(target, "password"));
      return;
    }
    saveGenericPassword(*username, target, "username");
    saveGenericPassword(*password, target, "password");
  });
}

}  // namespace tamberlyn
