#include "platform/openvpn/EarlyHoldRelease.hpp"

#include <gtest/gtest.h>

namespace platform {
namespace {

// openvpn's lines ("o:..."), the helper's "hold release" ("h"), and what the helper gets, in
// order; "+release" where the adapter sends openvpn its own "hold release".
std::vector<std::string> run(bool enabled, const std::vector<std::string>& events) {
  EarlyHoldRelease early(enabled);
  std::vector<std::string> seen;
  for (const auto& event : events) {
    if (event == "h") {
      early.helperReleases();
      continue;
    }
    bool release = false;
    const std::string line = event.substr(2);
    const auto action = early.fromOpenVPN(line, release);
    if (release) seen.push_back("+release");
    if (action == EarlyHoldRelease::Action::relay) seen.push_back(line);
    for (const auto& kept : early.takeReleased()) seen.push_back(kept);
  }
  for (const auto& kept : early.takeAll()) seen.push_back("left " + kept);
  return seen;
}

TEST(EarlyHoldRelease, APausingHoldIsReleasedAtOnceAndItsQueryShownAfterTheHelpersRelease) {
  const std::string hold = ">HOLD:Waiting for hold release:2";
  const std::string answer = "SUCCESS: hold release succeeded";
  struct {
    const char* title;
    bool enabled;
    std::vector<std::string> events;
    std::vector<std::string> seen;
  } cases[] = {
      {"a restart's hold",
       true,
       {"o:" + hold, "o:" + answer, "o:>LOG:1,,MANAGEMENT: CMD 'hold release'", "o:>REMOTE:a,1194,udp", "o:END",
        "h", "o:" + answer, "o:>LOG:2,,later"},
       {"+release", hold, "END", answer, ">LOG:1,,MANAGEMENT: CMD 'hold release'", ">REMOTE:a,1194,udp",
        ">LOG:2,,later"}},
      {"the helper releases before openvpn answers the adapter",
       true,
       {"o:" + hold, "h", "o:" + answer, "o:>REMOTE:a,1194,udp", "o:" + answer},
       {"+release", hold, answer, ">REMOTE:a,1194,udp"}},
      {"the first hold waits for nobody", true, {"o:>HOLD:Waiting for hold release:0", "h", "o:" + answer},
       {">HOLD:Waiting for hold release:0", answer}},
      {"without the remote query", false, {"o:" + hold, "o:>REMOTE:a,1194,udp", "h", "o:" + answer},
       {hold, ">REMOTE:a,1194,udp", answer}},
      {"openvpn ends before the helper releases", true, {"o:" + hold, "o:" + answer, "o:>REMOTE:a,1194,udp"},
       {"+release", hold, "left >REMOTE:a,1194,udp"}},
      {"a hold's text that is no pause", true, {"o:>HOLD:Waiting for hold release:x", "o:>REMOTE:a,1194,udp"},
       {">HOLD:Waiting for hold release:x", ">REMOTE:a,1194,udp"}},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.enabled, c.events), c.seen) << c.title;
}

TEST(EarlyHoldRelease, TheLogOfItsOwnReleaseIsLeftOutOncePerOutput) {
  EarlyHoldRelease early(true);
  EXPECT_FALSE(early.ownLogEcho("MANAGEMENT: CMD 'hold release'"));  // the helper's own, before any
  bool release = false;
  early.fromOpenVPN(">HOLD:Waiting for hold release:1", release);
  ASSERT_TRUE(release);
  EXPECT_FALSE(early.ownLogEcho("MANAGEMENT: CMD 'state on'"));
  EXPECT_TRUE(early.ownLogEcho("MANAGEMENT: CMD 'hold release'"));
  EXPECT_FALSE(early.ownLogEcho("MANAGEMENT: CMD 'hold release'"));  // the helper's
  EXPECT_TRUE(early.ownOutputEcho("1798380698.120000 0 MANAGEMENT: CMD 'hold release'"));
  EXPECT_FALSE(early.ownOutputEcho("1798380698.120001 0 MANAGEMENT: CMD 'hold release'"));
}

}  // namespace
}  // namespace platform
