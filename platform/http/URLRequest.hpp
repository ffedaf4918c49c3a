// A request of a URL session: URL, method, header fields, body, time-out and cache policy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/URL.hpp"
#include "platform/http/HTTPHeaderFields.hpp"

namespace platform {

struct URLRequest {
  // Accepted for what callers ask; nothing is cached, so every policy loads from the server.
  enum class CachePolicy {
    useProtocolCachePolicy,
    reloadIgnoringLocalCacheData,
    reloadIgnoringLocalAndRemoteCacheData,
    returnCacheDataElseLoad,
    returnCacheDataDontLoad,
    reloadRevalidatingCacheData,
  };

  explicit URLRequest(URL url, CachePolicy cachePolicy = CachePolicy::useProtocolCachePolicy,
                      double timeoutInterval = 60)
      : url(std::move(url)), cachePolicy(cachePolicy), timeoutInterval(timeoutInterval) {}

  URL url;
  CachePolicy cachePolicy;
  // Seconds the transfer may go without any byte moving before it fails as timed out.
  double timeoutInterval;
  std::string httpMethod = "GET";
  HTTPHeaderFields allHTTPHeaderFields;
  std::optional<std::vector<std::uint8_t>> httpBody;
  // Off: the session's cookie store is neither read for this request nor fed by its replies.
  bool httpShouldHandleCookies = true;
  // Bytes of a reply's body the task takes at most; past it the transfer stops and the task ends
  // with dataLengthExceedsMaximum. Nothing: any length.
  std::optional<std::size_t> maximumBodyLength;

  // A field whose name or value holds a line break or NUL is never sent.
  void setValue(std::optional<std::string> value, std::string_view field) {
    setHeaderValue(allHTTPHeaderFields, field, std::move(value));
  }
  void addValue(std::string value, std::string_view field) {
    allHTTPHeaderFields.push_back({std::string(field), std::move(value)});
  }
  std::optional<std::string> value(std::string_view field) const { return headerValue(allHTTPHeaderFields, field); }
};

}  // namespace platform
