// curl through the daemon with meek_lite to our own meek server fixture (Python) and the
// backend it serves, all on loopback, over http and https, with and without a front.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "obfuscation/crypto/CryptoPrimitives.hpp"
#include "obfuscation/runtime/Daemon.hpp"

#ifndef MEEK_SERVER_SCRIPT
#error MEEK_SERVER_SCRIPT must name the fixture
#endif

namespace obfuscation {
namespace {

using namespace std::chrono_literals;

// Runs before main, so a write to a socket whose peer has gone fails with EPIPE instead of killing
// the test process. Children inherit the ignored signal through fork and exec.
const bool sigpipeIgnored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// A child process, killed by its PID if it is still running when the object goes.
class Child {
 public:
  // execvp searches PATH, so bare names such as curl work. A program that can't be started exits
  // with 127, which wait() then returns. Standard error is left alone, so a child's complaints
  // show up in the test output.
  explicit Child(std::vector<std::string> arguments, const std::string& output = "/dev/null") {
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(null, STDIN_FILENO);
      ::dup2(out, STDOUT_FILENO);
      std::vector<char*> argv;
      // The pointers borrow from the strings in arguments, which stay in place until exec replaces
      // the process.
      for (auto& argument : arguments) argv.push_back(argument.data());
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
  }
  // The blocking waitpid reaps the killed child, so it is gone once the destructor returns.
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Exit status, or -1 when it is still running after the limit.
  int wait(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Polls with WNOHANG, since a plain waitpid would block past the limit.
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // The PID may be reused once it is reaped, so it is forgotten here and the destructor
        // signals nobody. Death by a signal reads as 128, which no caller can take for success.
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
      }
      std::this_thread::sleep_for(20ms);
    }
    // pid_ is kept, so the destructor still kills the late child.
    return -1;
  }

 private:
  pid_t pid_ = -1;
};

