#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// What one script call of openvpn hands the adapter: the hook's kind ("up", "route-up" ...),
// openvpn's arguments and its environment. The request is a line with the kind, one line
// "A" + argument and one line "E" + NAME=value each, and an empty line; backslash and line
// feed inside a value are escaped as \\ and \n. The adapter answers with one line holding the
// exit status in decimal.
//
// The hook reaches the adapter only through the descriptor that openvpn inherited from it and
// hands to its scripts (kHookDescriptor, named on the hook's command line): one end of a
// sequenced-packet socket pair per task. On it the hook passes the adapter one end of a new
// stream socket pair (SCM_RIGHTS, with one byte) and speaks the request on the other end. No
// file or name leads to it, so a process that holds no copy of the descriptor (another task's
// openvpn, anything else of the daemon account) cannot ask, unless it may trace this task's
// openvpn or hook.
inline constexpr int kHookDescriptor = 3;

struct HookRequest {
  std::string kind;
  std::vector<std::string> arguments;
  std::map<std::string, std::string> environment;

  std::string encode() const;
  // Whether a word or a variable holds a line break or NUL: openvpn sends printable values
  // only, and the lines the adapter writes to the helper could not carry them.
  bool breaksLines() const;
  // Reads one complete request from the front of the text; none while it is incomplete or
  // when it is malformed (malformed is set then).
  static std::optional<HookRequest> decode(std::string_view text, bool& malformed);
};

// The hook mode of the program: sends the request through the descriptor whose number is
// given and returns the status the adapter answers, 1 when the adapter cannot be reached.
int runHook(const std::string& descriptor, const std::string& kind, const std::vector<std::string>& arguments,
            char** environment);

}  // namespace platform
