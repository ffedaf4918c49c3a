// The one error value of URL sessions: a code and the URL that failed. A plain value handed
// to completions (never thrown), so copies on different threads share nothing.
#pragma once

#include <optional>
#include <string>

#include "platform/foundation/URL.hpp"

namespace platform {

class URLError {
 public:
  // Numbered as the platform's URL loading system numbers them.
  enum class Code : int {
    unknown = -1,
    cancelled = -999,
    badURL = -1000,
    timedOut = -1001,
    cannotConnectToHost = -1004,
    networkConnectionLost = -1005,
    httpTooManyRedirects = -1007,
    badServerResponse = -1011,
    dataLengthExceedsMaximum = -1103,
    secureConnectionFailed = -1200,
    serverCertificateUntrusted = -1202,
  };

  explicit URLError(Code code, std::optional<URL> failingURL = std::nullopt)
      : code_(code), failingURL_(std::move(failingURL)) {}

  Code code() const { return code_; }
  const std::optional<URL>& failingURL() const { return failingURL_; }
  std::string description() const { return description(code_); }
  static std::string description(Code code);

 private:
  Code code_;
  std::optional<URL> failingURL_;
};

}  // namespace platform
