// A private X server for tests: Xvfb started (by its PID, ended with the test process even
// when that crashes) on a display it picks itself.
#pragma once

#include "tests/support/Child.hpp"
#include "tests/support/XdotoolSupport.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

struct XServer {
  std::unique_ptr<Child> process;  // stops Xvfb by its PID when it goes
  std::string display;             // ":N"
  std::string failure;             // why there is none, when there is none
};

inline XServer startXvfb() {
  using namespace std::chrono_literals;
  XServer server;
  const std::string xvfb = platform::testing::findProgram("Xvfb");
  if (xvfb.empty()) {
    server.failure = "Xvfb is not installed";
    return server;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    server.failure = "no pipe";
    return server;
  }
  // Our environment; a moment on SIGTERM when it goes, so that Xvfb removes its socket.
  const Child::Options options{.ourEnvironment = true, .keptDescriptor = fds[1], .quietErrors = true,
                               .deathSignal = SIGKILL, .stopGrace = 1s};
  server.process = std::make_unique<Child>(options, std::vector<std::string>{xvfb, "-displayfd", std::to_string(fds[1]),
                                                                             "-screen", "0", "1024x768x24", "-nolisten",
                                                                             "tcp", "-noreset"});
  const bool started = server.process->started();
  close(fds[1]);
  std::string number;
  if (started) {
    pollfd p{fds[0], POLLIN, 0};
    char buf[32];
    while (number.find('\n') == std::string::npos && poll(&p, 1, 10000) > 0) {
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<size_t>(n));
    }
  }
  close(fds[0]);
  if (number.empty() || number.back() != '\n') {
    server.process.reset();
    server.failure = "Xvfb did not start";
    return server;
  }
  number.pop_back();
  server.display = ":" + number;
  return server;
}

}  // namespace testsupport
