// Opening web links in the user's browser: xdg-open, started with an argument vector (never a
// shell) and reaped in the background. openURL opens only http, https and mailto URLs that parse.
// The desktop's other tools (xdg-mime) run the same way, waited for. They get our standard
// descriptors and no other.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform {

class Workspace {
 public:
  // False when the URL is refused or xdg-open could not be started.
  static bool openURL(const std::string& url);
  // Takes the opening over (tests); null restores xdg-open.
  static void setURLOpener(std::function<bool(const std::string& url)> opener);
  // Whether openURL would hand the URL on.
  static bool isOpenableURL(const std::string& url);
  // For links a web page hands to the system: any scheme that parses (an authenticator's own
  // scheme, data ...), but never a file URL or one without a scheme, which could start local
  // programs. Through the same opener as openURL.
  static bool openExternalURL(const std::string& url);
  static bool isExternallyOpenableURL(const std::string& url);
  // Runs a desktop tool found on PATH to its end: what it wrote to its standard output, or
  // none when it could not start or did not exit with 0.
  static std::optional<std::string> runTool(const std::vector<std::string>& argv);
};

}  // namespace platform
