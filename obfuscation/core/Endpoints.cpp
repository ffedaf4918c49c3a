/*
 * Turns endpoint text and JSON into host and port values and back. Text goes through parsing,
 * which splits it, reads the port with decimalPort and hands both parts to make, where the host
 * and range checks sit. The JSON decoders fill the structs directly and skip those checks.
 */
#include "obfuscation/core/Endpoints.hpp"

#include <charconv>
#include <optional>
#include <stdexcept>

#include "obfuscation/core/VpnObfsError.hpp"

namespace obfuscation {
namespace {

// Takes the port as 64 bits, so that 65536 or -1 arrives intact and is named in the message
// instead of being wrapped. The prefix lets both make functions share the check.
void checkPort(std::int64_t port, std::string_view prefix) {
  if (port < 0 || port > 65535) {
    throw VpnObfsError::invalidArgument(std::string(prefix) + std::to_string(port) + " is out of range");
  }
}

// An optional sign, then decimal digits only.
std::optional<std::int64_t> decimalPort(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // std::from_chars accepts a minus sign of its own, so without this loop "+-5" would pass as -5.
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number beyond 64 bits is not an integer at all, so the text is malformed.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // Cannot overflow, since value is between 0 and the 64-bit maximum. A negative port is returned
  // here and refused later by checkPort, so "h:-1" fails as out of range, not as malformed.
  return negative ? -value : value;
}

}  // namespace

NetworkEndpoint NetworkEndpoint::make(std::string host, std::int64_t port) {
  if (host.empty()) throw VpnObfsError::invalidArgument("host must not be empty");
  checkPort(port, "port ");
  return {std::move(host), port};
}

NetworkEndpoint NetworkEndpoint::parsing(std::string_view text) {
  if (text.empty()) throw VpnObfsError::invalidArgument("endpoint must not be empty");
  const auto invalid = [&] { return VpnObfsError::invalidArgument("invalid endpoint '" + std::string(text) + "'"); };
  std::string_view host;
  std::string_view portText;
  if (text.front() != '[') {
    // The last colon is the separator, so "2001:db8::1:443" gives host "2001:db8::1" and port 443.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) throw invalid();
    host = text.substr(0, colon);
    portText = text.substr(colon + 1);
  } else {
    const auto close = text.rfind(']');
    if (close == std::string_view::npos) throw invalid();
    // The brackets are dropped from the stored host; formatted puts them back. "[]:80" leaves an
    // empty host, which make refuses.
    host = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    if (rest.empty() || rest.front() != ':') throw invalid();
    portText = rest.substr(1);
  }
  const auto port = decimalPort(portText);
  if (!port) throw invalid();
  return make(std::string(host), *port);
}

std::string NetworkEndpoint::formatted(std::string_view host, std::int64_t port) {
  // Without brackets the port would run into an IPv6 address: "::1" with 8080 becomes
  // "[::1]:8080".
  const bool bracket = host.find(':') != std::string_view::npos && (host.empty() || host.front() != '[');
  if (bracket) return "[" + std::string(host) + "]:" + std::to_string(port);
  return std::string(host) + ":" + std::to_string(port);
}

ListenAddress ListenAddress::make(std::string host, std::int64_t port) {
  if (host.empty()) throw VpnObfsError::invalidArgument("listen host must not be empty");
  checkPort(port, "listen port ");
  return {std::move(host), port};
}

// nlohmann reads a braced list of pairs that each start with a string as an object, not an array.
nlohmann::ordered_json toJSON(const NetworkEndpoint& endpoint) {
  return {{"host", endpoint.host}, {"port", endpoint.port}};
}

nlohmann::ordered_json toJSON(const ListenAddress& address) {
  return {{"host", address.host}, {"port", address.port}};
}

nlohmann::ordered_json toJSON(const ReadyOutput& output) {
  return {{"status", output.status},
          {"transport", rawValue(output.transport)},
          {"socksBind", output.socksBind},
          {"socksPort", output.socksPort}};
}

// A missing key or wrong value type throws from at or get.
NetworkEndpoint networkEndpointFromJSON(const nlohmann::ordered_json& json) {
  return {json.at("host").get<std::string>(), json.at("port").get<std::int64_t>()};
}

ListenAddress listenAddressFromJSON(const nlohmann::ordered_json& json) {
  return {json.at("host").get<std::string>(), json.at("port").get<std::int64_t>()};
}

ReadyOutput readyOutputFromJSON(const nlohmann::ordered_json& json) {
  const auto name = json.at("transport").get<std::string>();
  // Needs the exact raw name, so "meek-lite" is refused here though transportKindParsing takes it.
  const auto kind = transportKindFromRawValue(name);
  if (!kind) throw std::invalid_argument("unknown transport '" + name + "'");
  return {json.at("status").get<std::string>(), *kind, json.at("socksBind").get<std::string>(),
          json.at("socksPort").get<std::int64_t>()};
}

}  // namespace obfuscation
