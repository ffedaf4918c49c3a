#include "platform/ui/Workspace.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>
#include <vector>

#include "platform/foundation/URL.hpp"

extern char** environ;

namespace platform {

namespace {

std::function<bool(const std::string&)>& opener() {
  static auto* f = new std::function<bool(const std::string&)>();
  return *f;
}

bool spawnXdgOpen(const std::string& url) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The dispatch threads block signals; the browser must not inherit that.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  std::string program = "xdg-open";
  std::vector<char*> argv{program.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return false;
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

void Workspace::setURLOpener(std::function<bool(const std::string&)> f) { opener() = std::move(f); }

}  // namespace platform
