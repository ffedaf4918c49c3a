#include "platform/openvpn/RemoteQueryNudge.hpp"

#include <gtest/gtest.h>

namespace platform {
namespace {

using namespace std::chrono_literals;
using Wall = std::chrono::system_clock;
using Steady = RemoteQueryNudge::Clock;

// The empty lines due after a question at `asked` and an answer at `answered` (wall-clock
// milliseconds into a second), as milliseconds after the answer.
std::vector<long long> nudgesAfter(std::optional<long long> askedMs, long long answeredMs) {
  const Wall::time_point second{std::chrono::seconds(1798000000)};
  const Steady::time_point answerSteady{std::chrono::seconds(500)};
  RemoteQueryNudge nudge;
  if (askedMs) nudge.asked(second + std::chrono::milliseconds(*askedMs));
  nudge.answered(second + std::chrono::milliseconds(answeredMs), answerSteady);
  std::vector<long long> due;
  while (auto at = nudge.due()) {
    due.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(*at - answerSteady).count());
    EXPECT_FALSE(nudge.take(*at - 1ms));
    EXPECT_TRUE(nudge.take(*at));
  }
  return due;
}

TEST(RemoteQueryNudge, EmptyLinesFollowTheSecondAfterTheQuestion) {
  struct {
    const char* title;
    std::optional<long long> asked;
    long long answered;
    std::vector<long long> due;
  } cases[] = {
      {"answered at once", 300, 305, {700, 725, 815}},
      {"asked just before the second ends", 998, 999, {6, 31, 121}},
      // openvpn's loop ends with the answer itself; a lagging coarse clock may still want one.
      {"answered in the next second", 900, 1010, {20, 110}},
      {"answered long after", 100, 2500, {}},
      {"no question", std::nullopt, 300, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(nudgesAfter(c.asked, c.answered), c.due) << c.title;
}

TEST(RemoteQueryNudge, OnlyTheEchoOfAnEmptyCommandIsHidden) {
  EXPECT_TRUE(RemoteQueryNudge::isEcho("MANAGEMENT: CMD ''"));
  EXPECT_TRUE(RemoteQueryNudge::isEcho("1798378307.123456 0 MANAGEMENT: CMD ''"));
  for (const char* text : {"MANAGEMENT: CMD 'remote ACCEPT'", "MANAGEMENT: CMD '  '", "CMD '' was sent", ""})
    EXPECT_FALSE(RemoteQueryNudge::isEcho(text)) << text;
}

}  // namespace
}  // namespace platform
