#include "platform/ui/Workspace.hpp"

#include <sys/wait.h>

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

bool spawnXdgOpen(const std::string& url) {
  // The dispatch threads block signals; the browser must not inherit that.
  const auto pid = spawnProcess({.arguments = {"xdg-open", url}, .searchPath = true});
  if (!pid) return false;
  std::thread([pid = *pid] { waitpid(pid, nullptr, 0); }).detach();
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
