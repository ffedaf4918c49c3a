/*
 * Turns Set-Cookie values into cookies, decides which requests a cookie goes with, and builds the
 * Cookie field. Parsing splits a value at its semicolons, collects the attributes first and
 * settles expiry, domain and path after the last one, so their order in the text does not matter.
 * Hosts and domains are lower-cased on the way in, which lets the matching functions compare plain
 * bytes. Dates pass through one clamping helper, so extreme values stay within what the clock can
 * hold. Malformed input gives no cookie or drops the one attribute; nothing here throws on
 * purpose.
 */
#include "platform/http/HTTPCookie.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <limits>

namespace platform {
namespace {

using Seconds = std::chrono::seconds;

// Counts name and value together, in bytes and without the attributes: a sum of 4096 is accepted,
// 4097 is not.
constexpr std::size_t kMaximumNameValueSize = 4096;

// Changes ASCII letters alone, whatever the locale; other bytes pass through as they are.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from `b` as `a` has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// The result is a view into the caller's text and lives no longer than that text.
std::string_view trimmedWhitespace(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Takes an unsigned char so that bytes from 0x80 up do not turn negative and count as control
// characters.
bool isControl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

// The extremes a time point can hold, a little inside so that arithmetic on them stays sound.
std::int64_t latestSeconds() {
  return std::chrono::duration_cast<Seconds>(HTTPCookie::Date::max().time_since_epoch()).count() - 86400;
}
std::int64_t earliestSeconds() {
  return std::chrono::duration_cast<Seconds>(HTTPCookie::Date::min().time_since_epoch()).count() + 86400;
}

HTTPCookie::Date dateFromSeconds(std::int64_t seconds) {
  // Clamps before converting, because the conversion to the clock's finer unit multiplies and
  // could overflow. With a 64-bit nanosecond clock, for example, a date in 1601 moves to the early
  // end, in 1677.
  seconds = std::clamp(seconds, earliestSeconds(), latestSeconds());
  return HTTPCookie::Date(std::chrono::duration_cast<HTTPCookie::Date::duration>(Seconds(seconds)));
}

bool isDateDelimiter(unsigned char c) {
  // The colon, 0x3a, is left out, so "10:18:14" stays one token, while the hyphen is in, so
  // "09-Jun-2021" falls into three.
  return c == 0x09 || (c >= 0x20 && c <= 0x2f) || (c >= 0x3b && c <= 0x40) || (c >= 0x5b && c <= 0x60) ||
         (c >= 0x7b && c <= 0x7e);
}

// 1*2DIGIT at the start of `token`, advancing it; nothing when there is no digit.
std::optional<int> leadingDigits(std::string_view& token, std::size_t minimum, std::size_t maximum) {
  // On failure `token` is left as it was. With a maximum of 2, "09" gives 9, "9th" gives 9 and
  // leaves "th", and "2021" gives nothing, which keeps a year from being taken for a day.
  std::size_t count = 0;
  int value = 0;
  while (count < token.size() && count < maximum && isDigit(token[count])) value = value * 10 + (token[count++] - '0');
  if (count < minimum) return std::nullopt;
  // More digits than allowed make the token something else.
  if (count < token.size() && isDigit(token[count])) return std::nullopt;
  token.remove_prefix(count);
  return value;
}

// Works on its own copy of the view and sets the results only when all three numbers are there, so
// a failed attempt leaves the caller's values alone. Ranges are checked later, in parseCookieDate,
// and text after the seconds is ignored.
bool parseTime(std::string_view token, int& hour, int& minute, int& second) {
  auto h = leadingDigits(token, 1, 2);
  if (!h || token.empty() || token.front() != ':') return false;
  token.remove_prefix(1);
  auto m = leadingDigits(token, 1, 2);
  if (!m || token.empty() || token.front() != ':') return false;
  token.remove_prefix(1);
  auto s = leadingDigits(token, 1, 2);
  if (!s) return false;
  hour = *h;
  minute = *m;
  second = *s;
  return true;
}

int parseMonth(std::string_view token) {
  static constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                               "jul", "aug", "sep", "oct", "nov", "dec"};
  // Three letters decide, so "June" gives 6 as "Jun" does. 0 means no month, which lets the caller
  // use the result as a condition.
  if (token.size() < 3) return 0;
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (equalsIgnoringCase(token.substr(0, 3), kMonths[i])) return static_cast<int>(i) + 1;
  }
  return 0;
}

bool isIPAddress(const std::string& host) {
  // 16 bytes hold an IPv6 address, the larger of the two forms; the contents are not used.
  unsigned char buffer[16];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

std::string requestPath(const URL& url) {
  const auto& path = url.percentEncodedPath();
  return path.empty() ? "/" : path;
}

// RFC 6265 section 5.1.4.
std::string defaultPath(const URL& url) {
  const auto& path = url.percentEncodedPath();
  if (path.empty() || path.front() != '/') return "/";
  // Cuts at the last slash: "/docs/web/index" gives "/docs/web", while "/index" gives "/" because
  // its only slash is the first character.
  const auto last = path.rfind('/');
  if (last == 0) return "/";
  return path.substr(0, last);
}

}  // namespace

std::string cookieHost(const URL& url) { return lowered(url.host().value_or("")); }

std::optional<HTTPCookie::Date> parseCookieDate(std::string_view text) {
  // Each token fills the first slot still open that accepts it, tried as time, day, month, year.
  // In "Wed, 09 Jun 2021 10:18:14 GMT", 09 becomes the day, Jun the month, 2021 the year and
  // 10:18:14 the time; Wed and GMT fit nowhere and are skipped.
  bool foundTime = false, foundDay = false, foundMonth = false, foundYear = false;
  int hour = 0, minute = 0, second = 0, day = 0, month = 0, year = 0;
  std::size_t position = 0;
  while (position < text.size()) {
    while (position < text.size() && isDateDelimiter(static_cast<unsigned char>(text[position]))) ++position;
    std::size_t end = position;
    while (end < text.size() && !isDateDelimiter(static_cast<unsigned char>(text[end]))) ++end;
    const auto token = text.substr(position, end - position);
    position = end;
    if (token.empty()) continue;
    // The time goes first, because leadingDigits would accept the 10 of "10:18:14" as a day.
    if (!foundTime && parseTime(token, hour, minute, second)) {
      foundTime = true;
      continue;
    }
    auto rest = token;
    if (!foundDay) {
      if (auto value = leadingDigits(rest, 1, 2)) {
        day = *value;
        foundDay = true;
        continue;
      }
    }
    if (!foundMonth) {
      if (const int value = parseMonth(token)) {
        month = value;
        foundMonth = true;
        continue;
      }
    }
    rest = token;
    if (!foundYear) {
      if (auto value = leadingDigits(rest, 2, 4)) {
        year = *value;
        foundYear = true;
        continue;
      }
    }
  }
  // Two-digit years: 94 becomes 1994 and 21 becomes 2021. The ranges do not meet, so a year
  // changed here is not changed again by the next line.
  if (foundYear && year >= 70 && year <= 99) year += 1900;
  if (foundYear && year >= 0 && year <= 69) year += 2000;
  if (!foundTime || !foundDay || !foundMonth || !foundYear) return std::nullopt;
  if (day < 1 || day > 31 || year < 1601 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // The check above lets day 31 through for any month; this one refuses dates the calendar lacks,
  // such as 30 February.
  if (!date.ok()) return std::nullopt;
  const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  // `days` counts from 1970-01-01, so one second past midnight on 2 January 1970 gives 1 * 86400 +
  // 1 = 86401. Days before 1970 are negative and work the same way.
  return dateFromSeconds(days * 86400 + hour * 3600 + minute * 60 + second);
}

bool cookieDomainMatches(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  // Makes sure the host is longer than the domain, which the index of the character before the
  // suffix relies on.
  if (domain.empty() || host.size() <= domain.size()) return false;
  if (host.substr(host.size() - domain.size()) != domain) return false;
  if (host[host.size() - domain.size() - 1] != '.') return false;
  return !isIPAddress(std::string(host));
}

bool cookiePathMatches(std::string_view path, std::string_view cookiePath) {
  if (path == cookiePath) return true;
  if (cookiePath.empty() || path.size() < cookiePath.size() || path.substr(0, cookiePath.size()) != cookiePath) return false;
  // The index is in range: the prefix matches and the paths differ, so `path` is longer. "/docs"
  // covers "/docs/web" but not "/docsearch".
  return cookiePath.back() == '/' || path[cookiePath.size()] == '/';
}

std::optional<HTTPCookie> HTTPCookie::parse(std::string_view setCookie, const URL& url, Date now) {
  // One control character other than tab rejects the whole value. This also keeps line breaks out
  // of the name and value, which requestHeaderFields later joins without escaping.
  if (std::any_of(setCookie.begin(), setCookie.end(), [](char c) { return isControl(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  const auto host = cookieHost(url);
  if (host.empty()) return std::nullopt;

  const auto semicolon = setCookie.find(';');
  const auto pair = setCookie.substr(0, semicolon);
  // The first "=" splits the pair, so "a=b=c" gives the name "a" and the value "b=c".
  const auto equals = pair.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  HTTPCookie cookie;
  cookie.name_ = trimmedWhitespace(pair.substr(0, equals));
  cookie.value_ = trimmedWhitespace(pair.substr(equals + 1));
  if (cookie.name_.empty() || cookie.name_.size() + cookie.value_.size() > kMaximumNameValueSize) return std::nullopt;

  // Kept apart from the cookie until the loop ends, since Max-Age wins over Expires wherever it
  // stands. A repeated attribute replaces the earlier one.
  std::optional<Date> expires;
  std::optional<Date> maxAge;
  std::optional<std::string> domain;
  std::optional<std::string> path;
  auto rest = semicolon == std::string_view::npos ? std::string_view() : setCookie.substr(semicolon + 1);
  while (!rest.empty()) {
    const auto next = rest.find(';');
    const auto attribute = rest.substr(0, next);
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    const auto attributeEquals = attribute.find('=');
    const auto attributeName = trimmedWhitespace(attribute.substr(0, attributeEquals));
    const auto attributeValue =
        attributeEquals == std::string_view::npos ? std::string_view() : trimmedWhitespace(attribute.substr(attributeEquals + 1));
    if (equalsIgnoringCase(attributeName, "expires")) {
      // An unreadable date is passed over and leaves an earlier Expires in force.
      if (auto date = parseCookieDate(attributeValue)) expires = date;
    } else if (equalsIgnoringCase(attributeName, "max-age")) {
      if (attributeValue.empty() || !(isDigit(attributeValue.front()) || attributeValue.front() == '-')) continue;
      const bool negative = attributeValue.front() == '-';
      const auto digits = negative ? attributeValue.substr(1) : attributeValue;
      if (!std::all_of(digits.begin(), digits.end(), isDigit)) continue;
      std::int64_t delta = 0;
      for (char c : digits) {
        // The cap is applied after each digit, so the next multiplication by ten cannot overflow
        // however long the number is.
        delta = std::min<std::int64_t>(delta * 10 + (c - '0'), std::int64_t{1} << 40);
      }
      if (negative || delta == 0) {
        // The earliest time makes isExpired true for any present time, which is how a server
        // deletes a cookie.
        maxAge = dateFromSeconds(earliestSeconds());
      } else {
        const auto base = std::chrono::duration_cast<Seconds>(now.time_since_epoch()).count();
        // Compares by subtraction, so the sum is formed only when it stays within the limit. A
        // base of 1000 and a Max-Age of 60 give 1060.
        maxAge = dateFromSeconds(base > latestSeconds() - delta ? latestSeconds() : base + delta);
      }
    } else if (equalsIgnoringCase(attributeName, "domain")) {
      if (attributeValue.empty()) continue;
      auto value = attributeValue;
      if (value.front() == '.') value.remove_prefix(1);
      domain = lowered(value);
    } else if (equalsIgnoringCase(attributeName, "path")) {
      if (attributeValue.empty() || attributeValue.front() != '/') {
        // Unlike an empty Domain, which is skipped, a Path that is empty or relative cancels an
        // earlier one, and the default path applies.
        path.reset();
      } else {
        path = std::string(attributeValue);
      }
    } else if (equalsIgnoringCase(attributeName, "secure")) {
      cookie.secure_ = true;
    } else if (equalsIgnoringCase(attributeName, "httponly")) {
      cookie.httpOnly_ = true;
    }
  }

  cookie.expiresDate_ = maxAge ? maxAge : expires;
  if (domain && !domain->empty() && *domain != host) {
    if (!cookieDomainMatches(host, *domain)) return std::nullopt;
    // Without a list of public suffixes, a single label (a top-level domain) is never a cookie's domain.
    if (domain->find('.') == std::string::npos) return std::nullopt;
    cookie.domain_ = *domain;
    cookie.hostOnly_ = false;
  } else {
    cookie.domain_ = host;
    // Naming the host itself as Domain opens the cookie to sub-domains, so "example.com" clears
    // the flag. A host without a dot or an IP address has none to open to and stays host-only, as
    // does a cookie without a Domain.
    cookie.hostOnly_ = !(domain && *domain == host && host.find('.') != std::string::npos && !isIPAddress(host));
  }
  cookie.path_ = path ? *path : defaultPath(url);
  return cookie;
}

std::vector<HTTPCookie> HTTPCookie::cookies(const HTTPHeaderFields& responseHeaderFields, const URL& url) {
  std::vector<HTTPCookie> cookies;
  // Read once, so that Max-Age counts from the same instant for all cookies of one reply.
  const auto now = std::chrono::system_clock::now();
  for (const auto& value : headerValues(responseHeaderFields, "Set-Cookie")) {
    if (auto cookie = parse(value, url, now)) cookies.push_back(std::move(*cookie));
  }
  return cookies;
}

// Writes what it is given, without checking expiry or URL; callers choose with isExpired and
// matches first.
HTTPHeaderFields HTTPCookie::requestHeaderFields(const std::vector<HTTPCookie>& cookies) {
  if (cookies.empty()) return {};
  std::string value;
  for (const auto& cookie : cookies) {
    if (!value.empty()) value += "; ";
    value += cookie.name_ + "=" + cookie.value_;
  }
  return {{"Cookie", std::move(value)}};
}

bool HTTPCookie::matches(const URL& url) const {
  const auto host = cookieHost(url);
  // A host-only cookie needs the exact host; others also match sub-domains. Expiry is not looked
  // at here.
  if (hostOnly_ ? host != domain_ : !cookieDomainMatches(host, domain_)) return false;
  if (!cookiePathMatches(requestPath(url), path_)) return false;
  return !secure_ || url.scheme() == "https";
}

}  // namespace platform
