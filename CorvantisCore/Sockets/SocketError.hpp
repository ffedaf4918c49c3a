// The one error type of the socket layer. Callers tell the cases apart (timeouts, closed
// connections, resolution failures), so the cases and their texts are part of the interface.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace corvantis {

class SocketError : public std::exception {
 public:
  enum class Kind {
    invalidArgument,
    invalidAddress,
    unsupportedPlatform,
    hostResolutionFailed,
    systemCall,
    timedOut,
    closed,
    connectionClosed,
  };

  static SocketError invalidArgument(std::string text) { return {Kind::invalidArgument, std::move(text)}; }
  static SocketError invalidAddress(std::string text) { return {Kind::invalidAddress, std::move(text)}; }
  static SocketError unsupportedPlatform(std::string text) { return {Kind::unsupportedPlatform, std::move(text)}; }
  static SocketError hostResolutionFailed(std::string text) {
    return {Kind::hostResolutionFailed, std::move(text)};
  }
  static SocketError systemCall(std::string function, std::int32_t code, std::string message);
  // The message is errnoMessage(code).
  static SocketError systemCall(std::string function, std::int32_t code);
  static SocketError timedOut() { return {Kind::timedOut, {}}; }
  static SocketError closed() { return {Kind::closed, {}}; }
  static SocketError connectionClosed() { return {Kind::connectionClosed, {}}; }

  Kind kind() const { return kind_; }
  // The payload text of invalidArgument, invalidAddress, unsupportedPlatform and
  // hostResolutionFailed.
  const std::string& text() const { return text_; }
  // The systemCall payload.
  const std::string& function() const { return function_; }
  std::int32_t code() const { return code_; }
  const std::string& message() const { return message_; }

  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  bool operator==(const SocketError& other) const;

 private:
  SocketError(Kind kind, std::string text);

  Kind kind_;
  std::string text_;
  std::string function_;
  std::int32_t code_ = 0;
  std::string message_;
  std::string description_;
};

// The system's text for an errno, or "POSIX error <n>" when it has none.
std::string errnoMessage(std::int32_t code);

}  // namespace corvantis
