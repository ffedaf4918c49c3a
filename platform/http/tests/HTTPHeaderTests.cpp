/*
 * Checks how a response head is built up from raw lines, how a list of header fields is searched
 * and edited without regard to case, and how a redirect reply turns into the next request. The
 * parser takes one line at a time and is then asked for its status code and fields, so a head is
 * written here as a list of lines and the state they must leave. The redirect cases start from one
 * shared POST request and check what survives of it: method, body, fragment and credentials. The
 * inputs are literals, so no server is needed.
 */
#include <gtest/gtest.h>

#include "platform/http/HTTPHeaderFields.hpp"
#include "platform/http/HTTPRedirect.hpp"

namespace platform {
namespace {

HTTPResponseHeadParser parse(const std::vector<std::string>& lines) {
  HTTPResponseHeadParser parser;
  for (const auto& line : lines) parser.addLine(line);
  return parser;
}

TEST(HTTPResponseHeadParserTest, KeepsTheLastHeadsFieldsInOrder) {
  // The blank line ends the 100 head and the next status line starts afresh, which is why
  // X-Interim is gone at the end. The folded line joins the value before it with a single space. A
  // line with no colon, a name with a space in it and an empty name are dropped, but an empty
  // value is kept. X-Trailer comes after the final blank line and no longer counts.
  const auto parser = parse({"HTTP/1.1 100 Continue\r\n", "X-Interim: 1\r\n", "\r\n", "HTTP/1.1 302 Found\r\n",
                             "Location: /next\r\n", "Set-Cookie: a=1\r\n", "set-cookie: b=2\r\n", "X-Folded: one\r\n",
                             "\t two\r\n", "no colon here\r\n", "Bad Name: x\r\n", ": empty\r\n", "Empty:\r\n", "\r\n",
                             "X-Trailer: late\r\n"});
  EXPECT_TRUE(parser.complete());
  EXPECT_EQ(parser.statusCode(), 302);
  const HTTPHeaderFields expected = {
      {"Location", "/next"}, {"Set-Cookie", "a=1"}, {"set-cookie", "b=2"}, {"X-Folded", "one two"}, {"Empty", ""}};
  EXPECT_EQ(parser.fields(), expected);
  // Stored names keep the spelling they came with; the lookup ignores case and joins repeated
  // fields with a comma and a space, while headerValues keeps them apart.
  EXPECT_EQ(headerValue(parser.fields(), "SET-COOKIE"), "a=1, b=2");
  EXPECT_EQ(headerValues(parser.fields(), "set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_FALSE(headerValue(parser.fields(), "X-Interim"));
}

TEST(HTTPResponseHeadParserTest, StatusLinesWithoutACodeGiveZero) {
  // A code has exactly three digits: 2000 and 20 both give 0 and are not cut or padded. The reason
  // phrase may be missing, as the 204 below shows.
  for (const std::string line : {"HTTP/1.1\r\n", "HTTP/1.1 abc\r\n", "HTTP/1.1 2000 OK\r\n", "HTTP/1.1 20\r\n"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(parse({line}).statusCode(), 0);
  }
  EXPECT_EQ(parse({"HTTP/1.0 204\r\n"}).statusCode(), 204);
}

TEST(HTTPResponseHeadParserTest, AHugeHeadIsCutAtTheLimit) {
  HTTPResponseHeadParser parser;
  parser.addLine("HTTP/1.1 200 OK\r\n");
  // One line is 7 + 1000 + 2 = 1009 bytes, so a thousand of them come to about a million. The
  // checks let the kept fields pass the limit by one line at most, and want more than 100 kept, so
  // a head that is too long is cut and not thrown away.
  const std::string line = "X-Big: " + std::string(1000, 'x') + "\r\n";
  for (int i = 0; i < 1000; ++i) parser.addLine(line);
  EXPECT_LE(parser.fields().size() * line.size(), HTTPResponseHeadParser::maximumHeadSize + line.size());
  EXPECT_GT(parser.fields().size(), 100u);
}

TEST(HTTPHeaderFieldsTest, SetReplacesEveryOccurrenceWithoutRegardToCase) {
  HTTPHeaderFields fields = {{"Cookie", "a"}, {"X", "1"}, {"cookie", "b"}};
  // The first match keeps its place and its spelling, "Cookie", and takes the new value; the later
  // "cookie" is removed. An empty optional removes the field, and a name not yet in the list goes
  // to the end.
  setHeaderValue(fields, "COOKIE", "c");
  EXPECT_EQ(fields, (HTTPHeaderFields{{"Cookie", "c"}, {"X", "1"}}));
  setHeaderValue(fields, "cookie", std::nullopt);
  EXPECT_EQ(fields, (HTTPHeaderFields{{"X", "1"}}));
  setHeaderValue(fields, "Y", "2");
  EXPECT_EQ(fields, (HTTPHeaderFields{{"X", "1"}, {"Y", "2"}}));
}

TEST(HTTPRedirectTest, ProposesTheNextRequestAsEachStatusAsks) {
  URLRequest post(*URL::parse("https://vpn.example.com/a/b?q=1#part"));
  post.httpMethod = "POST";
  post.httpBody = std::vector<std::uint8_t>{'x'};
  post.setValue("text/plain", "Content-Type");
  post.setValue("Basic abc", "Authorization");
  post.setValue("s=1", "Cookie");
  struct Case {
    int status;
    std::string location;
    std::optional<std::string> url;  // nothing: no redirect
    std::string method;
    // Stands for Content-Type as well, since a type without its body would be wrong.
    bool keepsBody;
    bool keepsCredentials;
  };
  // Relative targets resolve against /a/b, so "c" becomes /a/c and the old query is lost. The
  // fragment "part" is handed on unless the target brings its own, as "../up#new" does. Naming
  // port 443 on https is still the same origin, but another host, or a step from https to http,
  // costs the request its credentials.
  const std::vector<Case> cases = {
      {302, "c", "https://vpn.example.com/a/c#part", "GET", false, true},
      {301, "/root", "https://vpn.example.com/root#part", "GET", false, true},
      {303, "../up#new", "https://vpn.example.com/up#new", "GET", false, true},
      {307, "https://vpn.example.com:443/same", "https://vpn.example.com:443/same#part", "POST", true, true},
      {308, "https://other.example.com/", "https://other.example.com/#part", "POST", true, false},
      {302, "http://vpn.example.com/a", "http://vpn.example.com/a#part", "GET", false, false},
      {302, " /spaced \t", "https://vpn.example.com/spaced#part", "GET", false, true},
      {300, "/x", std::nullopt, "", false, false},
      {304, "/x", std::nullopt, "", false, false},
      {302, "ftp://files.example.com/", std::nullopt, "", false, false},
      {302, "javascript:alert(1)", std::nullopt, "", false, false},
      {302, "http://[::1/", std::nullopt, "", false, false},
      {302, "", std::nullopt, "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.location);
    const auto next = redirectRequest(post, c.status, {{"Location", c.location}});
    // Fatal on a mismatch, so that past the next line both optionals are known to hold a value.
    ASSERT_EQ(next.has_value(), c.url.has_value());
    if (!next) continue;
    EXPECT_EQ(next->url.string(), *c.url);
    EXPECT_EQ(next->httpMethod, c.method);
    EXPECT_EQ(next->httpBody.has_value(), c.keepsBody);
    EXPECT_EQ(next->value("Content-Type").has_value(), c.keepsBody);
    EXPECT_EQ(next->value("Authorization").has_value(), c.keepsCredentials);
    EXPECT_EQ(next->value("Cookie").has_value(), c.keepsCredentials);
    EXPECT_EQ(next->timeoutInterval, post.timeoutInterval);
  }
  // No Location, or two of them, is no redirect.
  EXPECT_FALSE(redirectRequest(post, 302, {}));
  EXPECT_FALSE(redirectRequest(post, 302, {{"Location", "/a"}, {"location", "/b"}}));
  // A HEAD stays a HEAD through a 303.
  URLRequest head(*URL::parse("http://server/"));
  head.httpMethod = "HEAD";
  EXPECT_EQ(redirectRequest(head, 303, {{"Location", "/x"}})->httpMethod, "HEAD");
}

}  // namespace
}  // namespace platform
