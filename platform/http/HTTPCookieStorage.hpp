// A session's cookie jar: what replies set, kept by name, domain and path, and handed back to
// the requests they match (RFC 6265 section 5.3 and 5.4). Safe to use from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/foundation/URL.hpp"
#include "platform/http/HTTPCookie.hpp"

namespace platform {

class HTTPCookieStorage {
 public:
  enum class AcceptPolicy { always, never };
  // Oldest cookies go first beyond this many, so that no server can grow the jar without bound.
  static constexpr std::size_t maximumCookieCount = 3000;

  AcceptPolicy cookieAcceptPolicy() const;
  void setCookieAcceptPolicy(AcceptPolicy policy);

  // Stores what the accept policy allows: a cookie replaces the one of the same name, domain
  // and path (keeping its creation order), and an expired one only removes its older twin.
  void setCookies(const std::vector<HTTPCookie>& cookies);
  void setCookie(const HTTPCookie& cookie);  // also only when the policy accepts cookies
  void deleteCookie(const HTTPCookie& cookie);
  // The unexpired cookies for a request to `url`: longer paths first, then older ones first.
  std::vector<HTTPCookie> cookies(const URL& url);
  std::vector<HTTPCookie> cookies();

 private:
  struct Entry {
    HTTPCookie cookie;
    std::uint64_t created;
  };
  void store(const HTTPCookie& cookie);

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  std::uint64_t nextCreated_ = 0;
  AcceptPolicy policy_ = AcceptPolicy::always;
};

}  // namespace platform
