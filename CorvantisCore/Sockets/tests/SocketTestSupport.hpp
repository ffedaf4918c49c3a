// Helpers shared by the socket tests: loopback addresses, event draining, thrown errors, byte
// helpers and temporary folders (socat children are tests/support/Child.hpp's).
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
#include "tests/support/Child.hpp"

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
