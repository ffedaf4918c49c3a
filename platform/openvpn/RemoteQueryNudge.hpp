#pragma once

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

namespace platform {

// openvpn 2.6, having asked ">REMOTE:" (--management-query-remote), runs its management loop until
// the wall-clock second after the one it asked in has begun, and when no input comes it waits a
// whole second before it looks at the clock again: an answer given at once still costs about a
// second. Input that arrives after that second has begun ends the loop at once, and an empty line
// is input that openvpn does nothing with. So once the helper's answer has gone to openvpn, the
// adapter sends empty lines just after that second begins (a few, for openvpn reads the coarse
// clock, which may lag). openvpn still applies every answer itself; only its idle wait is cut,
// to what is left of the second the question was asked in.
class RemoteQueryNudge {
 public:
  using Clock = std::chrono::steady_clock;

  // openvpn's ">REMOTE:" line went by.
  void asked(std::chrono::system_clock::time_point now = std::chrono::system_clock::now(),
             Clock::time_point steadyNow = Clock::now());
  // The helper's "remote ..." went to openvpn.
  void answered(std::chrono::system_clock::time_point now = std::chrono::system_clock::now(),
                Clock::time_point steadyNow = Clock::now());
  std::optional<Clock::time_point> due() const;
  // True when an empty line is due by `now`; each due line is taken once.
  bool take(Clock::time_point now = Clock::now());
  // openvpn's log line for an empty command, which only the nudges send (the helper's blank
  // lines never reach openvpn): not for the helper's eyes.
  static bool isEcho(std::string_view logText);

 private:
  std::optional<std::chrono::system_clock::time_point> secondAfterQuestion_;
  std::vector<Clock::time_point> nudges_;
};

}  // namespace platform
