// The one error value of URL sessions: a code and the URL that failed.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "platform/foundation/URL.hpp"

namespace platform {

class URLError : public std::runtime_error {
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
    secureConnectionFailed = -1200,
    serverCertificateUntrusted = -1202,
  };

  explicit URLError(Code code, std::optional<URL> failingURL = std::nullopt);

  Code code() const { return code_; }
  const std::optional<URL>& failingURL() const { return failingURL_; }
  std::string description() const { return what(); }
  static std::string description(Code code);

 private:
  Code code_;
  std::optional<URL> failingURL_;
};

}  // namespace platform
