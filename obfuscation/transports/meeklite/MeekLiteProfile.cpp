/*
 * Turns a meek_lite URL and an optional front into the values a session needs: where to connect,
 * what to put in the Host header and which target to request. The constructor checks the URL,
 * derives the port, lets the front replace the connection address, and assigns the fields only
 * after every check has passed. The Host header is built from the URL even when a front is set, so
 * the two may name different hosts. The log description is put together later from the stored URL
 * and front.
 */
#include "obfuscation/transports/meeklite/MeekLiteProfile.hpp"

#include <charconv>

#include "obfuscation/core/VpnObfsError.hpp"
#include "platform/foundation/URL.hpp"

namespace obfuscation {
namespace {

// An optional sign, then one or more digits, no overflow.
std::optional<std::int64_t> decimalInteger(std::string_view text) {
  // std::from_chars takes a minus sign but no plus, so the plus is removed here. A second sign is
  // refused, or "+-5" would pass as -5.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('+') || text.starts_with('-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [at, error] = std::from_chars(text.data(), end, value);
  // Stopping before the end means trailing text: "80x" is no number.
  if (error != std::errc() || at != end) return std::nullopt;
  return value;
}

// The host goes into the Host header verbatim, so nothing that could end or re-shape it.
bool hostIsSafe(std::string_view host) {
  for (const unsigned char c : host) {
    // Values below 0x21 include CR, LF, tab and space. The unsigned type keeps bytes from 0x80 up
    // out of that range, so they pass.
    if (c < 0x21 || c == 0x7F || c == '@' || c == '/' || c == '?' || c == '#') return false;
  }
  return true;
}

std::string withoutUserInfo(const std::string& url) {
  const auto schemeEnd = url.find("://");
  if (schemeEnd == std::string::npos) return url;
  const auto authorityStart = schemeEnd + 3;
  const auto authorityEnd = url.find_first_of("/?#", authorityStart);
  const auto authority = url.substr(authorityStart, authorityEnd == std::string::npos ? std::string::npos
                                                                                      : authorityEnd - authorityStart);
  // The last '@' counts, so a password that itself contains one is removed whole.
  const auto at = authority.rfind('@');
  if (at == std::string::npos) return url;
  return url.substr(0, authorityStart) + url.substr(authorityStart + at + 1);
}

}  // namespace

std::string rawValue(MeekLiteScheme scheme) { return scheme == MeekLiteScheme::http ? "http" : "https"; }

std::optional<MeekLiteScheme> meekLiteScheme(std::string_view raw) {
  if (raw == "http") return MeekLiteScheme::http;
  if (raw == "https") return MeekLiteScheme::https;
  return std::nullopt;
}

MeekLiteProfile::MeekLiteProfile(std::string_view url, std::optional<std::string> front)
    : MeekLiteProfile(url, std::move(front), MeekLiteTimingPolicy{}) {}

MeekLiteProfile::MeekLiteProfile(std::string_view url, std::optional<std::string> frontOption,
                                 MeekLiteTimingPolicy policy) {
  if (url.empty()) throw VpnObfsError::invalidArgument("meek_lite --url is required");
  const auto parsed = platform::URL::parse(url);
  if (!parsed || !parsed->isAbsolute()) throw VpnObfsError::invalidArgument("malformed meek_lite URL");
  const auto host = parsed->host();
  if (!host || host->empty() || !hostIsSafe(*host)) throw VpnObfsError::invalidArgument("malformed meek_lite URL");
  const auto parsedScheme = meekLiteScheme(parsed->scheme());
  if (!parsedScheme) throw VpnObfsError::invalidArgument("meek_lite URL scheme must be http or https");
  const std::optional<std::int64_t> explicitPort =
      parsed->port() ? std::optional<std::int64_t>(*parsed->port()) : std::nullopt;
  // The scheme's default port is used for connecting only; explicitPort stays empty, which keeps
  // the port out of the Host header.
  const std::int64_t port = explicitPort.value_or(*parsedScheme == MeekLiteScheme::https ? 443 : 80);
  // An empty front counts as no front, both for the address and for the log description.
  if (frontOption && frontOption->empty()) frontOption.reset();
  // Must run before frontOption is moved into the field below. With "cdn.example:8443" as front,
  // connectHost becomes "cdn.example" and connectPort 8443, while front keeps the full text.
  auto [frontHost, frontPort] = parseFront(frontOption, *host, port);

  urlString = std::string(url);
  front = std::move(frontOption);
  scheme = *parsedScheme;
  connectHost = std::move(frontHost);
  connectPort = frontPort;
  hostHeader = hostHeaderValue(*host, explicitPort);
  requestTarget = requestTargetFor(parsed->percentEncodedPath(), parsed->query());
  timingPolicy = policy;
}

std::pair<std::string, std::int64_t> MeekLiteProfile::parseFront(const std::optional<std::string>& front,
                                                                 const std::string& urlHost, std::int64_t urlPort) {
  if (!front) return {urlHost, urlPort};
  const std::string& text = *front;
  const auto invalid = [&] { return VpnObfsError::invalidArgument("invalid meek_lite front '" + text + "'"); };
  // Brackets mark an IPv6 address and are dropped from the result: "[::1]:8443" gives "::1" and
  // 8443, "[::1]" gives "::1" and the URL's port. Anything but a colon after the bracket is
  // refused.
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string::npos) throw invalid();
    auto host = text.substr(1, close - 1);
    const auto rest = std::string_view(text).substr(close + 1);
    if (rest.empty()) return {host, urlPort};
    if (!rest.starts_with(':')) throw invalid();
    const auto port = decimalInteger(rest.substr(1));
    if (!port || *port < 1 || *port > 65535) throw invalid();
    return {host, *port};
  }
  const auto colon = text.find(':');
  if (colon == std::string::npos) return {text, urlPort};
  // A second colon without brackets means a bare IPv6 address such as "2001:db8::1", which leaves
  // no room for a port.
  if (text.find(':', colon + 1) != std::string::npos) return {text, urlPort};
  const auto port = decimalInteger(std::string_view(text).substr(colon + 1));
  if (!port) return {text, urlPort};
  // Reached only by text that parsed as a number, so "h:0" and "h:70000" throw.
  if (*port < 1 || *port > 65535) {
    throw VpnObfsError::invalidArgument("invalid meek_lite front port '" + std::to_string(*port) + "'");
  }
  return {text.substr(0, colon), *port};
}

std::string MeekLiteProfile::hostHeaderValue(const std::string& host, std::optional<std::int64_t> explicitPort) {
  std::string value = host;
  // An IPv6 host needs brackets, or its colons would run into the port: "::1" with port 8443
  // becomes "[::1]:8443". A host that already has them is left alone.
  if (!(host.starts_with('[') && host.ends_with(']')) && host.find(':') != std::string::npos) {
    value = "[" + host + "]";
  }
  if (explicitPort) value += ":" + std::to_string(*explicitPort);
  return value;
}

std::string MeekLiteProfile::requestTargetFor(const std::string& path, const std::optional<std::string>& query) {
  std::string target = path.empty() ? "/" : path;
  if (query && !query->empty()) target += "?" + *query;
  return target;
}

std::string MeekLiteProfile::remoteDescription() const {
  std::string text = "meek_lite:";
  if (front) text += *front + ":";
  return text + withoutUserInfo(urlString);
}

}  // namespace obfuscation
