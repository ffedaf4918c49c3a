#include "platform/openvpn/RemoteQueryNudge.hpp"

#include <algorithm>

namespace platform {

namespace {

using namespace std::chrono_literals;

// After the second begins: time(2) reads the coarse clock, a tick behind at most.
constexpr std::chrono::milliseconds kNudgeDelays[] = {5ms, 30ms, 120ms};

}  // namespace

void RemoteQueryNudge::asked(std::chrono::system_clock::time_point now, Clock::time_point) {
  secondAfterQuestion_ = std::chrono::floor<std::chrono::seconds>(now) + 1s;
  nudges_.clear();
}

void RemoteQueryNudge::answered(std::chrono::system_clock::time_point now, Clock::time_point steadyNow) {
  if (!secondAfterQuestion_) return;
  const auto untilSecond = *secondAfterQuestion_ - now;
  secondAfterQuestion_.reset();
  nudges_.clear();
  for (auto delay : kNudgeDelays) {
    const auto at = untilSecond + delay;
    // An answer that came after the second began ends the loop by itself.
    if (at > 0s) nudges_.push_back(steadyNow + std::chrono::duration_cast<Clock::duration>(at));
  }
}

std::optional<RemoteQueryNudge::Clock::time_point> RemoteQueryNudge::due() const {
  if (nudges_.empty()) return std::nullopt;
  return nudges_.front();
}

bool RemoteQueryNudge::take(Clock::time_point now) {
  if (nudges_.empty() || now < nudges_.front()) return false;
  nudges_.erase(nudges_.begin());
  return true;
}

bool RemoteQueryNudge::isEcho(std::string_view logText) {
  constexpr std::string_view echo = "MANAGEMENT: CMD ''";
  return logText.size() >= echo.size() && logText.substr(logText.size() - echo.size()) == echo;
}

}  // namespace platform
