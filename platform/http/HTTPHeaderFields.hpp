// HTTP header fields in the order they were given; names compare without regard to case.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct HTTPHeaderField {
  std::string name;
  std::string value;
  friend bool operator==(const HTTPHeaderField&, const HTTPHeaderField&) = default;
};
using HTTPHeaderFields = std::vector<HTTPHeaderField>;

bool headerNameEquals(std::string_view a, std::string_view b);
// Every value of the field, joined by ", " in order; nothing when the field is absent.
std::optional<std::string> headerValue(const HTTPHeaderFields& fields, std::string_view name);
// Every value of the field, one per occurrence (Set-Cookie is never joined).
std::vector<std::string> headerValues(const HTTPHeaderFields& fields, std::string_view name);
// Replaces every occurrence of the field with one, or removes them all when value is nothing.
void setHeaderValue(HTTPHeaderFields& fields, std::string_view name, std::optional<std::string> value);

// Collects a response head line by line as the transfer delivers it: a status line starts a new
// head (so that an interim 1xx head is forgotten), "name: value" lines become fields, folded
// continuation lines extend the field before them, and the blank line ends the head. Lines that
// are none of these are skipped; past the size limit further fields are dropped.
class HTTPResponseHeadParser {
 public:
  static constexpr std::size_t maximumHeadSize = 256 * 1024;

  void addLine(std::string_view line);
  // The status code of the last status line; 0 before one was seen or when it had none.
  int statusCode() const { return statusCode_; }
  bool complete() const { return complete_; }
  const HTTPHeaderFields& fields() const { return fields_; }

 private:
  HTTPHeaderFields fields_;
  std::size_t size_ = 0;
  int statusCode_ = 0;
  bool complete_ = false;
};

}  // namespace platform
