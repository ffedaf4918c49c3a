/*
 * Checks the TLS client connection against a real OpenSSL server process on the loopback address.
 * The suite builds its certificates once with the openssl command and points the trust store at
 * the test CA through environment variables, so this has to happen before the first connect. One
 * test follows a connection from echo to end of stream, the other collects the error text of
 * handshakes that must be refused.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "tests/support/OpenSSLServer.hpp"
#include "tests/support/CertificateTestSupport.hpp"
#include "obfuscation/io/Connections.hpp"

namespace obfuscation {
namespace {

using corvantis::crypto::test::OpenSSLServer;
using corvantis::crypto::test::runCommand;
using corvantis::crypto::test::ScratchFolder;

// A test CA made the system's only trust anchor, a leaf it signed for "obfs.test", and a
// self-signed leaf for the same name that nothing trusts.
class TLSClientConnectionTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new ScratchFolder();
    const std::string dir = folder_->path().string();
    // The signing step takes the alternative name from this file, because openssl x509 -req does
    // not copy extensions from the request by default.
    folder_->write("leaf.ext", std::string("subjectAltName=DNS:obfs.test\n"));
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    const std::string script = "cd '" + dir + "' && " +
        "openssl req -x509" + ec + "-keyout ca.key -out ca.pem -subj /CN=TestCA -days 2 && " +
        "openssl req" + ec + "-keyout leaf.key -out leaf.csr -subj /CN=obfs.test && " +
        "openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem -days 2 "
        "-extfile leaf.ext && "
        "openssl req -x509" + ec + "-keyout self.key -out self.pem -subj /CN=obfs.test -days 2 "
        "-addext subjectAltName=DNS:obfs.test";
    // The parentheses make the redirection cover the whole chain, and the && links make the exit
    // code zero only when every step worked.
    made_ = runCommand("(" + script + ") >/dev/null 2>&1").exitCode == 0;
    setenv("SSL_CERT_FILE", (folder_->path() / "ca.pem").c_str(), 1);
    // The folder is never created, so no certificate directory of the machine can add further
    // anchors.
    setenv("SSL_CERT_DIR", (folder_->path() / "no-such-dir").c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }
  // A fatal failure here makes gtest skip the test body, so no test runs without certificates.
  void SetUp() override { ASSERT_TRUE(made_) << "openssl could not make the test certificates"; }

  static std::unique_ptr<OpenSSLServer> server(const std::string& leaf) {
    const std::string dir = folder_->path().string();
    // With -rev the server sends each line back reversed, which is why the test sends a newline
    // and looks for "olleh".
    auto started = std::make_unique<OpenSSLServer>(
        std::vector<std::string>{"-cert", dir + "/" + leaf + ".pem", "-key", dir + "/" + leaf + ".key", "-rev"},
        false);
    EXPECT_TRUE(started->started());
    return started;
  }

  // Returns text instead of throwing, so a connect that wrongly succeeds shows up as "no failure"
  // in the comparison. Other exception types pass through and fail the test.
  static std::string failureOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const VpnObfsError& error) {
      EXPECT_EQ(error.kind(), VpnObfsError::Kind::protocolViolation) << error.description();
      return error.description();
    }
    return "no failure";
  }

  static inline ScratchFolder* folder_ = nullptr;
  static inline bool made_ = false;
};

TEST_F(TLSClientConnectionTest, EchoesThenSeesAnUncleanCloseAsEndOfStream) {
  auto peer = server("leaf");
  auto connection = TLSClientConnection::connect({"127.0.0.1", peer->port()}, "obfs.test");
  EXPECT_EQ(connection->remoteDescription(), "127.0.0.1:" + std::to_string(peer->port()));
  EXPECT_EQ(connection->read(0), Data{});
  connection->write(Data{});
  const std::string text = "hello\n";
  connection->write(Data(text.begin(), text.end()));
  std::string answer;
  // A read may return only part of the line, so pieces are joined until the word is complete. An
  // empty chunk would mean end of stream and must not come yet.
  while (answer.find("olleh") == std::string::npos) {
    const Data chunk = connection->read(100, 5.0);
    ASSERT_FALSE(chunk.empty());
    answer.append(chunk.begin(), chunk.end());
  }
  // The server dies without close_notify; meek_lite relies on this ending reads quietly.
  peer.reset();
  EXPECT_EQ(connection->read(100, 5.0), Data{});
  connection->close();
  connection->close();
}

TEST_F(TLSClientConnectionTest, UntrustedChainWrongNameAndEmptyNameFailValidation) {
  auto trusted = server("leaf");
  auto untrusted = server("self");
  struct Row { int port; std::string name; };
  // The first row has the right name but an unknown issuer; the other two have a good chain and a
  // bad name. Each row therefore breaks one condition only.
  for (const Row& row : std::vector<Row>{{untrusted->port(), "obfs.test"}, {trusted->port(), "other.test"},
                                         {trusted->port(), ""}}) {
    SCOPED_TRACE(row.name + " at " + std::to_string(row.port));
    EXPECT_EQ(failureOf([&] { TLSClientConnection::connect({"127.0.0.1", row.port}, row.name); }),
              "System trust validation failed for host " + row.name);
  }
}

}  // namespace
}  // namespace obfuscation
