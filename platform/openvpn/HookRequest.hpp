#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// What one script call of openvpn hands the adapter: the hook's kind ("up", "route-up" ...),
// openvpn's arguments and its environment. On the adapter's private hook socket the request
// is a line with the kind, one line "A" + argument and one line "E" + NAME=value each, and an
// empty line; backslash and line feed inside a value are escaped as \\ and \n. The adapter
// answers with one line holding the exit status in decimal.
struct HookRequest {
  std::string kind;
  std::vector<std::string> arguments;
  std::map<std::string, std::string> environment;

  std::string encode() const;
  // Reads one complete request from the front of the text; none while it is incomplete or
  // when it is malformed (malformed is set then).
  static std::optional<HookRequest> decode(std::string_view text, bool& malformed);
};

// The hook mode of the program: sends the request to the adapter's socket and returns the
// status it answers, 1 when the adapter cannot be reached.
int runHook(const std::string& socketPath, const std::string& kind, const std::vector<std::string>& arguments,
            char** environment);

}  // namespace platform
