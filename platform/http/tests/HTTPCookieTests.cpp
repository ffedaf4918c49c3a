#include <gtest/gtest.h>

#include "platform/http/HTTPCookie.hpp"
#include "platform/http/HTTPCookieStorage.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

URL url(const std::string& text) { return *URL::parse(text); }

Clock::time_point utc(int year, unsigned month, unsigned day, int hour, int minute, int second) {
  return std::chrono::sys_days(std::chrono::year(year) / std::chrono::month(month) / std::chrono::day(day)) +
         std::chrono::hours(hour) + std::chrono::minutes(minute) + std::chrono::seconds(second);
}

TEST(CookieDateTest, ReadsTheFormsServersSendAndRefusesTheRest) {
  struct Case {
    std::string text;
    std::optional<Clock::time_point> date;
  };
  const std::vector<Case> cases = {
      {"Wed, 21 Oct 2015 07:28:00 GMT", utc(2015, 10, 21, 7, 28, 0)},
      {"Wednesday, 21-Oct-15 07:28:00 GMT", utc(2015, 10, 21, 7, 28, 0)},  // two-digit years below 70 are 20xx
      {"Thu, 01-Jan-70 00:00:01 GMT", utc(1970, 1, 1, 0, 0, 1)},
      {"Sun Nov  6 08:49:37 1994", utc(1994, 11, 6, 8, 49, 37)},          // asctime order
      {"6 november 1994 8:9:7", utc(1994, 11, 6, 8, 9, 7)},
      {"Fri, 29 Feb 2008 12:00:00 GMT", utc(2008, 2, 29, 12, 0, 0)},
      {"Sat, 29 Feb 2009 12:00:00 GMT", std::nullopt},  // no such day
      {"Wed, 32 Oct 2015 07:28:00 GMT", std::nullopt},
      {"Wed, 21 Oct 2015 24:00:00 GMT", std::nullopt},
      {"Wed, 21 Oct 1600 07:28:00 GMT", std::nullopt},
      {"Wed, 21 Oct 2015", std::nullopt},  // no time
      {"21 2015 07:28:00", std::nullopt},  // no month
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseCookieDate(c.text), c.date);
  }
  // Beyond what a time point holds: moved to its end, never wrapped round into the past.
  const auto far = parseCookieDate("Fri, 31 Dec 9999 23:59:59 GMT");
  ASSERT_TRUE(far);
  EXPECT_GT(*far, utc(2200, 1, 1, 0, 0, 0));
}

TEST(HTTPCookieTest, ParsesNameValueAndAttributes) {
  const auto now = utc(2026, 1, 1, 0, 0, 0);
  const auto from = url("https://vpn.example.com/auth/login");
  struct Case {
    std::string setCookie;
    std::string name, value, domain, path;
    std::optional<Clock::time_point> expires;
    bool secure = false, httpOnly = false;
  };
  const std::vector<Case> cases = {
      {"wg_samld_session_id=abc123", "wg_samld_session_id", "abc123", "vpn.example.com", "/auth"},
      {" a = b ; Path=/x; Secure; HttpOnly", "a", "b", "vpn.example.com", "/x", std::nullopt, true, true},
      {"a=b; path=relative", "a", "b", "vpn.example.com", "/auth"},
      {"a=b=c; Domain=.Example.COM", "a", "b=c", ".example.com", "/auth"},
      {"a=b; Domain=vpn.example.com", "a", "b", ".vpn.example.com", "/auth"},
      {"a=; Max-Age=60", "a", "", "vpn.example.com", "/auth", now + 60s},
      {"a=b; Expires=Wed, 21 Oct 2026 07:28:00 GMT; Max-Age=10", "a", "b", "vpn.example.com", "/auth", now + 10s},
      {"a=b; Expires=Wed, 21 Oct 2026 07:28:00 GMT", "a", "b", "vpn.example.com", "/auth", utc(2026, 10, 21, 7, 28, 0)},
      {"a=b; Expires=never; Max-Age=soon", "a", "b", "vpn.example.com", "/auth"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setCookie);
    const auto cookie = HTTPCookie::parse(c.setCookie, from, now);
    ASSERT_TRUE(cookie);
    EXPECT_EQ(cookie->name(), c.name);
    EXPECT_EQ(cookie->value(), c.value);
    EXPECT_EQ(cookie->domain(), c.domain);
    EXPECT_EQ(cookie->path(), c.path);
    EXPECT_EQ(cookie->expiresDate(), c.expires);
    EXPECT_EQ(cookie->isSessionOnly(), !c.expires);
    EXPECT_EQ(cookie->isSecure(), c.secure);
    EXPECT_EQ(cookie->isHTTPOnly(), c.httpOnly);
  }
  // A Max-Age beyond what a time point holds lasts as long as one can.
  const auto lasting = HTTPCookie::parse("a=b; Max-Age=99999999999999999999999", from, now);
  ASSERT_TRUE(lasting && lasting->expiresDate());
  EXPECT_GT(*lasting->expiresDate(), utc(2200, 1, 1, 0, 0, 0));
  // Max-Age of zero or less: expired at once.
  EXPECT_TRUE(HTTPCookie::parse("a=b; Max-Age=0", from, now)->isExpired(now));
  EXPECT_TRUE(HTTPCookie::parse("a=b; Max-Age=-5", from, now)->isExpired(now));
}

