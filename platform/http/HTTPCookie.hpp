// HTTP cookies as RFC 6265 reads them from Set-Cookie fields, and the Cookie field made of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/URL.hpp"
#include "platform/http/HTTPHeaderFields.hpp"

namespace platform {

class HTTPCookie {
 public:
  using Date = std::chrono::system_clock::time_point;

  // One Set-Cookie value received from `url`; nothing when the cookie is to be ignored (no
  // name, no "=", a Domain the URL's host is not within). Expiry: Max-Age before Expires.
  static std::optional<HTTPCookie> parse(std::string_view setCookie, const URL& url, Date now = std::chrono::system_clock::now());
  // Every Set-Cookie field of a reply from `url`, in order; fields that give no cookie are skipped.
  static std::vector<HTTPCookie> cookies(const HTTPHeaderFields& responseHeaderFields, const URL& url);
  // {"Cookie": "name=value; name=value"} in the order given; no field for no cookies.
  static HTTPHeaderFields requestHeaderFields(const std::vector<HTTPCookie>& cookies);

  const std::string& name() const { return name_; }
  const std::string& value() const { return value_; }
  // Lower-case; with a leading "." when the cookie also goes to sub-domains.
  std::string domain() const { return hostOnly_ ? domain_ : "." + domain_; }
  const std::string& path() const { return path_; }
  // Nothing for a cookie that lasts as long as the session.
  const std::optional<Date>& expiresDate() const { return expiresDate_; }
  bool isSessionOnly() const { return !expiresDate_.has_value(); }
  bool isSecure() const { return secure_; }
  bool isHTTPOnly() const { return httpOnly_; }
  bool isHostOnly() const { return hostOnly_; }

  // RFC 6265 section 5.4: whether the cookie goes with a request for this URL.
  bool matches(const URL& url) const;
  bool isExpired(Date now = std::chrono::system_clock::now()) const { return expiresDate_ && *expiresDate_ <= now; }
  // Same name, domain and path: a newer one replaces an older one in a store.
  bool sameIdentity(const HTTPCookie& other) const {
    return name_ == other.name_ && domain_ == other.domain_ && hostOnly_ == other.hostOnly_ && path_ == other.path_;
  }

 private:
  std::string name_;
  std::string value_;
  std::string domain_;  // without the leading "."
  std::string path_;
  std::optional<Date> expiresDate_;
  bool secure_ = false;
  bool httpOnly_ = false;
  bool hostOnly_ = true;
};

// RFC 6265 section 5.1.1; nothing when the text is no date. Dates outside what a time point
// holds are moved to its ends (an old one is expired either way).
std::optional<HTTPCookie::Date> parseCookieDate(std::string_view text);
// RFC 6265 section 5.1.3 and 5.1.4.
bool cookieDomainMatches(std::string_view host, std::string_view domain);
bool cookiePathMatches(std::string_view requestPath, std::string_view cookiePath);
// The lower-case host of a URL as cookies see it; empty without one.
std::string cookieHost(const URL& url);

}  // namespace platform
