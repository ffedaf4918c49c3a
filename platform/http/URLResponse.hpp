// What a server answered: the URL of the reply and, for HTTP, the status and header fields.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/URL.hpp"
#include "platform/http/HTTPHeaderFields.hpp"

namespace platform {

class URLResponse {
 public:
  explicit URLResponse(URL url) : url_(std::move(url)) {}
  virtual ~URLResponse() = default;
  // The URL that gave this reply (after the redirects that were followed).
  const URL& url() const { return url_; }

 private:
  URL url_;
};

class HTTPURLResponse final : public URLResponse {
 public:
  HTTPURLResponse(URL url, int statusCode, HTTPHeaderFields headerFields)
      : URLResponse(std::move(url)), statusCode_(statusCode), headerFields_(std::move(headerFields)) {}

  int statusCode() const { return statusCode_; }
  // In the order received; a field sent more than once appears more than once.
  const HTTPHeaderFields& allHeaderFields() const { return headerFields_; }
  std::optional<std::string> value(std::string_view field) const { return headerValue(headerFields_, field); }

 private:
  int statusCode_;
  HTTPHeaderFields headerFields_;
};

}  // namespace platform
