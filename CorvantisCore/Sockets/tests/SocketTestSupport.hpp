// Helpers shared by the socket tests: loopback addresses, event draining, thrown errors, byte
// helpers, temporary folders and socat children that are always reaped.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <numeric>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "CorvantisCore/Core/Data.hpp"
#include "CorvantisCore/IP/IPAddress.hpp"
#include "CorvantisCore/IP/IPHost.hpp"
#include "CorvantisCore/Sockets/SocketError.hpp"
#include "CorvantisCore/Sockets/StreamSocketEvent.hpp"
#include "platform/dispatch/CancellationToken.hpp"
#include "platform/dispatch/EventStream.hpp"

extern char** environ;

namespace corvantis {

inline void PrintTo(const StreamSocketEvent& event, std::ostream* out) {
  *out << "event " << static_cast<int>(event.kind) << " count " << event.count;
  if (event.error) *out << " error " << event.error->description();
}

}  // namespace corvantis

namespace corvantis::testing {

inline IPAddress loopback4() { return *IPAddress::fromString("127.0.0.1"); }
inline IPAddress loopback6() { return *IPAddress::fromString("::1"); }

// Everything buffered right now, without waiting.
template <typename Event>
std::vector<Event> drain(const platform::EventStream<Event>& stream) {
  std::vector<Event> events;
  while (auto event = stream.next(std::chrono::steady_clock::now())) events.push_back(std::move(*event));
  return events;
}

template <typename Event>
std::vector<typename Event::Kind> kinds(const std::vector<Event>& events) {
  std::vector<typename Event::Kind> result;
  for (const auto& event : events) result.push_back(event.kind);
  return result;
}

// The SocketError that `body` threw; a test failure, and `otherwise`, when it threw none.
template <typename F>
SocketError thrown(F&& body, SocketError otherwise = SocketError::unsupportedPlatform("none")) {
  try {
    body();
  } catch (const SocketError& error) {
    return error;
  }
  ADD_FAILURE() << "no SocketError thrown";
  return otherwise;
}

inline Data bytes(const std::string& text) { return Data(text.begin(), text.end()); }

// Receives from a stream socket until exactly `size` bytes have come.
template <typename Socket>
Data receiveExactly(Socket& socket, std::size_t size, double timeout) {
  Data result;
  while (result.size() < size) {
    auto chunk = socket.receive(static_cast<std::int64_t>(size - result.size()), timeout);
    result.insert(result.end(), chunk.begin(), chunk.end());
  }
  return result;
}

// How often consecutive bytes differ: 1 for two whole blocks of one byte each.
inline int byteSwitches(const Data& data) {
  return std::inner_product(data.begin() + 1, data.end(), data.begin(), 0, std::plus<>(),
                            [](std::uint8_t x, std::uint8_t y) { return x != y ? 1 : 0; });
}

// Runs `body` on another thread and cancels `token` 100 ms later; the future is true when body
// ended with CancellationError.
template <typename F>
std::future<bool> cancelledWhileWaiting(platform::CancellationToken& token, F body) {
  auto waiting = std::async(std::launch::async, [body] {
    try {
      body();
    } catch (const CancellationError&) {
      return true;
    }
    return false;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  token.cancel();
  return waiting;
}

// Seconds since `start`.
inline double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class TemporaryFolder {
 public:
  TemporaryFolder() {
    char pattern[] = "/tmp/socktest-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A child program with its standard input and output on pipes; killed (by its pid) and reaped
// when the object goes.
class Child {
 public:
  explicit Child(const std::vector<std::string>& arguments) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~Child() {
    closeInput();
    if (output_ >= 0) ::close(output_);
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  void write(const std::string& text) {
    if (input_ >= 0) (void)!::write(input_, text.data(), text.size());
  }
  void closeInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }
  // Standard output until it closes.
  std::string readAll() {
    std::string result;
    char buffer[4096];
    for (;;) {
      const auto n = ::read(output_, buffer, sizeof buffer);
      if (n <= 0) break;
      result.append(buffer, static_cast<std::size_t>(n));
    }
    return result;
  }
  // The exit status, or -1 when it did not end within the time.
  int waitForExit(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  bool reaped_ = false;
};

// Containers may run without IPv6, loopback included.
inline bool haveIPv6Loopback() {
  const int probe = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  sockaddr_storage storage{};
  const auto length = loopback6().toSockAddr(storage, 0);
  const bool bound = ::bind(probe, reinterpret_cast<sockaddr*>(&storage), length) == 0;
  ::close(probe);
  return bound;
}

inline bool haveSocat() { return ::access("/usr/bin/socat", X_OK) == 0; }

}  // namespace corvantis::testing
