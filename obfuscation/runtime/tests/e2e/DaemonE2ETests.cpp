/*
 * Sends real downloads through the daemon to an obfs4proxy server, which passes them on to a small
 * HTTP server in this process. The HTTP server comes first because the proxy needs its port, then
 * the daemon, whose SOCKS port curl needs. curl names the proxy's port as its target, so the
 * daemon's transport talks to the proxy. Bodies are random and compared by SHA-256, so lost,
 * repeated or swapped data shows. The fixture skips the tests when obfs4proxy is not installed.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "obfuscation/crypto/CryptoPrimitives.hpp"
#include "obfuscation/runtime/Daemon.hpp"
#include "tests/fixtures/Obfs4ProxyServer.hpp"

namespace obfuscation {
namespace {

using namespace std::chrono_literals;
using tamberlyn::test::Obfs4ProxyServer;

// Connections here are cut in mid-transfer, and a write to one would otherwise end the whole test
// process with SIGPIPE.
const bool sigpipeIgnored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// HTTP/1.0 on loopback: every GET gets the same body, paced when `pace` is set.
class HTTPServer {
 public:
  explicit HTTPServer(Data body) : body_(std::move(body)) {
    // Started in the constructor body, when all members exist. The thread uses the mutex and the
    // lists, which are declared after it and would not be ready in its own initializer.
    acceptor_ = std::thread([this] {
      for (;;) {
        std::shared_ptr<TCPClientConnection> connection;
        try {
          // Closing the listener makes this throw, which is how the thread ends.
          connection = listener_->accept();
        } catch (const VpnObfsError&) {
          return;
        }
        std::lock_guard lock(mutex_);
        connections_.push_back(connection);
        workers_.emplace_back([this, connection] { serve(connection); });
      }
    });
  }
  // The order matters. Closing the listener ends the acceptor, and joining it ensures that no
  // connection or worker is added afterwards. Closing the connections then frees workers blocked
  // in a read or write, so their joins return. Workers never take the mutex, so holding it here
  // cannot block them.
  ~HTTPServer() {
    stopping_ = true;
    listener_->close();
    acceptor_.join();
    std::lock_guard lock(mutex_);
    for (auto& connection : connections_) connection->close();
    for (auto& worker : workers_) worker.join();
  }
  int port() const { return static_cast<int>(listener_->localEndpoint().port); }
  const Data& body() const { return body_; }

 private:
  void serve(const std::shared_ptr<TCPClientConnection>& connection) {
    try {
      std::string request;
      // Searches all the text so far, since the blank line may be split between two reads. An
      // empty chunk means the client left before finishing its request.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const Data chunk = connection->read(4096, 10.0);
        if (chunk.empty()) return;
        request.append(chunk.begin(), chunk.end());
      }
      // The length lets curl tell a cut transfer from a finished one, which the stop test relies
      // on.
      const std::string header = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body_.size()) + "\r\n\r\n";
      connection->write(Data(header.begin(), header.end()), 10.0);
      // Sends pieces of 65536 bytes: a body of 150000 goes out as 65536, 65536 and 18928. The flag
      // is looked at between pieces, so destruction need not wait for the whole body.
      for (std::size_t at = 0; at < body_.size() && !stopping_; at += 65536) {
        const auto end = std::min(body_.size(), at + 65536);
        connection->write(Data(body_.begin() + at, body_.begin() + end), 10.0);
      }
    } catch (const VpnObfsError&) {
    }
    connection->close();
  }

  Data body_;
  std::shared_ptr<TCPListener> listener_ = TCPListener::bind({"127.0.0.1", 0});
  std::atomic<bool> stopping_ = false;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<TCPClientConnection>> connections_;
  std::vector<std::thread> workers_;
};

// curl as a child process, killed by its PID if it is still running when the object goes.
class Curl {
 public:
  // With -f an HTTP error also gives a non-zero exit status, and --socks5-hostname leaves
  // resolving the host to the daemon. extra is a rate such as 200k; empty means no limit.
  Curl(std::int64_t socksPort, int serverPort, const std::filesystem::path& output, const std::string& extra = "") {
    std::vector<std::string> arguments = {"curl",
                                          "-s",
                                          "-f",
                                          "--max-time",
                                          "60",
                                          "--socks5-hostname",
                                          "127.0.0.1:" + std::to_string(socksPort),
                                          "http://127.0.0.1:" + std::to_string(serverPort) + "/file",
                                          "-o",
                                          output.string()};
    if (!extra.empty()) {
      arguments.push_back("--limit-rate");
      arguments.push_back(extra);
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      // Keeps curl from reading the test's input or mixing into its output. If curl cannot be
      // started, the child exits with 127, which wait passes on.
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      std::vector<char*> argv;
      // These pointers lead into the argument strings, which stay alive until exec replaces the
      // process.
      for (auto& argument : arguments) argv.push_back(argument.data());
      argv.push_back(nullptr);
      ::execvp("curl", argv.data());
      ::_exit(127);
    }
  }
  ~Curl() {
    // The check matters: after a failed fork pid_ is -1, and kill with -1 addresses every process
    // it may signal. The waitpid that follows reaps the child so that no zombie stays.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Exit status, or -1 when it is still running after the limit.
  int wait(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // With WNOHANG this gives 0 while curl is running, so the loop polls every 20 ms.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // The child is reaped and its PID may be used again, so the destructor must not signal it.
        pid_ = -1;
        // 128 stands for an end by a signal, so it cannot pass for success.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
};

class CountingLogger final : public corvantis::Logger {
 public:
  void log(corvantis::LogLevel, const std::string& line) override {
    // rfind with position 0 can match only at the start of the line, so this is a prefix test. The
    // counters are atomic because sessions log from several threads.
    if (line.rfind("session opened", 0) == 0) ++opened;
    if (line.rfind("session closed", 0) == 0) ++closed;
  }
  void clearLog() override {}
  std::atomic<int> opened = 0;
  std::atomic<int> closed = 0;
};

class DaemonE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping comes before the folder is made, so TearDown finds an empty path and no daemon and
    // has nothing to do.
    if (!Obfs4ProxyServer::available()) GTEST_SKIP() << "obfs4proxy is not installed";
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char folder[] = "/tmp/obfs2-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    scratch = folder;
  }
  void TearDown() override {
    // Runs after the test body's servers and curl processes are gone.
    if (daemon) daemon->stop("test over");
    std::error_code ignored;
    if (!scratch.empty()) std::filesystem::remove_all(scratch, ignored);
  }

  void startDaemon(TransportConfiguration transport = TransportConfiguration::obfs2()) {
    daemon = Daemon::make({std::move(transport), {"127.0.0.1", 0}, logger});
    socksPort = daemon->start().socksPort;
  }

  static Data randomBody(std::size_t size) { return CryptoPrimitives::randomBytes(size); }
  // A file that does not exist reads as empty Data, so a download that wrote nothing fails the
  // hash comparison.
  static Data fileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Data(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path scratch;
  std::shared_ptr<CountingLogger> logger = std::make_shared<CountingLogger>();
  std::shared_ptr<Daemon> daemon;
  std::int64_t socksPort = 0;
};

TEST_F(DaemonE2E, ALargeFileArrivesWhole) {
  // 32 << 20 is 33554432 bytes, which the server sends in 512 pieces.
  HTTPServer http(randomBody(32 << 20));
  Obfs4ProxyServer server("obfs2", http.port());
  startDaemon();
  Curl curl(socksPort, server.port(), scratch / "large");
  ASSERT_EQ(curl.wait(60s), 0);
  EXPECT_EQ(CryptoPrimitives::sha256(fileBytes(scratch / "large")), CryptoPrimitives::sha256(http.body()));
}

TEST_F(DaemonE2E, SeveralClientsAtOnce) {
  HTTPServer http(randomBody(8 << 20));
  Obfs4ProxyServer server("obfs2", http.port());
  startDaemon();
  // Held by pointer because ~Curl kills its child: if the vector held the objects themselves,
  // growing it would copy and destroy them, and so end running downloads.
  std::vector<std::unique_ptr<Curl>> curls;
  // All five are started before the first wait, so the downloads overlap.
  for (int i = 0; i < 5; ++i) curls.push_back(std::make_unique<Curl>(socksPort, server.port(), scratch / std::to_string(i)));
  const Data expected = CryptoPrimitives::sha256(http.body());
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(curls[i]->wait(60s), 0) << i;
    EXPECT_EQ(CryptoPrimitives::sha256(fileBytes(scratch / std::to_string(i))), expected) << i;
  }
  EXPECT_EQ(logger->opened, 5);
}

TEST_F(DaemonE2E, StopEndsTheOpenSessions) {
  HTTPServer http(randomBody(32 << 20));
  Obfs4ProxyServer server("obfs2", http.port());
  startDaemon();
  // At 200k a second, 32 MiB would take about 164 seconds, beyond curl's own limit of 60, so
  // neither download can be complete when the stop comes.
  Curl first(socksPort, server.port(), scratch / "a", "200k");
  Curl second(socksPort, server.port(), scratch / "b", "200k");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (logger->opened < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  // Both sessions must be open, or the stop would not be tested against running transfers.
  ASSERT_EQ(logger->opened, 2);
  daemon->stop("VPN Exit");
  daemon->waitUntilStopped();
  // Cut short: curl reports a partial transfer, well before its own limit.
  EXPECT_NE(first.wait(10s), 0);
  EXPECT_NE(second.wait(10s), 0);
  std::error_code absent;
  // curl may not have created the file yet. The size is then meaningless, so absent is tested
  // first.
  const auto written = std::filesystem::file_size(scratch / "a", absent);
  EXPECT_TRUE(absent || written < http.body().size());
}

TEST_F(DaemonE2E, TheObfs4CaseCarriesAFileToo) {
  HTTPServer http(randomBody(16 << 20));
  Obfs4ProxyServer server("obfs4", http.port());
  // The certificate comes from the running server, so the server has to be built before the
  // daemon.
  startDaemon(TransportConfiguration::obfs4(server.arguments().at("cert"), 0, false));
  Curl curl(socksPort, server.port(), scratch / "obfs4");
  ASSERT_EQ(curl.wait(60s), 0);
  EXPECT_EQ(CryptoPrimitives::sha256(fileBytes(scratch / "obfs4")), CryptoPrimitives::sha256(http.body()));
}

TEST_F(DaemonE2E, TheObfs3CaseCarriesAFileToo) {
  HTTPServer http(randomBody(16 << 20));
  Obfs4ProxyServer server("obfs3", http.port());
  startDaemon(TransportConfiguration::obfs3());
  Curl curl(socksPort, server.port(), scratch / "obfs3");
  ASSERT_EQ(curl.wait(60s), 0);
  EXPECT_EQ(CryptoPrimitives::sha256(fileBytes(scratch / "obfs3")), CryptoPrimitives::sha256(http.body()));
}

}  // namespace
}  // namespace obfuscation
