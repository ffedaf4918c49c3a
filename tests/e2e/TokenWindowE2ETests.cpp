// The token window against Debian's openvpn asking for an external certificate and key: while
// the card with the lab client's identity is absent the window waits; when a SoftHSM token
// holding it appears, the watcher's insertion has the identity found through the keychain, its
// certificate answers OpenVPN, its key signs on the token and the tunnel comes up. The
// management conversation around the window is played here the way the connection plays it.

#include "CorvantisCrypto/Certificates/Base64.hpp"
#include "CorvantisCrypto/Certificates/Certificate.hpp"
#include "CorvantisCrypto/Certificates/DistinguishedName.hpp"
#include "CorvantisCrypto/Certificates/TokenKeyBacking.hpp"
#include "Tamberlyn/Connections/Keychain.hpp"
#include "Tamberlyn/OpenVPN/SystemIdentityProvider.hpp"
#include "Tamberlyn/Windows/TokenWindowController.hpp"
#include "tests/support/app/windows/PromptTestSupport.hpp"
#include "platform/dispatch/RunLoop.hpp"
#include "platform/security/TokenWatcher.hpp"
#include "tests/support/SoftHSMTokens.hpp"
#include "tests/e2e/E2ELab.hpp"
#include "tests/e2e/ManagementClient.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

using namespace std::chrono_literals;
using namespace tamberlyn;
using e2e::ManagementClient;

namespace {

// Finds identities among the keychain's token identities by subject and answers OpenVPN's
// certificate request on the management socket.
class TokenIdentityConnection : public tamberlyn::testing::RecordingConnection, public SystemIdentityProvider {
 public:
  TokenIdentityConnection(std::shared_ptr<corvantis::VPNConfiguration> configuration, ManagementClient& management)
      : RecordingConnection("conn-1", std::move(configuration)), management_(management) {}

  // The text after the first colon is parsed as a distinguished name: for "subject:CN=lab-client"
  // the colon is at 7, so substr(8) gives "CN=lab-client". Without a colon, npos + 1 wraps to 0
  // and the whole string is parsed. Text that doesn't parse gives nullopt, while a valid name goes
  // on to the keychain lookup.
  std::optional<corvantis::crypto::IdentityList> findSystemIdentity(const std::string& requirement) override {
    // Counted before any return, so a search that finds nothing counts too. The test's loop holds
    // the card back until this reaches 1.
    ++searches;
    auto pattern = corvantis::crypto::DistinguishedName::fromString(requirement.substr(requirement.find(':') + 1));
    if (!pattern) return std::nullopt;
    return corvantis::crypto::identitiesMatchingSubject(*pattern, Keychain::identities(KeychainDomain::dynamic));
  }
  // The identity is stored before the certificate goes out, because OpenVPN's signing request
  // follows the certificate and the test then takes the key from sent(). The identity is
  // dereferenced here, so it must not be null.
  void sendCertificate(const std::shared_ptr<corvantis::crypto::Identity>& identity) override {
    {
      std::lock_guard lock(mutex_);
      sent_ = identity;
    }
    management_.send("certificate\n" + identity->certificate()->pemString() + "\nEND\n");
  }
  // Null until a certificate has been sent, which is how the test knows that the window is still
  // waiting.
  std::shared_ptr<corvantis::crypto::Identity> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }

  std::atomic<int> searches{0};

 private:
  // Held by reference, so the client must outlive this connection; the test declares it first.
  ManagementClient& management_;
  std::mutex mutex_;
  std::shared_ptr<corvantis::crypto::Identity> sent_;
};

class TokenWatchingWindow : public TokenWindowController {
 public:
  using TokenWindowController::TokenWindowController;

 protected:
  std::shared_ptr<platform::TokenWatcher> makeTokenWatcher() override {
    return std::make_shared<platform::TokenWatcher>(100ms);
  }
};

// The test has no running main loop, so work queued for it runs only when this is called.
void drainMainQueue() {
  while (platform::RunLoop::main().runOnce()) {
  }
}

class TokenWindowE2ETest : public tamberlyn::testing::PromptTest {
 protected:
  void TearDown() override {
    // The prompt is set through a free function and would otherwise outlast the test that
    // installed it.
    corvantis::crypto::setTokenPinPrompt({});
    PromptTest::TearDown();
  }
};

