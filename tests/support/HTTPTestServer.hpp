// Test servers on 127.0.0.1, each stopped by its PID when the object goes: the python HTTP(S)
// server beside this file, and a listener that accepts connections but never answers.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/ServerProcess.hpp"
#include "platform/foundation/URL.hpp"
#include "platform/http/URLSession.hpp"

namespace platform::test {

class HTTPTestServer {
 public:
  // With a certificate and key file: HTTPS.
  explicit HTTPTestServer(const std::string& certificateFile = {}, const std::string& keyFile = {})
      : process_(arguments(certificateFile, keyFile)), port_(process_.port()) {}

  bool started() const { return port_ > 0; }
  int port() const { return port_; }
  URL url(const std::string& pathAndQuery, bool secure = false) const {
    return *URL::parse(std::string(secure ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + pathAndQuery);
  }

 private:
  static std::vector<std::string> arguments(const std::string& certificateFile, const std::string& keyFile) {
    std::vector<std::string> list = {"python3", std::string(TAMBERLYN_SOURCE_DIR) + "/tests/support/http_test_server.py"};
    if (!certificateFile.empty()) list.insert(list.end(), {certificateFile, keyFile});
    return list;
  }
  testsupport::ServerProcess process_;
  int port_ = 0;
};

// Takes connections into its backlog and never reads or answers them.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd_, 16);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// What a completion handler got, and how often it ran.
struct Outcome {
  std::optional<std::vector<std::uint8_t>> data;
  std::shared_ptr<URLResponse> response;
  std::optional<URLError> error;
  int calls = 0;

  std::string text() const { return data ? std::string(data->begin(), data->end()) : std::string(); }
  std::shared_ptr<HTTPURLResponse> http() const { return std::dynamic_pointer_cast<HTTPURLResponse>(response); }
  std::optional<URLError::Code> code() const {
    if (!error) return std::nullopt;
    return error->code();
  }
};

// Safe to drop before the handler runs: the handler keeps what it writes to.
class OutcomeRecorder {
 public:
  DataTaskCompletionHandler handler() {
    return [state = state_](std::optional<std::vector<std::uint8_t>> data, std::shared_ptr<URLResponse> response,
                            std::optional<URLError> error) {
      std::lock_guard lock(state->mutex);
      state->outcome.data = std::move(data);
      state->outcome.response = std::move(response);
      state->outcome.error = std::move(error);
      ++state->outcome.calls;
      state->changed.notify_all();
    };
  }
  // The outcome once the handler ran, or with no calls after the limit.
  Outcome wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, limit, [&] { return state_->outcome.calls > 0; });
    return state_->outcome;
  }
  int calls() {
    std::lock_guard lock(state_->mutex);
    return state_->outcome.calls;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    Outcome outcome;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

inline Outcome load(URLSession& session, const URLRequest& request) {
  OutcomeRecorder recorder;
  session.dataTask(request, recorder.handler())->resume();
  return recorder.wait();
}

}  // namespace platform::test
