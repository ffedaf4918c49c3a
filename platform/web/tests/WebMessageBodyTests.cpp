/*
 * Turns page JSON into message bodies with webMessageBodyFromJSON and compares them as text.
 * bodyOf carries the round trip: it reads the text, then writes the body back through jsonData.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/foundation/PropertyListJSON.hpp"
#include "platform/web/WebMessageBody.hpp"

using namespace platform;

namespace {

// What a page's JSON becomes, written back as JSON; "none" for no body.
std::string bodyOf(const std::string& json) {
  auto body = webMessageBodyFromJSON(json);
  if (!body) return "none";
  const Data out = jsonData(*body);
  return std::string(out.begin(), out.end());
}

TEST(WebMessageBody, NullsAreDroppedAndWhatCannotBeReadGivesNoBody) {
  // Objects come back with their keys sorted, so the expected texts put data before type although
  // the input has type first.
  struct Case {
    const char* json;
    const char* body;
  } cases[] = {
      {R"({"type":"X","data":null})", R"({"type":"X"})"},
      {R"({"type":"X","data":{"a":"b","c":null,"d":[1,null,true]}})", R"({"data":{"a":"b","d":[1,true]},"type":"X"})"},
      {"[null,null]", "[]"},
      {R"("text")", R"("text")"},
      {"2.5", "2.5"},
      {"null", "none"},
      {"", "none"},
      {R"({"type":)", "none"},
      {R"({"a":1} trailing)", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(bodyOf(c.json), c.body) << c.json;
}

TEST(WebMessageBody, AHostileNestingGivesNoBody) {
  EXPECT_EQ(bodyOf(std::string(100000, '[') + std::string(100000, ']')), "none");
  // A hundred levels still give a body, so the refusal above comes from depth and not from nesting
  // as such.
  EXPECT_NE(bodyOf(std::string(100, '[') + std::string(100, ']')), "none");
}

}  // namespace
