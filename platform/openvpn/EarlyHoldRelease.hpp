#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// With --management-query-remote and --management-hold, openvpn asks ">REMOTE:" right after each
// hold is released, and an answered query still waits out the second it began in
// (RemoteQueryNudge.hpp). At a restart the hold carries openvpn's pause before the next attempt
// (">HOLD:Waiting for hold release:N", N of at least 1), which the helper waits out before it
// releases the hold. So there the adapter releases openvpn's hold at once and keeps openvpn's
// notifications (lines that begin with ">") back until openvpn has answered the helper's own
// "hold release": by then the query's second is over, and the helper's answer goes through at
// once. openvpn still asks and applies every answer itself; the helper sees the same lines in the
// same order, the answer to the adapter's own "hold release" left out.
class EarlyHoldRelease {
 public:
  enum class Action { relay, keep, drop };

  explicit EarlyHoldRelease(bool enabled) : enabled_(enabled) {}

  // A line of openvpn's. `releaseOpenVPN` is set when the adapter is to send "hold release".
  // After each line, takeReleased() gives the kept lines that may follow it.
  Action fromOpenVPN(std::string_view line, bool& releaseOpenVPN);
  // The helper's "hold release", which goes to openvpn as always.
  void helperReleases();
  std::vector<std::string> takeReleased();
  // openvpn's log text of an answer to the adapter's own release, once for each such release on
  // each of its two outputs (its management log and its standard output): left out too.
  bool ownLogEcho(std::string_view text) { return takeEcho(text, ownLogEchoes_); }
  bool ownOutputEcho(std::string_view text) { return takeEcho(text, ownOutputEchoes_); }
  // Everything kept, when openvpn or the helper is gone.
  std::vector<std::string> takeAll();

 private:
  static bool takeEcho(std::string_view text, int& echoes);

  const bool enabled_;
  bool waiting_ = false;     // openvpn released early; the helper's release not yet answered
  bool helperReleased_ = false;
  int ownAnswers_ = 0;       // openvpn's answers still to come to the adapter's releases: left out
  int helperAnswers_ = 0;    // ... and to the helper's releases meanwhile: relayed
  int ownLogEchoes_ = 0;
  int ownOutputEchoes_ = 0;
  std::vector<std::string> kept_;
  std::vector<std::string> released_;
};

}  // namespace platform
