#include "CorvantisCore/Sockets/SocketError.hpp"

#include <cstring>

namespace corvantis {

namespace {

std::string describe(SocketError::Kind kind, const std::string& text) {
  switch (kind) {
    case SocketError::Kind::invalidArgument: return "Invalid argument: " + text;
    case SocketError::Kind::invalidAddress: return "Invalid address: " + text;
    case SocketError::Kind::unsupportedPlatform: return "Unsupported platform: " + text;
    case SocketError::Kind::hostResolutionFailed: return "Host resolution failed: " + text;
    case SocketError::Kind::systemCall: return {};
    case SocketError::Kind::timedOut: return "Operation timed out";
    case SocketError::Kind::closed: return "Socket is closed";
    case SocketError::Kind::connectionClosed: return "Connection was closed by the peer";
  }
  return {};
}

}  // namespace

SocketError::SocketError(Kind kind, std::string text)
    : kind_(kind), text_(std::move(text)), description_(describe(kind_, text_)) {}

SocketError SocketError::systemCall(std::string function, std::int32_t code, std::string message) {
  SocketError error(Kind::systemCall, {});
  error.function_ = std::move(function);
  error.code_ = code;
  error.message_ = std::move(message);
  error.description_ = error.function_ + " failed (" + std::to_string(code) + "): " + error.message_;
  return error;
}

SocketError SocketError::systemCall(std::string function, std::int32_t code) {
  return systemCall(std::move(function), code, errnoMessage(code));
}

bool SocketError::operator==(const SocketError& other) const {
  return kind_ == other.kind_ && text_ == other.text_ && function_ == other.function_ && code_ == other.code_ &&
         message_ == other.message_;
}

std::string errnoMessage(std::int32_t code) {
  char buffer[256] = {};
  // GNU strerror_r returns the text, which may or may not be the buffer.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  if (text == nullptr || *text == '\0') return "POSIX error " + std::to_string(code);
  return text;
}

}  // namespace corvantis
