// The one error type of the PKI builder.
#pragma once

#include <exception>
#include <string>

namespace corvantis::crypto {

class PKIError : public std::exception {
 public:
  enum class Kind { invalidInput, unsupported, invalidCertificateProfile, opensslFailure, keyCertificateMismatch };

  static PKIError invalidInput(std::string message) { return {Kind::invalidInput, std::move(message)}; }
  static PKIError unsupported(std::string message) { return {Kind::unsupported, std::move(message)}; }
  static PKIError invalidCertificateProfile(std::string message) {
    return {Kind::invalidCertificateProfile, std::move(message)};
  }
  static PKIError opensslFailure(std::string message) { return {Kind::opensslFailure, std::move(message)}; }
  // opensslFailure with the oldest queued OpenSSL error's text, or `fallback` when none is queued.
  static PKIError opensslFailureWithQueue(std::string_view fallback);
  static PKIError keyCertificateMismatch() { return {Kind::keyCertificateMismatch, {}}; }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  friend bool operator==(const PKIError& a, const PKIError& b) { return a.kind_ == b.kind_ && a.message_ == b.message_; }

 private:
  PKIError(Kind kind, std::string message);

  Kind kind_;
  std::string message_;
  std::string description_;
};

}  // namespace corvantis::crypto
