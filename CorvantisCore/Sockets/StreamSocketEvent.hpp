// What happened on a stream socket (TCP or Unix-domain).
#pragma once

#include <cstdint>
#include <optional>

#include "CorvantisCore/Sockets/SocketError.hpp"

namespace corvantis {

struct StreamSocketEvent {
  enum class Kind {
    didRead,     // a receive got `count` bytes
    didWrite,    // one system send wrote `count` bytes
    error,       // a system call or a wait failed with `error`
    connection,  // a connect completed, or an accept returned a connection
    read,        // a wait for readability completed
    write,       // a wait for writability completed
    close,       // the socket closed; the stream ends right after it
  };

  Kind kind;
  std::int64_t count = 0;
  std::optional<SocketError> error;

  static StreamSocketEvent didRead(std::int64_t count) { return {Kind::didRead, count, std::nullopt}; }
  static StreamSocketEvent didWrite(std::int64_t count) { return {Kind::didWrite, count, std::nullopt}; }
  static StreamSocketEvent failure(SocketError error) { return {Kind::error, 0, std::move(error)}; }
  static StreamSocketEvent connection() { return {Kind::connection, 0, std::nullopt}; }
  static StreamSocketEvent read() { return {Kind::read, 0, std::nullopt}; }
  static StreamSocketEvent write() { return {Kind::write, 0, std::nullopt}; }
  static StreamSocketEvent close() { return {Kind::close, 0, std::nullopt}; }

  bool operator==(const StreamSocketEvent&) const = default;
};

}  // namespace corvantis