// A missing file reads as an empty string; startServer() and hosts() rely on that.
std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class MeekLiteE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the real name over the X's, so this must be a writable array. If it fails,
    // scratch stays empty and TearDown removes nothing.
    char folder[] = "/tmp/meek-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    scratch = folder;
    // 3 << 20 is 3,145,728 bytes. As they are random, lost, repeated or reordered pieces change
    // the digest. The temporary stream below closes at the end of its statement, so the file is
    // complete before a server opens it.
    const auto body = CryptoPrimitives::randomBytes(3 << 20);
    std::ofstream(scratch / "file", std::ios::binary).write(reinterpret_cast<const char*>(body.data()),
                                                            static_cast<std::streamsize>(body.size()));
    expected = CryptoPrimitives::sha256(body);
  }
  void TearDown() override {
    // The daemon stops while its server is still up, and the folder goes last, when neither
    // process can use it. The daemon is null here if the test has already reset it.
    if (daemon) daemon->stop("test over");
    server.reset();
    std::error_code ignored;
    if (!scratch.empty()) std::filesystem::remove_all(scratch, ignored);
  }

  // A CA the process trusts alone and a leaf for localhost.
  bool makeCertificates() {
    const std::string dir = scratch.string();
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    // Each step needs the files of the one before, so && ends the chain at the first failure.
    // -nodes leaves the keys unencrypted, so nothing asks for a passphrase. The subjectAltName
    // comes from leaf.ext because name checks go by it rather than by the CN.
    const std::string script = "cd '" + dir + "' && " + "openssl req -x509" + ec +
                               "-keyout ca.key -out ca.pem -subj /CN=MeekTestCA -days 2 && " + "openssl req" + ec +
                               "-keyout leaf.key -out leaf.csr -subj /CN=localhost && " +
                               "printf 'subjectAltName=DNS:localhost\\n' > leaf.ext && " +
                               "openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem "
                               "-days 2 -extfile leaf.ext";
    if (std::system(("(" + script + ") >/dev/null 2>&1").c_str()) != 0) return false;
    // OpenSSL takes its default trust from these two variables; the folder that doesn't exist
    // keeps the system's CAs out. They stay set for the rest of the process, so this must come
    // before startDaemon().
    setenv("SSL_CERT_FILE", (scratch / "ca.pem").c_str(), 1);
    setenv("SSL_CERT_DIR", (scratch / "no-such-dir").c_str(), 1);
    return true;
  }

  // Gives the port, or 0 if no port file appears within 10 seconds. A caller starting a second
  // server must first remove the old port file, or the wait ends at once with the previous port.
  int startServer(const std::string& framing, bool tls) {
    std::vector<std::string> arguments = {"python3", MEEK_SERVER_SCRIPT,
                                          "--port-file", (scratch / "port").string(),
                                          "--backend-file", (scratch / "file").string(),
                                          "--hosts-log", (scratch / "hosts").string(),
                                          "--framing", framing};
    if (tls) {
      arguments.insert(arguments.end(), {"--cert", (scratch / "leaf.pem").string(), "--key",
                                         (scratch / "leaf.key").string()});
    }
    // The new process starts before the assignment kills the old one, so the two overlap briefly.
    server = std::make_unique<Child>(arguments);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!std::filesystem::exists(scratch / "port") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    return std::atoi(fileText(scratch / "port").c_str());
  }

  void startDaemon(const std::string& url, std::optional<std::string> front) {
    // Local port 0 lets the system pick a free one; start() reports which.
    daemon = Daemon::make({TransportConfiguration::meekLite(url, std::move(front)), {"127.0.0.1", 0}, nullptr});
    socksPort = daemon->start().socksPort;
  }

  // The destination is the fixture's backend whatever curl names.
  int fetch(std::optional<std::string> proxy = std::nullopt) {
    // With socks5h curl passes the name to the proxy unresolved, as it must, since .invalid names
    // never resolve. -f turns an HTTP error status into a non-zero exit, so an error page can't
    // count as a fetch.
    Child curl({"curl", "-s", "-f", "--max-time", "60", "--proxy",
                proxy.value_or("socks5h://127.0.0.1:" + std::to_string(socksPort)), "http://backend.invalid/file", "-o",
                (scratch / "got").string()});
    return curl.wait(60s);
  }

  bool gotTheFile() {
    const auto got = fileText(scratch / "got");
    // If curl wrote nothing, this hashes empty data and the comparison fails.
    return CryptoPrimitives::sha256(Data(got.begin(), got.end())) == expected;
  }

  std::vector<std::string> hosts() {
    std::istringstream in(fileText(scratch / "hosts"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::filesystem::path scratch;
  // The SHA-256 digest of the served file, not its content.
  Data expected;
  std::unique_ptr<Child> server;
  std::shared_ptr<Daemon> daemon;
  std::int64_t socksPort = 0;
};

TEST_F(MeekLiteE2E, FileArrivesWholeOverHTTPWithEachFraming) {
  for (const std::string framing : {"length", "chunked", "eof"}) {
    SCOPED_TRACE(framing);
    std::filesystem::remove(scratch / "port");
    // Without this, the file from the previous round could pass for this one's.
    std::filesystem::remove(scratch / "got");
    const int port = startServer(framing, false);
    ASSERT_GT(port, 0);
    startDaemon("http://127.0.0.1:" + std::to_string(port) + "/meek", std::nullopt);
    ASSERT_EQ(fetch(), 0);
    EXPECT_TRUE(gotTheFile());
    // The port is part of the daemon's URL, so each round needs a new daemon.
    daemon->stop("test over");
    daemon.reset();
  }
  for (const auto& host : hosts()) EXPECT_TRUE(host.starts_with("127.0.0.1:")) << host;
}

TEST_F(MeekLiteE2E, FileArrivesWholeOverHTTPSDirectAndFronted) {
  ASSERT_TRUE(makeCertificates()) << "openssl could not make the test certificates";
  // One server serves both rows; only the daemon's URL and front differ.
  const int port = startServer("eof", true);
  ASSERT_GT(port, 0);
  const std::string portText = std::to_string(port);
  // Direct: the URL's host is the TLS name. Fronted: the URL's host does not even resolve, so
  // the connection, the TLS name and the certificate check can only have followed the front.
  const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
      {"https://localhost:" + portText + "/", std::nullopt},
      {"https://meek.invalid/", "localhost:" + portText},
  };
  for (const auto& [url, front] : rows) {
    SCOPED_TRACE(url);
    std::filesystem::remove(scratch / "got");
    // Drops the direct row's entries, which would fail the fronted row's check.
    std::filesystem::remove(scratch / "hosts");
    startDaemon(url, front);
    ASSERT_EQ(fetch(), 0);
    EXPECT_TRUE(gotTheFile());
    const auto seen = hosts();
    // An empty log would let the loop below pass without checking anything.
    ASSERT_FALSE(seen.empty());
    // The fronted row expects meek.invalid with no port, as its URL names none, although the
    // connection goes to localhost. The direct row expects the port too.
    for (const auto& host : seen) EXPECT_EQ(host, front ? "meek.invalid" : "localhost:" + portText);
    daemon->stop("test over");
    daemon.reset();
  }
}

// The fixture itself, checked against an independent meek_lite client first: obfs4proxy's,
// which takes its url and front as SOCKS5 user name and password.
TEST_F(MeekLiteE2E, FixtureServesObfs4proxysMeekLiteClient) {
  if (std::system("command -v obfs4proxy >/dev/null 2>&1") != 0) GTEST_SKIP() << "obfs4proxy is not installed";
  for (const std::string framing : {"length", "chunked"}) {
    SCOPED_TRACE(framing);
    std::filesystem::remove(scratch / "port");
    std::filesystem::remove(scratch / "got");
    std::filesystem::remove(scratch / "pt.out");
    const int port = startServer(framing, false);
    ASSERT_GT(port, 0);
    // env sets the variables for this child alone. Its standard output goes to pt.out, where the
    // loop below looks for the listening address.
    Child client({"env", "TOR_PT_MANAGED_TRANSPORT_VER=1", "TOR_PT_STATE_LOCATION=" + (scratch / "pt").string(),
                  "TOR_PT_CLIENT_TRANSPORTS=meek_lite", "obfs4proxy"},
                 (scratch / "pt.out").string());
    std::string listening;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto out = fileText(scratch / "pt.out");
      const auto at = out.find("CMETHOD meek_lite socks5 ");
      // CMETHODS DONE comes after the method lines, so once it is there the address line is
      // complete.
      if (at != std::string::npos && out.find("CMETHODS DONE") != std::string::npos) {
        listening = out.substr(at + 25, out.find('\n', at) - at - 25);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(listening.empty());
    ASSERT_EQ(fetch("socks5h://url=http%3A%2F%2Fmeek.invalid%2F:%3Bfront=127.0.0.1%3A" + std::to_string(port) + "@" +
                    listening),
              0);
    EXPECT_TRUE(gotTheFile());
    for (const auto& host : hosts()) EXPECT_EQ(host, "meek.invalid");
  }
}

}  // namespace
}  // namespace obfuscation
