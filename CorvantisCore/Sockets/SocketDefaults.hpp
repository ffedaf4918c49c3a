// Constants and the readiness sets of the socket layer.
#pragma once

#include <cstdint>

#include "CorvantisCore/Core/SocketTransport.hpp"

namespace corvantis {

struct SocketDefaults {
  // Offered to callers as a receive size; the sockets never apply it themselves.
  static constexpr int receiveBufferSize = 65536;
  static constexpr int maxBacklog = 128;
};

// What a wait asks for.
struct SocketWaitEvents {
  std::uint8_t rawValue = 0;
  static constexpr std::uint8_t readBit = 1;
  static constexpr std::uint8_t writeBit = 2;
  static constexpr SocketWaitEvents read() { return {readBit}; }
  static constexpr SocketWaitEvents write() { return {writeBit}; }
  constexpr bool contains(SocketWaitEvents other) const { return (rawValue & other.rawValue) == other.rawValue; }
  constexpr SocketWaitEvents operator|(SocketWaitEvents other) const {
    return {static_cast<std::uint8_t>(rawValue | other.rawValue)};
  }
  constexpr bool operator==(const SocketWaitEvents&) const = default;
};

// What the descriptor reported.
struct SocketReadyEvents {
  std::uint8_t rawValue = 0;
  static constexpr SocketReadyEvents readable() { return {1}; }  // POLLIN
  static constexpr SocketReadyEvents writable() { return {2}; }  // POLLOUT
  static constexpr SocketReadyEvents error() { return {4}; }     // POLLERR
  static constexpr SocketReadyEvents hangUp() { return {8}; }    // POLLHUP
  static constexpr SocketReadyEvents invalid() { return {16}; }  // POLLNVAL
  constexpr bool contains(SocketReadyEvents other) const { return (rawValue & other.rawValue) == other.rawValue; }
  constexpr SocketReadyEvents operator|(SocketReadyEvents other) const {
    return {static_cast<std::uint8_t>(rawValue | other.rawValue)};
  }
  constexpr SocketReadyEvents without(SocketReadyEvents other) const {
    return {static_cast<std::uint8_t>(rawValue & ~other.rawValue)};
  }
  constexpr bool isEmpty() const { return rawValue == 0; }
  constexpr bool operator==(const SocketReadyEvents&) const = default;
};

}  // namespace corvantis
