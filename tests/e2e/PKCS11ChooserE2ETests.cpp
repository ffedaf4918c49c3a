// The PKCS#11 chooser against Debian's openvpn with the lab client's key and certificate on a
// SoftHSM token: the certificate OpenVPN lists is the chooser's entry, and the identifier that
// OK answers (backslashes and all) selects the token's key, so the tunnel comes up. The
// management conversation around the chooser is played here the way the connection plays it.

#include "Tamberlyn/OpenVPN/PKCS11ID.hpp"
#include "Tamberlyn/Windows/PKCS11WindowController.hpp"
#include "tests/support/app/windows/PromptTestSupport.hpp"
#include "tests/support/SoftHSMTokens.hpp"
#include "platform/ui/Button.hpp"
#include "platform/ui/Menu.hpp"
#include "platform/ui/PopUpButton.hpp"
#include "tests/e2e/E2ELab.hpp"
#include "tests/e2e/ManagementClient.hpp"

#include <gtest/gtest.h>


#include <regex>

using namespace std::chrono_literals;
using namespace tamberlyn;
using e2e::ManagementClient;
using e2e::quotedArgument;

namespace {

class PKCS11ChooserE2ETest : public tamberlyn::testing::PromptTest {};

TEST_F(PKCS11ChooserE2ETest, TheChosenTokenCertificateBringsTheTunnelUp) {
  if (!netns::isRoot()) GTEST_SKIP() << "needs root";
  if (auto why = platform::test::SoftHSMTokens::missing()) GTEST_SKIP() << *why;
  e2e::Lab lab("udp", "p11");
  ASSERT_TRUE(lab.ready()) << lab.log();
  platform::test::SoftHSMTokens tokens;
  ASSERT_TRUE(tokens.initToken("Lab Card"));

  // The lab client's key and certificate go onto the token, and leave the client's folder.
  const auto folder = lab.folder();
  ASSERT_TRUE(tokens.writeIdentity("Lab Card", folder / "client.key", folder / "client.crt"));
  std::filesystem::remove(folder / "client.key");

  std::ifstream original(folder / "client.conf");
  std::ofstream conf(folder / "p11.conf");
  for (std::string line; std::getline(original, line);)
    if (line.rfind("cert ", 0) != 0 && line.rfind("key ", 0) != 0) conf << line << "\n";
  const auto socket = folder / "management.sock";
  conf << "pkcs11-providers " << platform::test::SoftHSMTokens::module << "\npkcs11-id-management\n"
       << "management " << socket.string() << " unix\nmanagement-query-passwords\n";
  conf.close();

  const std::string clientLog = (folder / "client.log").string();
  netns::Process client({"ip", "netns", "exec", lab.clientNetns(), "openvpn", "--cd", folder.string(), "--config",
                         "p11.conf", "--dev", "tun-p11"},
                        clientLog);
  ASSERT_TRUE(netns::waitFor([&] { return std::filesystem::exists(socket); }, 10s)) << netns::readFile(clientLog);
  ManagementClient management(socket);
  ASSERT_TRUE(management.connected());

  auto conn = connection();
  auto chooser = std::make_shared<PKCS11WindowController>();
  std::vector<std::shared_ptr<PKCS11ID>> identities;
  std::optional<int> expected;
  const std::regex entryLine(R"(>PKCS11ID-ENTRY:'(\d+)', ID:'(.*)', BLOB:'(.*)')");
  const std::regex passwordLine(R"(>PASSWORD:Need '(.*)' password)");
  bool answered = false, pinGiven = false;
  while (!(answered && pinGiven)) {
    auto line = management.nextLine(20s);
    ASSERT_TRUE(line) << netns::readFile(clientLog);
    std::smatch m;
    if (line->find("Need 'pkcs11-id-request' string") != std::string::npos) {
      management.send("pkcs11-id-count\n");
    } else if (line->rfind(">PKCS11ID-COUNT:", 0) == 0) {
      expected = std::stoi(line->substr(16));
      for (int i = 0; i < *expected; ++i) management.send("pkcs11-id-get " + std::to_string(i) + "\n");
    } else if (std::regex_match(*line, m, entryLine)) {
      if (auto entry = PKCS11ID::create(m[3], m[2])) identities.push_back(entry);
      if (expected && static_cast<int>(identities.size()) == *expected) {
        chooser->setUp(conn, identities);
        chooser->showWindow();
        ASSERT_EQ(chooser->detectedNamesMenu->menu()->numberOfItems(), 1);
        EXPECT_EQ(chooser->detectedNamesMenu->titleOfSelectedItem(), "lab-client");
        // OpenVPN's identifiers are not URIs: the row names no token.
        EXPECT_EQ(PKCS11WindowController::subtitle(*identities.front()), "Token");
        chooser->buttonOK->performClick();
        ASSERT_EQ(conn->calls.size(), 1u);
        const std::string prefix = "sendNeedString(\"";
        const std::string call = conn->calls.front();
        const std::string answer = call.substr(prefix.size(), call.find("\", \"pkcs11-id-request\")") - prefix.size());
        EXPECT_EQ(answer, identities.front()->originalURIString);
        management.send("needstr \"pkcs11-id-request\" " + quotedArgument(answer) + "\n");
        answered = true;
      }
    } else if (std::regex_match(*line, m, passwordLine)) {
      management.send("password " + quotedArgument(m[1]) + " 4711\n");
      pinGiven = true;
    }
  }
  EXPECT_TRUE(netns::waitFor(
      [&] { return netns::readFile(clientLog).find("Initialization Sequence Completed") != std::string::npos; }, 20s))
      << netns::readFile(clientLog) << lab.log();
  EXPECT_EQ(lab.runInClient({"ping", "-c", "1", "-W", "2", lab.value("SERVER_TUNNEL_ADDRESS")}), 0);
}

}  // namespace
