#include "platform/ui/Workspace.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "platform/foundation/Spawn.hpp"
#include "platform/foundation/URL.hpp"

namespace platform {

namespace {

std::function<bool(const std::string&)>& opener() {
  static auto* f = new std::function<bool(const std::string&)>();
  return *f;
}

// Starts `args` from PATH with standard output into `outputFd` when one is given; 0 when it
// could not start. The dispatch threads block signals; the child must not inherit that. Nor
// any descriptor but 0 to 2: the browser it starts lives on, and a listening socket it held
// would keep our port taken.
pid_t spawnTool(const std::vector<std::string>& args, int outputFd = -1) {
  SpawnOptions options{.arguments = args, .searchPath = true};
  options.closeOtherDescriptors = true;
  if (outputFd >= 0) options.standardOutput = ChildDescriptor::from(outputFd);
  return spawnProcess(options).value_or(0);
}

bool spawnXdgOpen(const std::string& url) {
  pid_t pid = spawnTool({"xdg-open", url});
  if (pid == 0) return false;
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  return true;
}

}  // namespace

bool Workspace::isOpenableURL(const std::string& url) {
  // A leading "-" would read as an option of xdg-open; parse() refuses it and control bytes.
  auto parsed = URL::parse(url);
  if (!parsed) return false;
  const std::string& scheme = parsed->scheme();
  if (scheme == "mailto") return !parsed->path().empty();
  return (scheme == "http" || scheme == "https") && parsed->host() && !parsed->host()->empty();
}

bool Workspace::openURL(const std::string& url) {
  if (!isOpenableURL(url)) return false;
  if (opener()) return opener()(url);
  return spawnXdgOpen(url);
}

bool Workspace::isExternallyOpenableURL(const std::string& url) {
  auto parsed = URL::parse(url);
  return parsed && !parsed->scheme().empty() && parsed->scheme() != "file";
}

bool Workspace::openExternalURL(const std::string& url) {
  if (!isExternallyOpenableURL(url)) return false;
  if (opener()) return opener()(url);
  return spawnXdgOpen(url);
}

std::optional<std::string> Workspace::runTool(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::nullopt;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  pid_t pid = spawnTool(argv, fds[1]);
  close(fds[1]);
  std::string output;
  if (pid != 0) {
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      output.append(buffer, static_cast<size_t>(n));
    }
  }
  close(fds[0]);
  if (pid == 0) return std::nullopt;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return output;
}

void Workspace::setURLOpener(std::function<bool(const std::string&)> f) { opener() = std::move(f); }

}  // namespace platform
