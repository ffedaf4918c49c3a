// The one error type of the TLS sockets.
#pragma once

#include <exception>
#include <optional>
#include <string>

#include "CorvantisCore/Sockets/SocketError.hpp"

namespace corvantis::crypto {

class TLSError : public std::exception {
 public:
  enum class Kind {
    invalidArgument,
    handshakeFailed,
    validationFailed,
    transport,
    openSSL,
    internalError,
    closed,
    connectionClosed,
    timedOut,
    identityRequired,
  };

  static TLSError invalidArgument(std::string message) { return {Kind::invalidArgument, std::move(message)}; }
  static TLSError handshakeFailed(std::string message) { return {Kind::handshakeFailed, std::move(message)}; }
  static TLSError validationFailed(std::string message) { return {Kind::validationFailed, std::move(message)}; }
  static TLSError transport(const SocketError& error);
  static TLSError openSSL(std::string message) { return {Kind::openSSL, std::move(message)}; }
  static TLSError internalError(std::string message) { return {Kind::internalError, std::move(message)}; }
  static TLSError closed() { return {Kind::closed, {}}; }
  static TLSError connectionClosed() { return {Kind::connectionClosed, {}}; }
  static TLSError timedOut() { return {Kind::timedOut, {}}; }
  static TLSError identityRequired() { return {Kind::identityRequired, {}}; }

  Kind kind() const { return kind_; }
  // The payload text of the cases that carry one.
  const std::string& message() const { return message_; }
  // The wrapped error of `transport`.
  const std::optional<SocketError>& socketError() const { return socketError_; }
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  TLSError(Kind kind, std::string message);

  Kind kind_;
  std::string message_;
  std::optional<SocketError> socketError_;
  std::string description_;
};

// Any error out of a transport or a deadline check: TLS errors unchanged, the socket errors
// timedOut, closed and connectionClosed to their own cases, other socket errors wrapped, and
// anything else an internal error with its text.
TLSError mapToTLSError(std::exception_ptr error);

}  // namespace corvantis::crypto
