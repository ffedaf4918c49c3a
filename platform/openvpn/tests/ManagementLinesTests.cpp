#include "platform/openvpn/ManagementLines.hpp"

#include <gtest/gtest.h>

namespace platform {
namespace {

using Lines = std::vector<std::string>;

Lines readInChunks(ManagementLineReader& reader, std::string_view stream, std::size_t chunk, bool& allKept) {
  Lines lines;
  allKept = true;
  for (std::size_t at = 0; at < stream.size(); at += chunk) allKept &= reader.add(stream.substr(at, chunk), lines);
  return lines;
}

TEST(ManagementLineReader, LinesComeApartWhereverTheReadsEnd) {
  const std::string stream = ">INFO:hello\r\n>HOLD:wait\n\r\n\r\r\nlast";
  for (std::size_t chunk : {1u, 2u, 5u, 64u}) {
    ManagementLineReader reader;
    bool allKept = false;
    EXPECT_EQ(readInChunks(reader, stream, chunk, allKept), (Lines{">INFO:hello", ">HOLD:wait", "", "\r"})) << chunk;
    EXPECT_TRUE(allKept);
    EXPECT_EQ(reader.takeRest(), "last");
  }
}

// A peer that never ends its line keeps no more than the bound; the line is dropped up to its
// end and the stream reads on after it.
TEST(ManagementLineReader, AnOverlongLineIsDroppedNotKept) {
  ManagementLineReader reader;
  Lines lines;
  const std::string chunk(16384, 'x');
  bool allKept = true;
  for (int i = 0; i < 3 * 64 + 1; ++i) {
    allKept &= reader.add(chunk, lines);
    ASSERT_LE(reader.restSize(), kMaximumManagementLine);
  }
  EXPECT_FALSE(allKept);
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(reader.add("xxx\r\nSUCCESS: after\r\nhalf", lines));
  EXPECT_EQ(lines, Lines{"SUCCESS: after"});
  EXPECT_EQ(reader.takeRest(), "half");

  ManagementLineReader small(8);  // a line of 8 bytes is kept
  bool kept = true;
  EXPECT_EQ(readInChunks(small, "ok\nmuch too long\nok again\nok\n", 3, kept), (Lines{"ok", "ok again", "ok"}));
  EXPECT_FALSE(kept);
}

TEST(HelperLine, ControlResponsesAndTheAdaptersOwnCommands) {
  struct Case {
    const char* raw;
    HelperLine::Kind kind;
    const char* text;
  } cases[] = {
      {"control-response \"utun3\"\r", HelperLine::Kind::ControlResponse, "utun3"},
      {"  control-response 0  ", HelperLine::Kind::ControlResponse, "0"},
      {"control-response \"\"", HelperLine::Kind::ControlResponse, ""},
      {"control-response \"", HelperLine::Kind::ControlResponse, "\""},
      {"control-response", HelperLine::Kind::ControlResponse, ""},
      {"socket-filter enable", HelperLine::Kind::SocketFilterEnable, ""},
      {"socket-filter enable now", HelperLine::Kind::ForOpenVPN, "socket-filter enable now"},
      {" \t ", HelperLine::Kind::Blank, ""},
      {" hold release ", HelperLine::Kind::ForOpenVPN, "hold release"},
  };
  for (const auto& c : cases) {
    const auto line = HelperLine::read(c.raw);
    EXPECT_EQ(line.kind, c.kind) << c.raw;
    EXPECT_EQ(line.text, c.text) << c.raw;
  }
  EXPECT_TRUE(HelperLine::read("verifyserver ok").accepted);
  EXPECT_FALSE(HelperLine::read("verifyserver fail").accepted);
  EXPECT_EQ(HelperLine::read("log on all").log, true);
  EXPECT_EQ(HelperLine::read("state off").state, false);
  EXPECT_EQ(HelperLine::read("log 20").log, std::nullopt);
}

}  // namespace
}  // namespace platform
