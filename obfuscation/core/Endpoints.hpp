// Endpoint and listen-address values, their validation and their one text form, and the
// records built from them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "obfuscation/core/TransportKind.hpp"

namespace obfuscation {

struct NetworkEndpoint {
  std::string host;
  std::int64_t port = 0;

  // Throws VpnObfsError::invalidArgument for an empty host or a port outside 0 to 65535.
  static NetworkEndpoint make(std::string host, std::int64_t port);
  // "host:port" or "[host]:port"; throws VpnObfsError::invalidArgument.
  static NetworkEndpoint parsing(std::string_view text);
  // A host holding ":" is bracketed unless it already starts with "[".
  static std::string formatted(std::string_view host, std::int64_t port);

  std::string text() const { return formatted(host, port); }
  bool operator==(const NetworkEndpoint&) const = default;
};

struct ListenAddress {
  std::string host;
  std::int64_t port = 0;

  static ListenAddress make(std::string host, std::int64_t port);

  std::string text() const { return NetworkEndpoint::formatted(host, port); }
  bool operator==(const ListenAddress&) const = default;
};

struct ConnectRequest {
  NetworkEndpoint destination;
  bool operator==(const ConnectRequest&) const = default;
};

struct ReadyOutput {
  std::string status = "ready";
  TransportKind transport = TransportKind::obfs4;
  std::string socksBind;
  std::int64_t socksPort = 0;
  bool operator==(const ReadyOutput&) const = default;
};

// JSON with the keys in their declared order. Decoding throws nlohmann::json::exception, and
// std::invalid_argument for a transport name it does not know.
nlohmann::ordered_json toJSON(const NetworkEndpoint& endpoint);
nlohmann::ordered_json toJSON(const ListenAddress& address);
nlohmann::ordered_json toJSON(const ReadyOutput& output);
NetworkEndpoint networkEndpointFromJSON(const nlohmann::ordered_json& json);
ListenAddress listenAddressFromJSON(const nlohmann::ordered_json& json);
ReadyOutput readyOutputFromJSON(const nlohmann::ordered_json& json);

}  // namespace obfuscation

template <>
struct std::hash<obfuscation::NetworkEndpoint> {
  std::size_t operator()(const obfuscation::NetworkEndpoint& e) const noexcept {
    return std::hash<std::string>()(e.host) ^ (std::hash<std::int64_t>()(e.port) * 31);
  }
};
template <>
struct std::hash<obfuscation::ListenAddress> {
  std::size_t operator()(const obfuscation::ListenAddress& a) const noexcept {
    return std::hash<obfuscation::NetworkEndpoint>()({a.host, a.port});
  }
};
template <>
struct std::hash<obfuscation::ConnectRequest> {
  std::size_t operator()(const obfuscation::ConnectRequest& r) const noexcept {
    return std::hash<obfuscation::NetworkEndpoint>()(r.destination);
  }
};
