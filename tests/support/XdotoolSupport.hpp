// Programs on the PATH and xdotool on the display of DISPLAY, for whatever drives the live host
// from outside: its windows found by the application's pid, their sizes, and clicks on them.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace platform::testing {

inline std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::filesystem::path candidate = std::filesystem::path(dirs.substr(start, end - start)) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

// What a program prints, a line each, without empty lines; nothing when it cannot start. The
// arguments go to it as they are (no shell), and it gets 10 seconds.
inline std::vector<std::string> programLines(const std::string& program, const std::vector<std::string>& arguments) {
  if (program.empty()) return {};
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  const pid_t child = fork();
  if (child < 0) {
    close(out[0]);
    close(out[1]);
    return {};
  }
  if (child == 0) {
    dup2(out[1], 1);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buffer[512];
  for (pollfd p{out[0], POLLIN, 0}; poll(&p, 1, 10000) > 0;) {
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(out[0]);
  if (waitpid(child, nullptr, WNOHANG) != child) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

inline std::vector<std::string> xdotoolLines(const std::vector<std::string>& arguments) {
  return programLines(findProgram("xdotool"), arguments);
}

inline std::vector<std::string> visibleWindowsOf(pid_t pid) {
  return xdotoolLines({"search", "--onlyvisible", "--pid", std::to_string(pid)});
}

// WIDTH and HEIGHT of a window as xdotool reports them; zeros when it cannot.
inline std::pair<int, int> windowSize(const std::string& window) {
  int width = 0, height = 0;
  for (const auto& line : xdotoolLines({"getwindowgeometry", "--shell", window})) {
    if (line.rfind("WIDTH=", 0) == 0) width = std::atoi(line.c_str() + 6);
    if (line.rfind("HEIGHT=", 0) == 0) height = std::atoi(line.c_str() + 7);
  }
  return {width, height};
}

// A click of the first button at (x, y) inside the window, the pointer moved there first.
inline void clickWindowAt(const std::string& window, int x, int y) {
  xdotoolLines({"mousemove", "--sync", "--window", window, std::to_string(x), std::to_string(y)});
  // The window's pointer tracking sees the move before the click.
  usleep(300 * 1000);
  xdotoolLines({"click", "1"});
}

}  // namespace platform::testing
