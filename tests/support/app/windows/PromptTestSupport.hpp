// Doubles for the prompts' surroundings: a connection that records every answer as one line of
// text, a keychain that records what would be stored, and a fixture with a headless host and
// user defaults of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CorvantisCore/Configuration/OpenVPNConfiguration.hpp"
#include "Tamberlyn/Connections/VPNGUIConnection.hpp"
#include "Tamberlyn/OpenVPN/ConnectionProxies.hpp"
#include "Tamberlyn/Windows/PromptKeychain.hpp"
#include "Tamberlyn/Windows/PromptSettings.hpp"
#include "platform/foundation/UserDefaults.hpp"
#include "tests/support/WindowHostFixture.hpp"

namespace tamberlyn::testing {

// Turns calls on a connection and a keychain into lines of text that a test can compare in order.
// Each double appends to its own list, and this helper puts string arguments in quotes, so an
// empty string shows as "" and stays apart from bare booleans and numbers. Quotes inside a value
// are not escaped. The fixture supplies the keychain, makes connections on request and keeps the
// settings in a folder that it deletes after the test.
inline std::string quoted(const std::string& s) { return "\"" + s + "\""; }

class RecordingConnection : public VPNGUIConnection, public ConnectionProxies {
 public:
  // The empty third argument leaves the connection without a delegate.
  RecordingConnection(std::string uid, std::shared_ptr<corvantis::VPNConfiguration> configuration)
      : VPNGUIConnection(std::move(uid), std::move(configuration), {}) {}

  std::vector<std::string> calls;
  // Both start empty, meaning no proxy, until a test fills them in.
  std::optional<ProxyServer> http, socks;

  void sendUsername(const std::string& username, const std::string& password, const std::string& reference) override {
    calls.push_back("sendUsername(" + quoted(username) + ", " + quoted(password) + ", " + quoted(reference) + ")");
  }
  void sendPassword(const std::string& password, const std::string& reference) override {
    calls.push_back("sendPassword(" + quoted(password) + ", " + quoted(reference) + ")");
  }
  void sendNeedString(const std::string& value, const std::string& reference) override {
    calls.push_back("sendNeedString(" + quoted(value) + ", " + quoted(reference) + ")");
  }
  void sendNeedOK(bool ok, const std::string& reference) override {
    // The std::string wrapper is needed because two character literals cannot be joined with +.
    calls.push_back(std::string("sendNeedOK(") + (ok ? "true" : "false") + ", " + quoted(reference) + ")");
  }
  // Does not call the base class, so the connection's state stays as it was. A missing reason and
  // an empty one read the same: disconnect(true, "").
  void disconnect(bool manual, std::optional<std::string> reason) override {
    calls.push_back(std::string("disconnect(") + (manual ? "true" : "false") + ", " + quoted(reason.value_or("")) + ")");
  }
  std::optional<ProxyServer> httpProxyServer() const override { return http; }
  std::optional<ProxyServer> socksProxyServer() const override { return socks; }
};

class RecordingKeychain : public PromptKeychain {
 public:
  std::vector<std::string> writes;
  // Changes only what reachable() answers; the save methods record their calls even when it is
  // false.
  bool keyring = true;
  bool reachable() override { return keyring; }
  void saveItem(const std::string& value, const std::string& service, const std::string& account) override {
    writes.push_back("saveItem(" + quoted(value) + ", " + quoted(service) + ", " + quoted(account) + ")");
  }
  // The port is written without quotes, for example saveHTTPProxyLogin("u", "p", "host", 8080).
  void saveHTTPProxyLogin(const std::string& username, const std::string& password, const std::string& server,
                          std::int64_t port) override {
    writes.push_back("saveHTTPProxyLogin(" + quoted(username) + ", " + quoted(password) + ", " + quoted(server) + ", " +
                     std::to_string(port) + ")");
  }
  void saveSOCKSProxyLogin(const std::string& username, const std::string& password, const std::string& server,
                           std::int64_t port) override {
    writes.push_back("saveSOCKSProxyLogin(" + quoted(username) + ", " + quoted(password) + ", " + quoted(server) + ", " +
                     std::to_string(port) + ")");
  }
  // A missing username or password is written as "-", which keeps it apart from an empty one,
  // written as "". Of the connection only the uid is recorded.
  void saveKeychainLogin(const std::optional<std::string>& username, const std::optional<std::string>& password,
                         const VPNGUIConnection& connection) override {
    writes.push_back("saveKeychainLogin(" + quoted(username.value_or("-")) + ", " + quoted(password.value_or("-")) +
                     ", " + quoted(connection.uid) + ")");
  }
};

class PromptTest : public WindowHostTest {
 protected:
  void SetUp() override {
    WindowHostTest::SetUp();
    // The process id keeps test processes that run side by side apart. Tests within one process
    // share the path, which works because TearDown removes the folder each time.
    folder = std::filesystem::temp_directory_path() / ("prompt-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    defaults = std::make_unique<platform::UserDefaults>("com.tamberlynvpn.Tamberlyn.tests", folder / "defaults.plist");
    // Receives a raw pointer, so settings must not be used once TearDown has reset defaults.
    settings = std::make_shared<PromptSettings>(defaults.get());
  }
  void TearDown() override {
    // Released while the folder with its file still exists; the folder is removed next.
    defaults.reset();
    std::filesystem::remove_all(folder);
    WindowHostTest::TearDown();
  }
  std::shared_ptr<RecordingConnection> connection(const std::optional<std::string>& name = "Office",
                                                  const std::string& uid = "conn-1") {
    auto configuration = std::make_shared<corvantis::OpenVPNConfiguration>();
    // With nullopt the configuration gets no "name" entry at all, which differs from passing an
    // empty name.
    if (name) configuration->setMetaCommand("name", {*name});
    auto c = std::make_shared<RecordingConnection>(uid, configuration);
    c->vpnProtocol = "openvpn";
    return c;
  }

  std::filesystem::path folder;
  std::unique_ptr<platform::UserDefaults> defaults;
  std::shared_ptr<PromptSettings> settings;
  // Built with the fixture, and GoogleTest makes a new fixture for each test, so writes starts
  // empty.
  std::shared_ptr<RecordingKeychain> keychain = std::make_shared<RecordingKeychain>();
};

}  // namespace tamberlyn::testing
