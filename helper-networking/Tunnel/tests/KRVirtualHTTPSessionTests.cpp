// The tunnelled GET's own reading of status lines and header fields, and the request it sends.
#include <gtest/gtest.h>

#include "helper-networking/Tunnel/KRVirtualHTTPSession.hpp"

using kr::KRVirtualHTTPSession;

namespace {

// Checks, without any interface or connection, how the session class splits text, turns a status
// line and header block into a response, and writes its GET request. The static calls are tested
// on plain strings; the others go through the helper below, which builds a session from a URL
// text. It dereferences the parse result unchecked, so a text that does not parse must not be
// passed.
KRVirtualHTTPSession session(const std::string& url) { return KRVirtualHTTPSession(*platform::URL::parse(url)); }

TEST(KRVirtualHTTPSession, SplitsAtEverySeparatorAndDropsEmptyPieces)
{
    using Strings = std::vector<std::string>;
    // The last argument is no cap on the number of pieces: 2 still yields four here, while 0 in
    // the next check leaves "a b" whole.
    EXPECT_EQ(KRVirtualHTTPSession::splitString("HTTP/1.1  404 Not Found", " ", 2),
              (Strings{"HTTP/1.1", "404", "Not", "Found"}));
    EXPECT_EQ(KRVirtualHTTPSession::splitString("a b", " ", 0), (Strings{"a b"}));
    EXPECT_EQ(KRVirtualHTTPSession::splitString("", " ", 0), Strings{});
    EXPECT_EQ(KRVirtualHTTPSession::splitString("   ", " ", 1), Strings{});
}

TEST(KRVirtualHTTPSession, ReadsStatusLinesByItsOwnRules)
{
    struct Case {
        const char* status;
        std::int64_t code;  // 0: no response
    };
    // 600 is still accepted while 601 and 99 are refused. The space after the code is required
    // even when no reason follows it, so "200 \r\n" passes and "200\r\n" does not. The
    // twenty-digit code does not fit 64 bits and must be refused, not wrapped.
    const Case cases[] = {
        {"HTTP/1.0 200 OK\r\n", 200}, {"HTTP/1.1 302 Found\r\n", 302}, {"HTTP/1.0 200 \r\n", 200},
        {"HTTP/1.0 600 Odd\r\n", 600}, {"HTTP/1.0 200\r\n", 0},        {"HTTP/1.0 99 Low\r\n", 0},
        {"HTTP/1.0 601 High\r\n", 0}, {"HTTP/1.0 OK 200\r\n", 0},      {"http/1.0 200 OK\r\n", 0},
        {"ICY 200 OK\r\n", 0},        {"HTTP/1.0 2x0 OK\r\n", 0},      {"HTTP/1.0 99999999999999999999 OK", 0},
    };
    const auto s = session("http://10.8.0.1/");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const auto response = s.parseStatus(c.status, "Content-Length: 5\r\n\r\n");
        if (!c.code) {
            EXPECT_EQ(response, nullptr);
            continue;
        }
        ASSERT_NE(response, nullptr);
        EXPECT_EQ(response->statusCode(), c.code);
        EXPECT_EQ(response->expectedContentLength(), 5);
        EXPECT_EQ(response->url().string(), "http://10.8.0.1/");
    }
    EXPECT_EQ(s.parseStatus("HTTP/1.1 200 OK\r\n", "")->httpVersion(), "HTTP/1.1");
}

TEST(KRVirtualHTTPSession, ReadsHeaderFieldsWithNothingTrimmed)
{
    // Only the first ": " divides a field, so the later one stays in Location's value. A lone CR
    // ends a line too, which cuts "second" off before NoSpace, and NoSpace is dropped for want of
    // a space after its colon. A repeated name keeps its last value.
    const auto fields = KRVirtualHTTPSession::parseHeaders(
        "Location: http://a/b?c=d: e\r\nX-Two: first\nX-Two: second\rNoSpace:x\r\n Lead: y\r\nEmpty: \r\n\r\n");
    const std::map<std::string, std::string> want = {
        {"Location", "http://a/b?c=d: e"}, {"X-Two", "second"}, {" Lead", "y"}, {"Empty", ""}};
    EXPECT_EQ(fields, want);
    const auto s = session("http://10.8.0.1/");
    // An unreadable length gives -1 and does not cost the caller the response.
    EXPECT_EQ(s.parseStatus("HTTP/1.0 200 OK", "Content-Length: ten\r\n")->expectedContentLength(), -1);
    EXPECT_EQ(s.parseStatus("HTTP/1.0 200 OK", "content-length: 12\r\n")->expectedContentLength(), 12);
}

TEST(KRVirtualHTTPSession, SendsAnHTTP10GetWithTheHostAndCompletedFields)
{
    auto plain = session("http://10.8.0.1");
    const auto text = plain.requestText();
    ASSERT_TRUE(text);
    EXPECT_EQ(text->rfind("GET / HTTP/1.0\r\n", 0), 0u);
    EXPECT_NE(text->find("\r\nHost: 10.8.0.1\r\n"), std::string::npos);
    EXPECT_NE(text->find("\r\nCache-Control: no-cache\r\n"), std::string::npos);
    EXPECT_NE(text->find("\r\nUser-Agent: " + KRVirtualHTTPSession::userAgent() + "\r\n"), std::string::npos);
    EXPECT_EQ(text->substr(text->size() - 4), "\r\n\r\n");

    auto kept = session("https://web.test:8443/a%20b?x=1#frag");
    // A User-Agent set by the caller is kept, but Host is replaced from the URL, without its port.
    // The escape %20 goes out as written and the fragment is not sent.
    kept.headers()["User-Agent"] = "mine";
    kept.headers()["Host"] = "stale";
    const auto second = kept.requestText();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->rfind("GET /a%20b?x=1 HTTP/1.0\r\n", 0), 0u);
    EXPECT_NE(second->find("\r\nHost: web.test\r\n"), std::string::npos);
    EXPECT_NE(second->find("\r\nUser-Agent: mine\r\n"), std::string::npos);

    EXPECT_EQ(KRVirtualHTTPSession::userAgent().rfind("Tamberlyn/", 0), 0u);
    // Other schemes give no request text, and the GET fails as well.
    EXPECT_FALSE(session("ftp://web.test/").requestText());
    EXPECT_FALSE(session("file:///etc/passwd").requestText());
    EXPECT_FALSE(session("ftp://web.test/").synchronousGETWithTimeout(5));
}

} // namespace
