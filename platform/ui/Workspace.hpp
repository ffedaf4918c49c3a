// Opening web links in the user's browser: xdg-open, started with an argument vector (never a
// shell) and reaped in the background. Only http, https and mailto URLs that parse are opened.
#pragma once

#include <functional>
#include <string>

namespace platform {

class Workspace {
 public:
  // False when the URL is refused or xdg-open could not be started.
  static bool openURL(const std::string& url);
  // Takes the opening over (tests); null restores xdg-open.
  static void setURLOpener(std::function<bool(const std::string& url)> opener);
  // Whether openURL would hand the URL on.
  static bool isOpenableURL(const std::string& url);
};

}  // namespace platform
