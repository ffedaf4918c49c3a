/*
 * Works out the follow-up request for a redirect reply, without sending anything. The target is
 * resolved and vetted first, then a copy of the old request is adjusted for method, body and
 * origin, so time-out, cookie flag and body limit carry over.
 */
#include "platform/http/HTTPRedirect.hpp"

namespace platform {
namespace {

bool sameOrigin(const URL& a, const URL& b) {
  // An explicit default port equals an absent one: https with 443 matches https with none.
  const auto port = [](const URL& url) -> int {
    if (url.port()) return *url.port();
    return url.scheme() == "https" ? 443 : 80;
  };
  return a.scheme() == b.scheme() && a.host() == b.host() && port(a) == port(b);
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<URLRequest> redirectRequest(const URLRequest& request, int statusCode, const HTTPHeaderFields& responseFields) {
  if (statusCode != 301 && statusCode != 302 && statusCode != 303 && statusCode != 307 && statusCode != 308) {
    return std::nullopt;
  }
  // Separate values show a repeated Location, which a joined value would hide.
  const auto locations = headerValues(responseFields, "Location");
  if (locations.size() != 1 || trimmed(locations.front()).empty()) return std::nullopt;
  auto target = request.url.resolved(trimmed(locations.front()));
  if (!target || (target->scheme() != "http" && target->scheme() != "https") || !target->host() || target->host()->empty()) {
    return std::nullopt;
  }
  // A target without a fragment inherits the old one: "/a#top" redirected to "/b" becomes
  // "/b#top".
  if (!target->fragment() && request.url.fragment()) {
    if (auto withFragment = URL::parse(target->string() + "#" + *request.url.fragment())) target = withFragment;
  }

  URLRequest next = request;
  next.url = *target;
  // HEAD stays HEAD on 303, and a PUT answered with 302 keeps its method and body.
  const bool toGet = (statusCode == 303 && request.httpMethod != "HEAD") ||
                     ((statusCode == 301 || statusCode == 302) && request.httpMethod == "POST");
  if (toGet) {
    next.httpMethod = "GET";
    next.httpBody.reset();
    setHeaderValue(next.allHTTPHeaderFields, "Content-Type", std::nullopt);
    setHeaderValue(next.allHTTPHeaderFields, "Content-Length", std::nullopt);
  }
  if (!sameOrigin(request.url, next.url)) {
    setHeaderValue(next.allHTTPHeaderFields, "Authorization", std::nullopt);
    setHeaderValue(next.allHTTPHeaderFields, "Cookie", std::nullopt);
  }
  return next;
}

}  // namespace platform