TEST(HTTPCookieTest, IgnoresCookiesThatMustNotBeKept) {
  const auto from = url("https://vpn.example.com/");
  for (const std::string& text : std::vector<std::string>{"novalue", "=b", "  =b", "a=b; Domain=other.com", "a=b; Domain=example.org",
                                 "a=b; Domain=com", "a=b\x01", "a=b; Domain=ample.com", std::string(5000, 'x') + "=1"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(HTTPCookie::parse(text, from));
  }
  // An IP address host takes no domain cookie.
  EXPECT_FALSE(HTTPCookie::parse("a=b; Domain=0.0.1", url("http://127.0.0.1/")));
  const auto exact = HTTPCookie::parse("a=b; Domain=127.0.0.1", url("http://127.0.0.1/"));
  ASSERT_TRUE(exact);
  EXPECT_TRUE(exact->isHostOnly());
}

TEST(HTTPCookieTest, ReadsEverySetCookieFieldAndMakesTheRequestHeader) {
  const HTTPHeaderFields fields = {
      {"Content-Type", "text/html"}, {"set-cookie", "a=1"}, {"Set-Cookie", "bad"}, {"SET-COOKIE", "b=2; Path=/"}};
  const auto cookies = HTTPCookie::cookies(fields, url("http://server/x"));
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_EQ(HTTPCookie::requestHeaderFields(cookies), (HTTPHeaderFields{{"Cookie", "a=1; b=2"}}));
  EXPECT_TRUE(HTTPCookie::requestHeaderFields({}).empty());
}

TEST(HTTPCookieTest, MatchesDomainPathAndScheme) {
  const auto host = *HTTPCookie::parse("h=1; Path=/docs", url("https://example.com/"));
  const auto domain = *HTTPCookie::parse("d=1; Domain=example.com; Path=/", url("https://example.com/"));
  const auto secure = *HTTPCookie::parse("s=1; Secure; Path=/", url("https://example.com/"));
  struct Case {
    std::string url;
    bool host, domain, secure;
  };
  const std::vector<Case> cases = {
      {"https://example.com/docs", true, true, true},
      {"https://example.com/docs/web/", true, true, true},
      {"https://example.com/docsets", false, true, true},
      {"https://example.com/", false, true, true},
      {"https://sub.example.com/docs", false, true, false},
      {"https://EXAMPLE.com/docs", true, true, true},
      {"http://example.com/docs", true, true, false},
      {"https://badexample.com/docs", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(host.matches(url(c.url)), c.host);
    EXPECT_EQ(domain.matches(url(c.url)), c.domain);
    EXPECT_EQ(secure.matches(url(c.url)), c.secure);
  }
}

TEST(HTTPCookieStorageTest, ReplacesExpiresOrdersAndRefuses) {
  HTTPCookieStorage jar;
  const auto from = url("https://example.com/a/b/page");
  const auto set = [&](const std::string& text) { jar.setCookies({*HTTPCookie::parse(text, from)}); };
  set("short=1; Path=/");
  set("long=1; Path=/a/b");
  set("middle=1; Path=/a");
  set("short=2; Path=/");  // replaces, keeping its place among the equally long
  set("other=1; Path=/");
  const auto names = [&](const std::string& at) {
    std::string text;
    for (const auto& cookie : jar.cookies(url(at))) text += cookie.name() + "=" + cookie.value() + " ";
    return text;
  };
  EXPECT_EQ(names("https://example.com/a/b/c"), "long=1 middle=1 short=2 other=1 ");
  EXPECT_EQ(names("https://example.com/x"), "short=2 other=1 ");

  set("other=1; Path=/; Max-Age=0");  // an expired cookie only removes its twin
  set("fresh=1; Path=/; Max-Age=0");
  EXPECT_EQ(names("https://example.com/x"), "short=2 ");
  EXPECT_EQ(jar.cookies().size(), 3u);

  jar.setCookieAcceptPolicy(HTTPCookieStorage::AcceptPolicy::never);
  set("refused=1; Path=/");
  jar.setCookie(*HTTPCookie::parse("refused=1", from));
  EXPECT_EQ(jar.cookies().size(), 3u);

  jar.deleteCookie(*HTTPCookie::parse("short=x; Path=/", from));
  EXPECT_EQ(names("https://example.com/x"), "");
}

TEST(HTTPCookieStorageTest, StaysBoundedWhateverServersSet) {
  HTTPCookieStorage jar;
  const auto from = url("https://example.com/");
  for (std::size_t i = 0; i < HTTPCookieStorage::maximumCookieCount + 10; ++i) {
    jar.setCookies({*HTTPCookie::parse("c" + std::to_string(i) + "=1", from)});
  }
  const auto cookies = jar.cookies();
  EXPECT_EQ(cookies.size(), HTTPCookieStorage::maximumCookieCount);
  EXPECT_EQ(cookies.front().name(), "c10");  // the oldest went first
}

}  // namespace
}  // namespace platform
