/*
 * Exercises named pasteboards: declaring types, storing strings, and passing file paths as a URI
 * list. A new declaration starts the content afresh under its own owner, and a string is accepted
 * just for a declared type. The second test writes paths, reads them back, then feeds hand-written
 * lists straight to the parser.
 */
#include <gtest/gtest.h>

#include "platform/ui/Pasteboard.hpp"

using namespace platform;

namespace {

TEST(Pasteboard, DeclaringTypesReplacesContentAndOnlyDeclaredTypesTakeData) {
  auto pb = Pasteboard::withName("test declare");
  EXPECT_EQ(Pasteboard::withName("test declare"), pb);
  int owner = 0, other = 0;
  // The second "a" is dropped. The returned count is kept because the next declaration must give
  // exactly one more.
  long first = pb->declareTypes({"a", "b", "a"}, &owner);
  EXPECT_EQ(pb->types(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(pb->owner(), &owner);
  EXPECT_TRUE(pb->setString("one", "a"));
  EXPECT_FALSE(pb->setString("two", "c"));
  EXPECT_EQ(pb->stringForType("a"), "one");
  EXPECT_EQ(pb->stringForType("b"), std::nullopt);  // declared, never set
  // The caller's order wins over the declared one, and "b" qualifies though it holds no data.
  EXPECT_EQ(pb->availableTypeFromArray({"c", "b", "a"}), "b");
  EXPECT_EQ(pb->declareTypes({"c"}, &other), first + 1);
  EXPECT_EQ(pb->stringForType("a"), std::nullopt);
  EXPECT_EQ(pb->owner(), &other);
  EXPECT_FALSE(pb->availableTypeFromArray({"a", "b"}));
}

TEST(Pasteboard, FileURLsRoundTripAndTheListGivesOnlyLocalFileURLs) {
  auto pb = Pasteboard::withName("test files");
  pb->writeFileURLs({"/home/u/My VPN.ovpn", "relative.ovpn", "/tmp/100%.conf"});
  EXPECT_EQ(pb->readFileURLs(), (std::vector<std::filesystem::path>{"/home/u/My VPN.ovpn", "/tmp/100%.conf"}));
  // The relative path is left out, and a literal % becomes %25 so that reading can decode it.
  EXPECT_EQ(pb->stringForType(), "file:///home/u/My%20VPN.ovpn\r\nfile:///tmp/100%25.conf\r\n");

  struct Case {
    const char* list;
    std::vector<std::filesystem::path> paths;
  };
  const Case cases[] = {
      {"file:///a\nfile:///b\n", {"/a", "/b"}},
      {"file:///a", {"/a"}},  // no line end after the last
      {"# comment\r\n\r\nfile://localhost/c\r\n", {"/c"}},
      {"FILE:///d", {"/d"}},
      {"file:/e", {"/e"}},
      {"file://host/f\nhttp://x/g\nmailto:a@b\n/plain/path\n", {}},
      {"file:///bad%zz\nfile:///nul%00here\nfile:///a%2Fb\n", {"/a/b"}},
      {"file://\nfile:\n\r\n\n", {}},
      {"file:///with space\n", {}},  // not a URL
  };
  for (const Case& c : cases) EXPECT_EQ(fileURLsFromURIList(c.list), c.paths) << c.list;
}

}  // namespace
