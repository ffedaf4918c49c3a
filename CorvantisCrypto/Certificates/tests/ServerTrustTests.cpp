/*
 * Checks how a certificate chain is judged for a host, and when the user is asked to decide. The
 * fixture issues certificates from its own test CA, fetches many of them back through a live TLS
 * server, and installs a prompt that logs into `requests_` and replies with `answer_`. Tests set
 * `answer_` before an evaluation and read `requests_` after it. Recoverable problems give
 * untrusted unless the prompt says yes, while fatal ones give denied and are not put to the user.
 * The closing tests work without the fixture, on raw values and on the system's CA bundle.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <openssl/x509.h>

#include "CorvantisCrypto/Certificates/Certificate.hpp"
#include "CorvantisCrypto/Certificates/ServerTrust.hpp"
#include "CorvantisCrypto/Certificates/ServerTrustPanel.hpp"
#include "tests/support/OpenSSLServer.hpp"
#include "tests/support/TestCertificates.hpp"
#include "tests/support/CertificateTestSupport.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/RunLoop.hpp"

namespace corvantis::crypto {
namespace {

using State = Certificate::CertificateTrustState;
using test::CertificateOptions;
using test::MadeCertificate;

std::shared_ptr<Certificate> toCertificate(const MadeCertificate& made) {
  return Certificate::fromPemString(made.certificatePEM());
}

// The chain as a server presents it, linked leaf first.
std::shared_ptr<Certificate> linked(const std::vector<Data>& ders) {
  // Walks from the last certificate to the first, so the next link already exists when a
  // certificate needs it. For {leaf, intermediate}, the intermediate gets a null link, the leaf
  // then points to it, and head ends on the leaf. An empty list gives null, and one unreadable
  // entry discards the whole chain.
  std::shared_ptr<Certificate> head;
  for (auto it = ders.rbegin(); it != ders.rend(); ++it) {
    auto certificate = Certificate::fromDerData(*it);
    if (!certificate) return nullptr;
    certificate->setChainedCertificate(head);
    head = certificate;
  }
  return head;
}

CertificateOptions leafOptions(long notBefore = -3600, long notAfter = 86400) {
  CertificateOptions options;
  options.commonName = "localhost";
  options.subjectAltNames = {"DNS:localhost", "IP:127.0.0.1"};
  options.notBeforeOffsetSeconds = notBefore;
  options.notAfterOffsetSeconds = notAfter;
  options.serial = 7;
  return options;
}

// Records every question and answers as told.
class TrustFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // `answer_` is read when the question is asked, so a test can change it between two
    // evaluations.
    setServerTrustPrompt([this](const ServerTrustPanelRequest& request) {
      requests_.push_back(request);
      return answer_;
    });
  }
  // The installed prompt holds `this` and lives outside the fixture, so it must be removed before
  // the fixture is destroyed.
  void TearDown() override { setServerTrustPrompt(nullptr); }

  // What s_server presents for this certificate (and chain file), linked as a Certificate.
  std::shared_ptr<Certificate> served(const MadeCertificate& leaf, const std::vector<const MadeCertificate*>& chain = {}) {
    scratch_.write("leaf.pem", leaf.certificatePEM());
    scratch_.write("leaf.key", leaf.keyPEM());
    std::vector<std::string> arguments = {"-cert", (scratch_.path() / "leaf.pem").string(), "-key",
                                          (scratch_.path() / "leaf.key").string()};
    // With no chain file the server is given the leaf alone, which is how a missing intermediate
    // is staged.
    if (!chain.empty()) {
      std::string pem;
      for (const auto* link : chain) pem += link->certificatePEM();
      scratch_.write("chain.pem", pem);
      arguments.insert(arguments.end(), {"-cert_chain", (scratch_.path() / "chain.pem").string()});
    }
    test::OpenSSLServer server(arguments);
    EXPECT_TRUE(server.started());
    // ASSERT macros need a function returning void, so a failed start is recorded with EXPECT and
    // returned as null, which the callers stop on.
    if (!server.started()) return nullptr;
    return linked(test::fetchPeerChain(server.port()));
  }

  // GoogleTest builds a new fixture for each test, so the question log starts empty and the answer
  // starts as a refusal.
  test::ScratchFolder scratch_;
  std::vector<ServerTrustPanelRequest> requests_;
  bool answer_ = false;
  MadeCertificate ca_ = test::makeCA("Tamberlyn Test CA");
};

TEST_F(TrustFixture, ValidLeafFromTheServerIsTrustedWithoutAsking) {
  auto leaf = served(test::makeCertificate(leafOptions(), &ca_));
  ASSERT_NE(leaf, nullptr);
  auto ca = toCertificate(ca_);
  EXPECT_EQ(leaf->evaluateServerTrust("localhost", true, "Tamberlyn", ca), State::trusted);
  // The host is trimmed before matching, and the address is then found among the leaf's IP names.
  EXPECT_EQ(leaf->evaluateServerTrust(" 127.0.0.1\n", true, "Tamberlyn", ca), State::trusted);
  EXPECT_EQ(leaf->evaluateTrust(ca, std::string("localhost"), true, "Tamberlyn"), State::trusted);
  // Without a host only the chain is judged, and no name is compared.
  EXPECT_EQ(leaf->evaluateTrust(ca, std::nullopt, true, "Tamberlyn"), State::trusted);
  EXPECT_TRUE(requests_.empty());
}

TEST_F(TrustFixture, WrongHostAsksOnlyWhenAllowed) {
  auto leaf = served(test::makeCertificate(leafOptions(), &ca_));
  ASSERT_NE(leaf, nullptr);
  auto ca = toCertificate(ca_);
  // The chain and dates are good, so the host name is the only problem here.
  EXPECT_EQ(leaf->evaluateServerTrust("vpn.example.com", false, "Tamberlyn", ca), State::untrusted);
  EXPECT_TRUE(requests_.empty());

  // The state is the same as when asking was forbidden, because the answer is no. Only the request
  // log tells the two cases apart.
  EXPECT_EQ(leaf->evaluateServerTrust("vpn.example.com", true, "Tamberlyn", ca), State::untrusted);
  ASSERT_EQ(requests_.size(), 1u);
  const auto& request = requests_.front();
  EXPECT_EQ(request.message, "Tamberlyn can't verify the identity of the server \"vpn.example.com\".");
  EXPECT_EQ(request.informativeText,
            "The certificate for this server is invalid. You might be connecting to a server that is pretending to "
            "be \"vpn.example.com\", which could put your confidential information at risk. Would you like to "
            "connect to the server anyway?");
  EXPECT_EQ(request.defaultButtonTitle, "Continue");
  EXPECT_EQ(request.alternateButtonTitle, "Cancel");
  EXPECT_TRUE(request.showsHelp);
  // The panel receives what the server sent, here the leaf alone, and not the CA handed in as
  // anchor.
  ASSERT_EQ(request.certificates.size(), 1u);
  EXPECT_EQ(*request.certificates.front(), *leaf);

  answer_ = true;
  EXPECT_EQ(leaf->evaluateServerTrust("vpn.example.com", true, "Tamberlyn", ca), State::trusted);
  // The answer holds for that one evaluation only.
  answer_ = false;
  EXPECT_EQ(leaf->evaluateServerTrust("vpn.example.com", true, "Tamberlyn", ca), State::untrusted);
  EXPECT_EQ(leaf->evaluateTrust(ca, std::string("10.0.0.1"), false, "Tamberlyn"), State::untrusted);
}

TEST_F(TrustFixture, SelfSignedIsRecoverableAndTrustedAsItsOwnAnchor) {
  CertificateOptions options = leafOptions();
  // No issuer is passed, so the leaf signs itself.
  auto made = test::makeCertificate(options);
  auto leaf = served(made);
  ASSERT_NE(leaf, nullptr);
  EXPECT_EQ(leaf->evaluateServerTrust("localhost", false, "Tamberlyn"), State::untrusted);
  answer_ = true;
  EXPECT_EQ(leaf->evaluateServerTrust("localhost", true, "Tamberlyn"), State::trusted);
  // One question, not two: the first evaluation was not allowed to ask.
  EXPECT_EQ(requests_.size(), 1u);
  answer_ = false;
  // The answer is back to no and asking is off, so trust can come only from the certificate
  // serving as its own anchor.
  EXPECT_EQ(leaf->evaluateServerTrust("localhost", false, "Tamberlyn", toCertificate(made)), State::trusted);
  EXPECT_EQ(leaf->evaluateTrust(toCertificate(made), std::string("localhost"), false, "Tamberlyn"), State::trusted);
}

TEST_F(TrustFixture, ExpiredAndNotYetValidAreRecoverable) {
  auto ca = toCertificate(ca_);
  // The first period ended a day ago, and the second starts a day from now.
  const std::vector<std::pair<long, long>> periods = {{-86400 * 10, -86400}, {86400, 86400 * 10}};
  for (auto [notBefore, notAfter] : periods) {
    auto leaf = served(test::makeCertificate(leafOptions(notBefore, notAfter), &ca_));
    ASSERT_NE(leaf, nullptr);
    // Cleared for each period, so the count of 2 below stands for the two evaluations in this pass
    // that may ask.
    requests_.clear();
    EXPECT_EQ(leaf->evaluateServerTrust("localhost", false, "Tamberlyn", ca), State::untrusted);
    EXPECT_EQ(leaf->evaluateServerTrust("localhost", true, "Tamberlyn", ca), State::untrusted);
    EXPECT_EQ(leaf->evaluateTrust(ca, std::string("localhost"), true, "Tamberlyn"), State::untrusted);
    EXPECT_EQ(requests_.size(), 2u);
  }
}

TEST_F(TrustFixture, ForeignAuthorityIsNotTrustedAndWithoutHostNeverAsks) {
  auto leaf = served(test::makeCertificate(leafOptions(), &ca_));
  ASSERT_NE(leaf, nullptr);
  auto foreign = toCertificate(test::makeCA("Someone Else's CA", 200));
  EXPECT_EQ(leaf->evaluateTrust(foreign, std::string("localhost"), false, "Tamberlyn"), State::untrusted);
  // Asking is allowed here, yet with no host, or a blank one as below, the failure stands without
  // a question.
  EXPECT_EQ(leaf->evaluateTrust(foreign, std::nullopt, true, "Tamberlyn"), State::untrusted);
  EXPECT_EQ(leaf->evaluateTrust(foreign, std::string("  "), true, "Tamberlyn"), State::untrusted);
  EXPECT_TRUE(requests_.empty());
  // Against the system's roots the test CA is unknown as well.
  EXPECT_EQ(leaf->evaluateServerTrust("localhost", false, "Tamberlyn"), State::untrusted);
  EXPECT_EQ(leaf->evaluateServerTrust("localhost", false, "Tamberlyn", foreign), State::untrusted);
}

TEST_F(TrustFixture, IntermediatesTheServerSendsCompleteTheChain) {
  CertificateOptions intermediateOptions;
  intermediateOptions.commonName = "Tamberlyn Test Intermediate";
  // A certificate must be marked as a CA for the leaf it signs to verify through it.
  intermediateOptions.isCA = true;
  intermediateOptions.serial = 300;
  auto intermediate = test::makeCertificate(intermediateOptions, &ca_);
  auto made = test::makeCertificate(leafOptions(), &intermediate);
  auto root = toCertificate(ca_);

  // The server sends the intermediate but not the root, which the caller supplies as the anchor.
  auto withChain = served(made, {&intermediate});
  ASSERT_NE(withChain, nullptr);
  ASSERT_NE(withChain->chainedCertificate(), nullptr);
  EXPECT_EQ(withChain->evaluateServerTrust("localhost", false, "Tamberlyn", root), State::trusted);
  EXPECT_EQ(withChain->evaluateTrust(root, std::string("localhost"), false, "Tamberlyn"), State::trusted);
  // The intermediate alone may be the authority: the chain may end at an anchor.
  EXPECT_EQ(withChain->evaluateTrust(toCertificate(intermediate), std::nullopt, false, "Tamberlyn"), State::trusted);

  // The same leaf without its issuer: neither the server nor the caller supplies the intermediate,
  // so no path reaches the root.
  auto leafOnly = served(made);
  ASSERT_NE(leafOnly, nullptr);
  EXPECT_EQ(leafOnly->chainedCertificate(), nullptr);
  EXPECT_EQ(leafOnly->evaluateServerTrust("localhost", false, "Tamberlyn", root), State::untrusted);
}

TEST_F(TrustFixture, BadSignatureAndRevocationStandWithoutAsking) {
  auto made = test::makeCertificate(leafOptions(), &ca_);
  Data der = toCertificate(made)->derData();
  // The signature comes last in a certificate's DER, so flipping one bit there leaves the
  // structure readable. Parsing succeeds and only verification fails.
  der[der.size() - 5] ^= 0x20;  // inside the signature value
  auto broken = Certificate::fromDerData(der);
  ASSERT_NE(broken, nullptr);
  auto ca = toCertificate(ca_);
  // A yes would turn a recoverable failure into trusted, so getting denied shows that the prompt
  // has no say.
  answer_ = true;
  EXPECT_EQ(broken->evaluateServerTrust("localhost", true, "Tamberlyn", ca), State::denied);
  EXPECT_EQ(broken->evaluateTrust(ca, std::string("localhost"), true, "Tamberlyn"), State::denied);
  // A bad signature behind a recoverable problem still stands.
  EXPECT_EQ(broken->evaluateServerTrust("elsewhere.example", true, "Tamberlyn", ca), State::denied);
  EXPECT_TRUE(requests_.empty());

  for (int code : {X509_V_ERR_CERT_SIGNATURE_FAILURE, X509_V_ERR_CERT_REVOKED, X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD}) {
    EXPECT_TRUE(isFatalVerificationError(code)) << code;
  }
  // These codes cover a missing issuer, self-signing, validity dates and name mismatches, the
  // kinds of problem a user may override.
  for (int code : {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT,
                   X509_V_ERR_CERT_HAS_EXPIRED, X509_V_ERR_CERT_NOT_YET_VALID, X509_V_ERR_HOSTNAME_MISMATCH,
                   X509_V_ERR_IP_ADDRESS_MISMATCH}) {
    EXPECT_FALSE(isFatalVerificationError(code)) << code;
  }
}

TEST_F(TrustFixture, EmptyHostIsUntrustedWithoutEvaluation) {
  auto leaf = toCertificate(test::makeCertificate(leafOptions(), &ca_));
  // The certificate is valid under its CA and the prompt would agree, so only the blank host can
  // make the result untrusted.
  answer_ = true;
  for (const char* host : {"", "   ", " \n\t\r\n "}) {
    EXPECT_EQ(leaf->evaluateServerTrust(host, true, "Tamberlyn", toCertificate(ca_)), State::untrusted);
  }
  EXPECT_TRUE(requests_.empty());
}

TEST_F(TrustFixture, WithoutAPromptTheAnswerIsCancel) {
  // Removes the fixture's prompt. The host mismatch is recoverable and asking is allowed, but
  // nobody is there to say yes.
  setServerTrustPrompt(nullptr);
  auto leaf = toCertificate(test::makeCertificate(leafOptions(), &ca_));
  EXPECT_EQ(leaf->evaluateServerTrust("other.example", true, "Tamberlyn", toCertificate(ca_)), State::untrusted);
}

TEST_F(TrustFixture, PromptRunsOnTheMainThreadWhileTheEvaluatorWaits) {
  std::atomic<bool> askedOnMain{false};
  setServerTrustPrompt([&](const ServerTrustPanelRequest&) {
    askedOnMain = platform::DispatchQueue::isMainThread();
    return true;
  });
  auto leaf = toCertificate(test::makeCertificate(leafOptions(), &ca_));
  auto ca = toCertificate(ca_);
  std::atomic<bool> done{false};
  State state = State::denied;
  // `state` needs no atomic: the worker writes it before finishing, and the main thread reads it
  // only after join().
  std::thread worker([&] {
    state = leaf->evaluateServerTrust("other.example", true, "Tamberlyn", ca);
    done = true;
  });
  // The main thread has to keep its run loop turning, because the prompt runs there while the
  // worker waits for the reply. Joining straight away would leave each waiting for the other.
  EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return done.load(); }, std::chrono::seconds(20)));
  worker.join();
  EXPECT_TRUE(askedOnMain);
  // The host is wrong, so trusted can come only from the prompt's yes, carried back to the worker.
  EXPECT_EQ(state, State::trusted);
}

TEST(ServerTrustTest, RawValuesAndUnreadableInput) {
  EXPECT_EQ(certificateTrustStateFromRawValue(0), State::trusted);
  EXPECT_EQ(certificateTrustStateFromRawValue(1), State::denied);
  EXPECT_EQ(certificateTrustStateFromRawValue(2), State::untrusted);
  EXPECT_EQ(certificateTrustStateFromRawValue(3), std::nullopt);
  EXPECT_EQ(certificateTrustStateFromRawValue(-1), std::nullopt);
  // An empty chain has no leaf to evaluate, so creation gives null.
  EXPECT_EQ(ServerTrust::create({}, ServerTrust::Policy::basicX509()), nullptr);
}

// The system's CA bundle is really consulted: a root it ships verifies as itself.
TEST(ServerTrustTest, SystemBundleRootsAreTrusted) {
  const std::filesystem::path bundle = "/etc/ssl/certs/ca-certificates.crt";
  // The bundle path is not present on every system, so its absence skips the test instead of
  // failing it.
  if (!std::filesystem::exists(bundle)) GTEST_SKIP() << "no system CA bundle";
  auto roots = Certificate::fromContentsOf(bundle);
  ASSERT_NE(roots, nullptr);
  // Rebuilding from the DER takes the first root by itself, apart from whatever was read along
  // with it.
  auto root = Certificate::fromDerData(roots->derData());
  auto trust = ServerTrust::create({root}, ServerTrust::Policy::basicX509());
  ASSERT_NE(trust, nullptr);
  EXPECT_TRUE(trust->evaluate()) << (trust->verificationErrors().empty() ? 0 : trust->verificationErrors().front());
  // No anchors were set, so restricting trust to them leaves the root nothing to match. The second
  // call must evaluate afresh and not repeat the earlier success.
  trust->setAnchorCertificatesOnly(true);
  EXPECT_FALSE(trust->evaluate());
  EXPECT_EQ(trust->trustResult(), ServerTrust::Result::recoverableTrustFailure);
}

}  // namespace
}  // namespace corvantis::crypto
