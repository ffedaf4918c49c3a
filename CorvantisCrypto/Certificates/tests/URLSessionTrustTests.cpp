/*
 * Runs real HTTPS loads against local servers to check who decides on a server certificate: the
 * session's delegate, the installed evaluator or, with neither, a plain refusal. The fixture makes
 * a CA and installs the application's evaluator; a test then makes a leaf, serves it and loads a
 * URL. Delegates are called on a dispatch queue, so tests read what they recorded under the
 * delegate's mutex. The evaluator and SSL_CERT_FILE apply to the whole process, so these tests
 * must not run side by side within one.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "CorvantisCrypto/Certificates/URLSessionTrust.hpp"
#include "tests/support/OpenSSLServer.hpp"
#include "tests/support/TestCertificates.hpp"
#include "tests/support/CertificateTestSupport.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/http/URLSession.hpp"
#include "tests/support/HTTPTestServer.hpp"

namespace corvantis::crypto {
namespace {

using platform::DispatchQueue;
using platform::URL;
using platform::URLAuthenticationChallenge;
using platform::URLAuthenticationMethodServerTrust;
using platform::URLCredential;
using platform::URLProtectionSpace;
using platform::URLRequest;
using platform::URLSession;
using platform::URLSessionConfiguration;
using platform::URLSessionDataTask;
using platform::URLSessionDelegate;
using platform::ChallengeCompletionHandler;
using test::CertificateOptions;
using test::MadeCertificate;
using Code = platform::URLError::Code;
using Disposition = platform::URLSessionAuthChallengeDisposition;
namespace http = platform::test;

CertificateOptions leafOptions(std::vector<std::string> names = {"DNS:localhost", "IP:127.0.0.1"}, long notAfter = 86400) {
  CertificateOptions options;
  options.commonName = "localhost";
  options.subjectAltNames = std::move(names);
  options.notAfterOffsetSeconds = notAfter;
  // Keeps the start before the end. With notAfter at -3600 the start is -90000, a one-day validity
  // that ended an hour ago; otherwise it began an hour ago.
  options.notBeforeOffsetSeconds = notAfter < 0 ? notAfter - 86400 : -3600;
  options.serial = 7;
  return options;
}

// Goes through the PEM parser so that certificates are compared by their DER bytes. The result is
// used unchecked, so the PEM must be valid.
Data der(const MadeCertificate& made) { return Certificate::fromPemString(made.certificatePEM())->derData(); }

// Answers every challenge as told and records what it was shown.
class TrustDelegate : public URLSessionDelegate {
 public:
  explicit TrustDelegate(Disposition disposition) : disposition_(disposition) {}

  void didReceiveChallenge(URLSession&, URLSessionDataTask&, const URLAuthenticationChallenge& challenge,
                           ChallengeCompletionHandler completion) override {
    // Held until the answer has been given. A load may finish before this method returns, and a
    // test that takes the mutex then still waits for all fields.
    std::lock_guard lock(mutex);
    ++challenges;
    onQueue = DispatchQueue::current() != nullptr;
    space = challenge.protectionSpace;
    // If no trust can be made, the fields below keep their starting values. As result starts as
    // invalid, a test that expects recoverableTrustFailure also proves that this branch ran.
    if (auto trust = serverTrust(*challenge.protectionSpace.serverTrust)) {
      chain = trust->certificates();
      evaluated = trust->evaluate();
      result = trust->trustResult();
    }
    // Only useCredential carries a credential, made from the very trust object the challenge
    // presented.
    if (disposition_ == Disposition::useCredential) {
      completion(disposition_, URLCredential::forTrust(challenge.protectionSpace.serverTrust));
    } else {
      completion(disposition_, std::nullopt);
    }
  }

  std::mutex mutex;
  int challenges = 0;
  bool onQueue = false;
  URLProtectionSpace space;
  std::vector<std::shared_ptr<Certificate>> chain;
  bool evaluated = false;
  ServerTrust::Result result = ServerTrust::Result::invalid;

 private:
  Disposition disposition_;
};

// Sets SSL_CERT_FILE for the scope, so that the system trust knows a test CA.
class TrustedAnchor {
 public:
  // OpenSSL takes its default CA file from this variable, so the object must exist before the load
  // that relies on it. The final 1 replaces a value already set.
  explicit TrustedAnchor(const std::filesystem::path& file) { setenv("SSL_CERT_FILE", file.c_str(), 1); }
  // The variable is removed and not set back to an earlier value, so two of these must not be
  // nested.
  ~TrustedAnchor() { unsetenv("SSL_CERT_FILE"); }
};

class URLSessionTrustTest : public ::testing::Test {
 protected:
  // As the application does when it starts.
  void SetUp() override { installURLSessionServerTrust(); }
  // A test may have replaced or cleared the evaluator, which would otherwise stay in force for
  // later tests.
  void TearDown() override { installURLSessionServerTrust(); }

  // A python HTTPS server presenting `leaf` (and the CA after it when there is one).
  std::unique_ptr<http::HTTPTestServer> serve(const MadeCertificate& leaf, const MadeCertificate* issuer = nullptr) {
    // The leaf must come first, as a server expects its own certificate at the head of a chain
    // file. The two file names are fixed, so a second call in one test overwrites the files of the
    // first.
    scratch_.write("leaf.pem", leaf.certificatePEM() + (issuer ? issuer->certificatePEM() : ""));
    scratch_.write("leaf.key", leaf.keyPEM());
    auto server = std::make_unique<http::HTTPTestServer>((scratch_.path() / "leaf.pem").string(),
                                                         (scratch_.path() / "leaf.key").string());
    EXPECT_TRUE(server->started());
    return server;
  }

  std::filesystem::path anchorFile(const MadeCertificate& ca) { return scratch_.write("ca.pem", ca.certificatePEM()); }

  test::ScratchFolder scratch_;
  MadeCertificate ca_ = test::makeCA("Test Root");
};

TEST_F(URLSessionTrustTest, TheDelegateDecidesOnASelfSignedServer) {
  // With no issuer given, the leaf signs itself.
  const auto leaf = test::makeCertificate(leafOptions());
  auto server = serve(leaf);
  struct Case {
    Disposition disposition;
    std::optional<Code> code;
  };
  // Only useCredential lets the load through. Default handling fails because nothing vouches for
  // the self-signed leaf, and cancelling the challenge reports an untrusted certificate, not
  // Code::cancelled as cancelling the task does.
  const std::vector<Case> cases = {
      {Disposition::useCredential, std::nullopt},
      {Disposition::cancelAuthenticationChallenge, Code::serverCertificateUntrusted},
      {Disposition::performDefaultHandling, Code::serverCertificateUntrusted},
      {Disposition::rejectProtectionSpace, Code::serverCertificateUntrusted},
  };
  int accepted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.disposition));
    // A new delegate for each case starts its challenge count at zero, so exactly one challenge is
    // expected below.
    auto delegate = std::make_shared<TrustDelegate>(c.disposition);
    auto session = URLSession::create(URLSessionConfiguration::ephemeral(), delegate);
    URLRequest request(server->url("/echo", true), {}, 10);
    request.setValue("Basic dXNlcjpwYXNz", "Authorization");
    const auto outcome = http::load(*session, request);
    if (!outcome.error) ++accepted;
    EXPECT_EQ(outcome.code(), c.code);
    if (!c.code) {
      ASSERT_TRUE(outcome.http());
      EXPECT_EQ(outcome.http()->statusCode(), 200);
    }
    std::lock_guard lock(delegate->mutex);
    EXPECT_EQ(delegate->challenges, 1);
    EXPECT_TRUE(delegate->onQueue);
    // The space names the host from the URL and not the certificate's common name, which is
    // localhost.
    EXPECT_EQ(delegate->space.host, "127.0.0.1");
    EXPECT_EQ(delegate->space.port, server->port());
    EXPECT_EQ(delegate->space.authenticationMethod, URLAuthenticationMethodServerTrust);
    ASSERT_EQ(delegate->chain.size(), 1u);
    EXPECT_EQ(delegate->chain[0]->derData(), der(leaf));
    // The same for all four dispositions, because the delegate evaluates the trust before it
    // answers. The failure is recoverable, which is why useCredential can override it.
    EXPECT_FALSE(delegate->evaluated);
    EXPECT_EQ(delegate->result, ServerTrust::Result::recoverableTrustFailure);
  }
  // A refused server never saw a request, so no header (the login above included) reached it.
  auto delegate = std::make_shared<TrustDelegate>(Disposition::useCredential);
  auto session = URLSession::create(URLSessionConfiguration::ephemeral(), delegate);
  // One of the four cases is accepted, so the server should report 1. This request needs an
  // accepting delegate itself, as the certificate is still self-signed.
  EXPECT_EQ(http::load(*session, URLRequest(server->url("/count", true), {}, 10)).text(), std::to_string(accepted));
}

TEST_F(URLSessionTrustTest, TheDelegateGetsTheWholeChainLinkedLeafFirst) {
  const auto leaf = test::makeCertificate(leafOptions(), &ca_);
  auto server = serve(leaf, &ca_);
  auto delegate = std::make_shared<TrustDelegate>(Disposition::useCredential);
  auto session = URLSession::create(URLSessionConfiguration::ephemeral(), delegate);
  EXPECT_FALSE(http::load(*session, URLRequest(server->url("/echo", true), {}, 10)).error);
  std::lock_guard lock(delegate->mutex);
  // Stops the test before chain[1] is read when the CA is missing.
  ASSERT_EQ(delegate->chain.size(), 2u);
  // Compares shared pointers, so the link must lead to the same object and not to an equal copy.
  EXPECT_EQ(delegate->chain[0]->chainedCertificate(), delegate->chain[1]);
  EXPECT_EQ(delegate->chain[1]->derData(), der(ca_));
}

TEST_F(URLSessionTrustTest, WithoutADelegateTheSystemTrustDecides) {
  const auto selfSigned = test::makeCertificate(leafOptions());
  {
    // The inner scope ends this server before the next call to serve overwrites its certificate
    // files.
    auto server = serve(selfSigned);
    auto session = URLSession::create(URLSessionConfiguration::ephemeral());
    EXPECT_EQ(http::load(*session, URLRequest(server->url("/echo", true), {}, 10)).code(), Code::serverCertificateUntrusted);
  }
  const auto leaf = test::makeCertificate(leafOptions(), &ca_);
  // Only the leaf is sent, so its issuer can be found nowhere but in the anchor file set below.
  auto server = serve(leaf);
  // Stays in force to the end of the test and so covers the load with a delegate as well.
  TrustedAnchor anchor(anchorFile(ca_));
  auto session = URLSession::create(URLSessionConfiguration::ephemeral());
  const auto outcome = http::load(*session, URLRequest(server->url("/echo", true), {}, 10));
  // Stops here on an error, since the next line uses the response without checking for one.
  ASSERT_FALSE(outcome.error) << outcome.error->description();
  EXPECT_EQ(outcome.http()->statusCode(), 200);
  // A delegate that asks for default handling gets the same answer.
  auto delegate = std::make_shared<TrustDelegate>(Disposition::performDefaultHandling);
  auto delegated = URLSession::create(URLSessionConfiguration::ephemeral(), delegate);
  EXPECT_FALSE(http::load(*delegated, URLRequest(server->url("/echo", true), {}, 10)).error);
}

TEST_F(URLSessionTrustTest, DefaultHandlingIsTheInstalledEvaluatorsAnswer) {
  const auto leaf = test::makeCertificate(leafOptions(), &ca_);
  auto server = serve(leaf, &ca_);
  struct Seen {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::vector<Data>>> calls;
  };
  // The evaluator stays installed beyond the loop body that creates it, so it shares ownership of
  // the record and captures answer by value.
  auto seen = std::make_shared<Seen>();
  // Server and chain stay the same and the CA is not anchored, so only the evaluator's answer can
  // change the outcome.
  for (const bool answer : {true, false}) {
    SCOPED_TRACE(answer);
    URLSession::setServerTrustEvaluator([seen, answer](const std::string& host, const std::vector<Data>& chain) {
      std::lock_guard lock(seen->mutex);
      seen->calls.emplace_back(host, chain);
      return answer;
    });
    auto session = URLSession::create(URLSessionConfiguration::ephemeral());
    EXPECT_EQ(http::load(*session, URLRequest(server->url("/echo", true), {}, 10)).code(),
              answer ? std::nullopt : std::optional(Code::serverCertificateUntrusted));
  }
  {
    std::lock_guard lock(seen->mutex);
    // One evaluator call for each of the two loads, with the chain passed as DER, leaf first.
    ASSERT_EQ(seen->calls.size(), 2u);
    EXPECT_EQ(seen->calls[0].first, "127.0.0.1");
    EXPECT_EQ(seen->calls[0].second, (std::vector<Data>{der(leaf), der(ca_)}));
  }
  // Nothing installed: nothing is trusted, not even what the system trusts.
  URLSession::setServerTrustEvaluator(nullptr);
  TrustedAnchor anchor(anchorFile(ca_));
  auto session = URLSession::create(URLSessionConfiguration::ephemeral());
  EXPECT_EQ(http::load(*session, URLRequest(server->url("/echo", true), {}, 10)).code(), Code::serverCertificateUntrusted);
}

TEST_F(URLSessionTrustTest, AWrongHostNameIsRefused) {
  // The CA is anchored and the dates are valid, so the only thing wrong is that the certificate
  // names other.example while the client connects to 127.0.0.1.
  const auto leaf = test::makeCertificate(leafOptions({"DNS:other.example"}), &ca_);
  scratch_.write("other.pem", leaf.certificatePEM());
  scratch_.write("other.key", leaf.keyPEM());
  test::OpenSSLServer server(
      {"-cert", (scratch_.path() / "other.pem").string(), "-key", (scratch_.path() / "other.key").string()});
  ASSERT_TRUE(server.started());
  TrustedAnchor anchor(anchorFile(ca_));
  auto session = URLSession::create(URLSessionConfiguration::ephemeral());
  const auto url = *URL::parse("https://127.0.0.1:" + std::to_string(server.port()) + "/");
  EXPECT_EQ(http::load(*session, URLRequest(url, {}, 10)).code(), Code::serverCertificateUntrusted);
}

TEST_F(URLSessionTrustTest, AnExpiredLeafIsOfferedAsRecoverable) {
  // The address matches and the CA is anchored, which leaves the expiry an hour ago as the only
  // cause of failure.
  const auto leaf = test::makeCertificate(leafOptions({"IP:127.0.0.1"}, -3600), &ca_);
  auto server = serve(leaf);
  TrustedAnchor anchor(anchorFile(ca_));
  auto delegate = std::make_shared<TrustDelegate>(Disposition::useCredential);
  auto session = URLSession::create(URLSessionConfiguration::ephemeral(), delegate);
  // The load succeeds although evaluation fails, because the delegate supplies a credential.
  EXPECT_FALSE(http::load(*session, URLRequest(server->url("/echo", true), {}, 10)).error);
  std::lock_guard lock(delegate->mutex);
  EXPECT_FALSE(delegate->evaluated);
  EXPECT_EQ(delegate->result, ServerTrust::Result::recoverableTrustFailure);
}

// Holds the challenge's answer back until told.
class WaitingDelegate : public URLSessionDelegate {
 public:
  void didReceiveChallenge(URLSession&, URLSessionDataTask&, const URLAuthenticationChallenge&,
                           ChallengeCompletionHandler completion) override {
    std::lock_guard lock(mutex);
    // Keeping the handler and returning without calling it leaves the challenge open while the
    // test acts.
    held = std::move(completion);
    changed.notify_all();
  }
  bool waitForChallenge() {
    std::unique_lock lock(mutex);
    // The predicate covers a challenge that arrived before the wait began. The limit turns one
    // that never comes into a failed test instead of a hang.
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return held != nullptr; });
  }
  std::mutex mutex;
  std::condition_variable changed;
  ChallengeCompletionHandler held;
};

TEST_F(URLSessionTrustTest, CancelOrReleaseWhileTheDelegateDecidesEndsTheTask) {
  const auto leaf = test::makeCertificate(leafOptions());
  auto server = serve(leaf);
  for (const bool release : {false, true}) {
    SCOPED_TRACE(release);
    auto delegate = std::make_shared<WaitingDelegate>();
    auto session = URLSession::create(URLSessionConfiguration::ephemeral(), delegate);
    http::OutcomeRecorder recorder;
    auto task = session->dataTask(URLRequest(server->url("/echo", true), {}, 10), recorder.handler());
    task->resume();
    // Makes sure the task is ended while the challenge is open, and that held can be called
    // afterwards.
    ASSERT_TRUE(delegate->waitForChallenge());
    if (release) {
      // Gives up the test's only reference to the session, which must end the task just as cancel
      // does.
      session.reset();
    } else {
      task->cancel();
    }
    EXPECT_EQ(recorder.wait().code(), Code::cancelled);
    // A late answer changes nothing.
    std::lock_guard lock(delegate->mutex);
    // The held handler must still be callable after the task has ended, and the completion count
    // must stay at 1.
    delegate->held(Disposition::useCredential, std::nullopt);
    EXPECT_EQ(recorder.calls(), 1);
  }
}

TEST_F(URLSessionTrustTest, ADroppedChallengeAnswerCancelsTheChallenge) {
  const auto leaf = test::makeCertificate(leafOptions());
  auto server = serve(leaf);
  auto delegate = std::make_shared<WaitingDelegate>();
  auto session = URLSession::create(URLSessionConfiguration::ephemeral(), delegate);
  http::OutcomeRecorder recorder;
  // The test keeps no pointer to the task, so the load has to go on without one.
  session->dataTask(URLRequest(server->url("/echo", true), {}, 10), recorder.handler())->resume();
  ASSERT_TRUE(delegate->waitForChallenge());
  {
    std::lock_guard lock(delegate->mutex);
    // Destroys the held handler without calling it. That must count as an answer, or the load
    // would be left waiting for a decision; the error expected is the one that
    // cancelAuthenticationChallenge gives.
    delegate->held = nullptr;
  }
  EXPECT_EQ(recorder.wait().code(), Code::serverCertificateUntrusted);
}

}  // namespace
}  // namespace corvantis::crypto
