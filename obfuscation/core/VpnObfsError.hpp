// The one error type of the obfuscation library. Its description is the bare message: log
// lines show it and the SOCKS5 side picks its failure code from it.
#pragma once

#include <exception>
#include <string>

namespace obfuscation {

// Carries a kind for code to branch on and a message for people to read. Errors are built through
// the static factories, one for each kind, since the constructor is private; cancelled alone takes
// no message and has a fixed one.
class VpnObfsError : public std::exception {
 public:
  enum class Kind { invalidArgument, missingSecret, configuration, io, protocolViolation, startup, unsupported, cancelled };

  static VpnObfsError invalidArgument(std::string message) { return {Kind::invalidArgument, std::move(message)}; }
  static VpnObfsError missingSecret(std::string message) { return {Kind::missingSecret, std::move(message)}; }
  static VpnObfsError configuration(std::string message) { return {Kind::configuration, std::move(message)}; }
  static VpnObfsError io(std::string message) { return {Kind::io, std::move(message)}; }
  static VpnObfsError protocolViolation(std::string message) { return {Kind::protocolViolation, std::move(message)}; }
  static VpnObfsError startup(std::string message) { return {Kind::startup, std::move(message)}; }
  static VpnObfsError unsupported(std::string message) { return {Kind::unsupported, std::move(message)}; }
  static VpnObfsError cancelled() { return {Kind::cancelled, "operation cancelled"}; }

  Kind kind() const { return kind_; }
  const std::string& description() const { return description_; }
  // The pointer belongs to this object, so it must not be used after the error is destroyed.
  const char* what() const noexcept override { return description_.c_str(); }

  // Two errors of one kind with different messages are unequal.
  bool operator==(const VpnObfsError& other) const {
    return kind_ == other.kind_ && description_ == other.description_;
  }

 private:
  // Must stay non-explicit, because the factories return braced lists that convert through it.
  VpnObfsError(Kind kind, std::string description) : kind_(kind), description_(std::move(description)) {}

  Kind kind_;
  std::string description_;
};

}  // namespace obfuscation
