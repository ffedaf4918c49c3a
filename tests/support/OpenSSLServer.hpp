// An `openssl s_server` on 127.0.0.1 with a free port, stopped by its PID when the object goes,
// and a bare OpenSSL client that fetches the chain a server presents.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

namespace corvantis::crypto::test {

inline int freeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

inline int connectLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Whether process `pid` holds a TCP socket listening on `port`: a connect alone could reach another
// test's server that took the same free port first, while ours failed to bind.
inline bool listensOn(pid_t pid, int port) {
  std::set<std::string> inodes;
  std::error_code error;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
    const auto target = std::filesystem::read_symlink(entry.path(), error).string();
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::ifstream table("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
    const auto colon = local.find(':');
    if (state != "0A" || colon == std::string::npos) continue;
    if (std::stoi(local.substr(colon + 1), nullptr, 16) == port && inodes.count(inode)) return true;
  }
  return false;
}

// A child process run from an argument list; SIGTERM and a wait when it goes.
class ChildProcess {
 public:
  explicit ChildProcess(std::vector<std::string> arguments, bool quietOutput = true) {
    pid_ = fork();
    if (pid_ == 0) {
      // A signal the test process blocked (a signal stream made earlier) would stay blocked in
      // the child, and SIGTERM would never stop it.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      signal(SIGPIPE, SIG_DFL);
      const int null = open("/dev/null", O_RDWR);
      dup2(null, STDIN_FILENO);
      if (quietOutput) {
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
      }
      std::vector<char*> argv;
      for (auto& argument : arguments) argv.push_back(argument.data());
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { stop(); }

  pid_t pid() const { return pid_; }
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// s_server with the given extra arguments (certificate, key, versions ...), answering in -www
// mode so that it never reads its standard input.
class OpenSSLServer {
 public:
  explicit OpenSSLServer(std::vector<std::string> arguments, bool www = true) {
    for (int attempt = 0; attempt < 5 && !process_; ++attempt) {
      port_ = freeLoopbackPort();
      std::vector<std::string> command = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_)};
      if (www) command.push_back("-www");
      command.insert(command.end(), arguments.begin(), arguments.end());
      auto process = std::make_unique<ChildProcess>(command);
      // openssl can take seconds to listen on a loaded machine.
      for (int wait = 0; wait < 250; ++wait) {
        if (listensOn(process->pid(), port_)) {
          process_ = std::move(process);
          break;
        }
        if (!process->running()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }
  bool started() const { return process_ != nullptr; }
  int port() const { return port_; }

 private:
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

// DER of every certificate the server at `port` presents, leaf first; empty when none.
inline std::vector<std::vector<std::uint8_t>> fetchPeerChain(int port) {
  std::vector<std::vector<std::uint8_t>> chain;
  const int fd = connectLoopback(port);
  if (fd < 0) return chain;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) == 1) {
    STACK_OF(X509)* peer = SSL_get_peer_cert_chain(ssl);
    for (int i = 0; peer != nullptr && i < sk_X509_num(peer); ++i) {
      X509* x = sk_X509_value(peer, i);
      const int length = i2d_X509(x, nullptr);
      std::vector<std::uint8_t> der(static_cast<std::size_t>(length));
      unsigned char* cursor = der.data();
      i2d_X509(x, &cursor);
      chain.push_back(std::move(der));
    }
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  close(fd);
  return chain;
}

}  // namespace corvantis::crypto::test
