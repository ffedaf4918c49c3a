// The editor's PKCS#11 listing through the real OpenVPN stand-in, with the lab client's key and
// certificate on a SoftHSM token: the id and certificate it lists are those Debian's openvpn
// gives through its management interface, and a configuration naming that id with "pkcs11-id"
// brings the lab's tunnel up.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include "CorvantisCrypto/Certificates/Certificate.hpp"
#include "Tamberlyn/Editor/OpenVPNEditor.hpp"
#include "Tamberlyn/OpenVPN/PKCS11ID.hpp"
#include "tests/e2e/E2ELab.hpp"
#include "tests/e2e/ManagementClient.hpp"
#include "tests/support/SoftHSMTokens.hpp"

using namespace std::chrono_literals;
using e2e::ManagementClient;
using e2e::quotedArgument;

namespace {

// The stand-in as the application's system folder holds it, for the test's lifetime.
class SystemFolder {
 public:
  SystemFolder() {
    char pattern[] = "/tmp/tamberlyn-system.XXXXXX";
    if (::mkdtemp(pattern)) folder_ = pattern;
    std::filesystem::create_symlink(TAMBERLYN_OPENVPN_PROGRAM, folder_ / "tamberlyn_openvpn");
    if (const char* old = std::getenv("TAMBERLYN_SYSTEM_DIR")) saved_ = old;
    ::setenv("TAMBERLYN_SYSTEM_DIR", folder_.c_str(), 1);
  }
  ~SystemFolder() {
    if (saved_) ::setenv("TAMBERLYN_SYSTEM_DIR", saved_->c_str(), 1);
    else ::unsetenv("TAMBERLYN_SYSTEM_DIR");
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

 private:
  std::filesystem::path folder_;
  std::optional<std::string> saved_;
};

TEST(PKCS11DetectionE2ETest, TheListedIdIsOpenVPNsAndBringsTheTunnelUp) {
  if (!netns::isRoot()) GTEST_SKIP() << "needs root";
  if (auto why = platform::test::SoftHSMTokens::missing()) GTEST_SKIP() << *why;
  e2e::Lab lab("udp", "p11ed");
  ASSERT_TRUE(lab.ready()) << lab.log();
  platform::test::SoftHSMTokens tokens;
  ASSERT_TRUE(tokens.initToken("Lab Card"));
  const auto folder = lab.folder();
  ASSERT_TRUE(tokens.writeIdentity("Lab Card", folder / "client.key", folder / "client.crt"));
  std::filesystem::remove(folder / "client.key");

  SystemFolder system;
  const auto listed = tamberlyn::OpenVPNEditor::listPKCS11IDs(platform::test::SoftHSMTokens::module);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]->displayName(), "lab-client");

  std::vector<std::string> clientLines;
  {
    std::ifstream original(folder / "client.conf");
    for (std::string line; std::getline(original, line);)
      if (line.rfind("cert ", 0) != 0 && line.rfind("key ", 0) != 0) clientLines.push_back(line);
  }
  auto writeConfig = [&](const std::string& name, const std::string& extra) {
    std::ofstream conf(folder / name);
    for (const auto& line : clientLines) conf << line << "\n";
    conf << "pkcs11-providers " << platform::test::SoftHSMTokens::module << "\n" << extra;
  };

  // What Debian's openvpn lists through its management interface.
  {
    const auto socket = folder / "list.sock";
    writeConfig("list.conf", "pkcs11-id-management\nmanagement " + socket.string() + " unix\nmanagement-query-passwords\n");
    const std::string log = (folder / "list.log").string();
    netns::Process client({"ip", "netns", "exec", lab.clientNetns(), "openvpn", "--cd", folder.string(), "--config",
                           "list.conf", "--dev", "tun-p11l"},
                          log);
    ASSERT_TRUE(netns::waitFor([&] { return std::filesystem::exists(socket); }, 10s)) << netns::readFile(log);
    // The socket's file comes a moment before openvpn listens on it.
    std::unique_ptr<ManagementClient> connection;
    ASSERT_TRUE(netns::waitFor([&] {
      connection = std::make_unique<ManagementClient>(socket);
      return connection->connected();
    }, 10s)) << netns::readFile(log);
    auto& management = *connection;
    const std::regex entryLine(R"(>PKCS11ID-ENTRY:'0', ID:'(.*)', BLOB:'(.*)')");
    std::smatch m;
    for (;;) {
      auto line = management.nextLine(20s);
      ASSERT_TRUE(line) << netns::readFile(log);
      if (line->find("Need 'pkcs11-id-request' string") != std::string::npos) management.send("pkcs11-id-get 0\n");
      if (std::regex_match(*line, m, entryLine)) break;
    }
    EXPECT_EQ(listed[0]->originalURIString, m[1].str());
    auto theirs = tamberlyn::PKCS11ID::create(m[2].str(), m[1].str());
    ASSERT_TRUE(theirs);
    EXPECT_EQ(listed[0]->certificate->derData(), theirs->certificate->derData());
  }

  // The listed id, as a configuration names it, selects the token's key.
  const auto socket = folder / "up.sock";
  writeConfig("up.conf", "pkcs11-id '" + listed[0]->originalURIString + "'\nmanagement " + socket.string() +
                             " unix\nmanagement-query-passwords\n");
  const std::string log = (folder / "up.log").string();
  netns::Process client({"ip", "netns", "exec", lab.clientNetns(), "openvpn", "--cd", folder.string(), "--config",
                         "up.conf", "--dev", "tun-p11u"},
                        log);
  ASSERT_TRUE(netns::waitFor([&] { return std::filesystem::exists(socket); }, 10s)) << netns::readFile(log);
  std::unique_ptr<ManagementClient> connection;
  ASSERT_TRUE(netns::waitFor([&] {
    connection = std::make_unique<ManagementClient>(socket);
    return connection->connected();
  }, 10s)) << netns::readFile(log);
  auto& management = *connection;
  const std::regex passwordLine(R"(>PASSWORD:Need '(.*)' password)");
  for (bool pinGiven = false; !pinGiven;) {
    auto line = management.nextLine(20s);
    ASSERT_TRUE(line) << netns::readFile(log);
    std::smatch m;
    if (std::regex_match(*line, m, passwordLine)) {
      management.send("password " + quotedArgument(m[1]) + " 4711\n");
      pinGiven = true;
    }
  }
  EXPECT_TRUE(netns::waitFor(
      [&] { return netns::readFile(log).find("Initialization Sequence Completed") != std::string::npos; }, 20s))
      << netns::readFile(log) << lab.log();
  EXPECT_EQ(lab.runInClient({"ping", "-c", "1", "-W", "2", lab.value("SERVER_TUNNEL_ADDRESS")}), 0);
}

}  // namespace
