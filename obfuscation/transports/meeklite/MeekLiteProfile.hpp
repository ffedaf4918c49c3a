// What a meek_lite session talks to: the server URL, the optional front that TCP and TLS go to
// instead, and the polling rhythm.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace obfuscation {

enum class MeekLiteScheme { http, https };

std::string rawValue(MeekLiteScheme scheme);
std::optional<MeekLiteScheme> meekLiteScheme(std::string_view raw);

struct MeekLiteTimingPolicy {
  std::optional<double> sendTimeout;
  std::optional<double> readTimeout;
  double initialPollInterval = 0.1;
  double maxPollInterval = 5.0;
  double pollIntervalMultiplier = 1.5;
  std::int64_t maxRetries = 10;
  double retryDelay = 30.0;
};

struct MeekLiteProfile {
  std::string urlString;
  std::optional<std::string> front;
  MeekLiteScheme scheme = MeekLiteScheme::https;
  std::string connectHost;
  std::int64_t connectPort = 0;
  std::string hostHeader;
  std::string requestTarget;
  MeekLiteTimingPolicy timingPolicy;

  // Throw VpnObfsError::invalidArgument.
  MeekLiteProfile(std::string_view url, std::optional<std::string> front);
  MeekLiteProfile(std::string_view url, std::optional<std::string> front, MeekLiteTimingPolicy timingPolicy);

  static std::pair<std::string, std::int64_t> parseFront(const std::optional<std::string>& front,
                                                         const std::string& urlHost, std::int64_t urlPort);
  static std::string hostHeaderValue(const std::string& host, std::optional<std::int64_t> explicitPort);
  // The path, "/" when empty, and "?" with the query when it is not empty; both stay encoded.
  static std::string requestTargetFor(const std::string& path, const std::optional<std::string>& query);

  // "meek_lite:" [front ":"] url, the url without its user information, as logs show it.
  std::string remoteDescription() const;
};

}  // namespace obfuscation
