#include "platform/openvpn/EarlyHoldRelease.hpp"

#include <charconv>
#include <utility>

namespace platform {

namespace {

constexpr std::string_view kHold = ">HOLD:Waiting for hold release:";
constexpr std::string_view kReleased = "SUCCESS: hold release succeeded";

// A restart's hold: one with a pause of a second or more.
bool pausingHold(std::string_view line) {
  if (line.rfind(kHold, 0) != 0) return false;
  std::string_view number = line.substr(kHold.size());
  int seconds = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), seconds);
  return error == std::errc() && end == number.data() + number.size() && seconds >= 1;
}

}  // namespace

EarlyHoldRelease::Action EarlyHoldRelease::fromOpenVPN(std::string_view line, bool& releaseOpenVPN) {
  releaseOpenVPN = false;
  if (!enabled_) return Action::relay;
  Action action = Action::relay;
  if (line == kReleased && (ownAnswers_ > 0 || helperAnswers_ > 0)) {
    // The adapter's release went to openvpn before the hold reached the helper, so openvpn
    // answers it first.
    if (ownAnswers_ > 0) {
      --ownAnswers_;
      action = Action::drop;
    } else {
      --helperAnswers_;
    }
  } else if (!waiting_ && pausingHold(line)) {
    waiting_ = true;
    ++ownAnswers_;
    ++ownLogEchoes_;
    ++ownOutputEchoes_;
    releaseOpenVPN = true;
  } else if (waiting_ && line.rfind(">", 0) == 0) {
    kept_.emplace_back(line);
    return Action::keep;
  }
  if (waiting_ && helperReleased_ && ownAnswers_ == 0 && helperAnswers_ == 0) {
    waiting_ = helperReleased_ = false;
    released_.insert(released_.end(), kept_.begin(), kept_.end());
    kept_.clear();
  }
  return action;
}

void EarlyHoldRelease::helperReleases() {
  if (!enabled_ || !waiting_) return;
  helperReleased_ = true;
  ++helperAnswers_;
}

bool EarlyHoldRelease::takeEcho(std::string_view text, int& echoes) {
  // openvpn logs a command as it reads it, in the order given: the adapter's release first.
  constexpr std::string_view echo = "MANAGEMENT: CMD 'hold release'";
  if (echoes == 0 || text.size() < echo.size() || text.substr(text.size() - echo.size()) != echo) return false;
  --echoes;
  return true;
}

std::vector<std::string> EarlyHoldRelease::takeReleased() { return std::exchange(released_, {}); }

std::vector<std::string> EarlyHoldRelease::takeAll() {
  auto all = std::exchange(released_, {});
  all.insert(all.end(), kept_.begin(), kept_.end());
  kept_.clear();
  waiting_ = helperReleased_ = false;
  ownAnswers_ = helperAnswers_ = ownLogEchoes_ = ownOutputEchoes_ = 0;
  return all;
}

}  // namespace platform
