// The error of the DNS message model. Every error carries the text that callers log as it is.
#pragma once

#include <exception>
#include <string>

namespace tamberlyn::helper::dns {

class DNSError : public std::exception {
 public:
  enum class Case {
    wrongType,
    wrongId,
    formatErrorHeader,
    formatErrorQuestion,
    formatErrorRawRecord,
    formatErrorRecord,
  };

  DNSError(Case errorCase, std::string message) : case_(errorCase), message_(std::move(message)) {}

  static DNSError wrongType(std::string message) { return {Case::wrongType, std::move(message)}; }
  static DNSError wrongId(std::string message) { return {Case::wrongId, std::move(message)}; }
  static DNSError formatErrorHeader(std::string message) { return {Case::formatErrorHeader, std::move(message)}; }
  static DNSError formatErrorQuestion(std::string message) { return {Case::formatErrorQuestion, std::move(message)}; }
  static DNSError formatErrorRawRecord(std::string message) { return {Case::formatErrorRawRecord, std::move(message)}; }
  static DNSError formatErrorRecord(std::string message) { return {Case::formatErrorRecord, std::move(message)}; }

  Case errorCase() const { return case_; }
  const std::string& message() const { return message_; }
  std::string description() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  Case case_;
  std::string message_;
};

}  // namespace tamberlyn::helper::dns