TEST_F(TokenWindowE2ETest, TheWindowWaitsForTheCardAndItsIdentityBringsTheTunnelUp) {
  if (!netns::isRoot()) GTEST_SKIP() << "needs root";
  if (auto why = platform::test::SoftHSMTokens::missing()) GTEST_SKIP() << *why;
  e2e::Lab lab("udp", "tok");
  ASSERT_TRUE(lab.ready()) << lab.log();
  platform::test::SoftHSMTokens tokens;  // what the application sees
  platform::test::SoftHSMTokens card(false);  // the card, made on the side
  const auto folder = lab.folder();
  ASSERT_TRUE(card.initToken("Lab Card"));
  ASSERT_TRUE(card.writeIdentity("Lab Card", folder / "client.key", folder / "client.crt"));
  // Once the key is on the card its file goes, so a signature can't come from the folder.
  std::filesystem::remove(folder / "client.key");
  corvantis::crypto::setTokenPinPrompt([](const auto&) { return std::optional<std::string>("4711"); });

  std::ifstream original(folder / "client.conf");
  std::ofstream conf(folder / "token.conf");
  // The trailing space in each prefix matters: "key client.key" is dropped, but an option such as
  // "key-direction 1" would be kept.
  for (std::string line; std::getline(original, line);)
    if (line.rfind("cert ", 0) != 0 && line.rfind("key ", 0) != 0) conf << line << "\n";
  const auto socket = folder / "management.sock";
  conf << "management-external-cert lab\nmanagement-external-key\nmanagement " << socket.string() << " unix\n";
  // Closing flushes the buffered lines before OpenVPN reads the file.
  conf.close();
  const std::string clientLog = (folder / "client.log").string();
  netns::Process client({"ip", "netns", "exec", lab.clientNetns(), "openvpn", "--cd", folder.string(), "--config",
                         "token.conf", "--dev", "tun-tok"},
                        clientLog);
  ASSERT_TRUE(netns::waitFor([&] { return std::filesystem::exists(socket); }, 10s)) << netns::readFile(clientLog);
  ManagementClient management(socket);
  ASSERT_TRUE(management.connected());
  // From version 3 on, OpenVPN adds the algorithm after a comma in its signing requests, which is
  // why the request is cut at the comma below.
  management.send("version 3\n");

  auto configuration = std::make_shared<corvantis::OpenVPNConfiguration>();
  configuration->setMetaCommand("name", {"Lab"});
  auto conn = std::make_shared<TokenIdentityConnection>(configuration, management);
  std::shared_ptr<TokenWindowController> window;
  bool inserted = false, connected = false;
  int signatures = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    drainMainQueue();
    connected = netns::readFile(clientLog).find("Initialization Sequence Completed") != std::string::npos;
    if (connected) break;
    // The short timeout brings the loop back to the main queue and the client log even when
    // OpenVPN says nothing.
    auto line = management.nextLine(100ms);
    if (!line) {
      // The window has waited through a few polls without the card: now it comes.
      if (window && !inserted && conn->searches >= 1) {
        // At one poll per 100 ms, this spans about three polls with no card present.
        std::this_thread::sleep_for(300ms);
        EXPECT_FALSE(conn->sent());
        EXPECT_TRUE(window->window()->isVisible());
        ASSERT_TRUE(card.moveTokensTo(tokens));
        inserted = true;
      }
      continue;
    }
    if (line->rfind(">NEED-CERTIFICATE:", 0) == 0) {
      window = std::make_shared<TokenWatchingWindow>(conn, "subject:CN=lab-client");
      window->startWatching();
    } else if (line->rfind(">PK_SIGN:", 0) == 0) {
      // ">PK_SIGN:" is 9 characters long, so ">PK_SIGN:QUJD,ECDSA" leaves "QUJD,ECDSA", and the
      // part before the comma is decoded.
      const std::string request = line->substr(9);
      const auto data = corvantis::crypto::base64Decoded(request.substr(0, request.find(',')));
      auto identity = conn->sent();
      ASSERT_TRUE(data && identity);
      // The algorithm is fixed here whatever the request names, so the lab client's key must be an
      // elliptic curve one.
      auto result = identity->key()->sign(*data, corvantis::crypto::Key::SignatureAlgorithm::ecdsa);
      ASSERT_TRUE(result.signature) << result.error.value_or("");
      management.send("pk-sig\n" + corvantis::crypto::base64Encoded(*result.signature) + "\nEND\n");
      ++signatures;
    }
  }
  // Runs what was queued since the loop's last drain, before the window's final state is checked.
  drainMainQueue();
  ASSERT_TRUE(connected) << netns::readFile(clientLog) << lab.log();
  EXPECT_TRUE(inserted);
  // A lower bound, since OpenVPN may ask again if a handshake is repeated.
  EXPECT_GE(signatures, 1);
  ASSERT_TRUE(window);
  EXPECT_TRUE(window->isFinished());
  EXPECT_FALSE(window->window()->isVisible());
  EXPECT_EQ(lab.runInClient({"ping", "-c", "1", "-W", "2", lab.value("SERVER_TUNNEL_ADDRESS")}), 0);
}

}  // namespace
