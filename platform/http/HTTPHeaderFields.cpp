/*
 * Looks up and edits header fields in an ordered list and parses response heads into such a list.
 * Lookups scan linearly and compare names through headerNameEquals(), so repeated fields keep
 * their order. The parser is fed one line at a time and carries its state between calls until a
 * new status line resets it.
 */
#include "platform/http/HTTPHeaderFields.hpp"

#include <algorithm>

namespace platform {
namespace {

// Folds ASCII letters alone, so the result does not depend on the locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trimmed(std::string_view text) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

bool isTokenCharacter(char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

bool headerNameEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::optional<std::string> headerValue(const HTTPHeaderFields& fields, std::string_view name) {
  std::optional<std::string> value;
  for (const auto& field : fields) {
    if (!headerNameEquals(field.name, name)) continue;
    // Tests for presence, not emptiness: an empty first value followed by "b" gives ", b".
    if (value) {
      *value += ", " + field.value;
    } else {
      value = field.value;
    }
  }
  return value;
}

std::vector<std::string> headerValues(const HTTPHeaderFields& fields, std::string_view name) {
  std::vector<std::string> values;
  for (const auto& field : fields) {
    if (headerNameEquals(field.name, name)) values.push_back(field.value);
  }
  return values;
}

void setHeaderValue(HTTPHeaderFields& fields, std::string_view name, std::optional<std::string> value) {
  auto first = std::find_if(fields.begin(), fields.end(), [&](const auto& field) { return headerNameEquals(field.name, name); });
  // The first occurrence is overwritten where it stands and keeps its spelling. Stepping past it
  // spares it from the removal below, and the reset stops the value from being appended again.
  if (first != fields.end() && value) {
    first->value = std::move(*value);
    ++first;
    value.reset();
  }
  fields.erase(std::remove_if(first, fields.end(), [&](const auto& field) { return headerNameEquals(field.name, name); }),
               fields.end());
  if (value) fields.push_back({std::string(name), std::move(*value)});
}

void HTTPResponseHeadParser::addLine(std::string_view line) {
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    fields_.clear();
    size_ = 0;
    complete_ = false;
    statusCode_ = 0;
    const auto space = line.find(' ');
    if (space != std::string_view::npos) {
      // In "HTTP/1.1 204 No Content" the space is at 8, the code at 9 to 11, and index 12 must end
      // it. A fourth digit there leaves the status at 0.
      const auto code = line.substr(space + 1, 3);
      if (code.size() == 3 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
          (line.size() == space + 4 || line[space + 4] == ' ' || line[space + 4] == '\r' || line[space + 4] == '\n')) {
        statusCode_ = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
      }
    }
    return;
  }
  if (complete_) return;  // trailers and anything after the head
  if (trimmed(line).empty()) {
    complete_ = true;
    return;
  }
  // Counts raw lines, line breaks included. The blank line was handled above, so an oversized head
  // still completes.
  size_ += line.size();
  if (size_ > maximumHeadSize) return;
  if (line.front() == ' ' || line.front() == '\t') {
    if (!fields_.empty()) {
      const auto more = trimmed(line);
      if (!fields_.back().value.empty()) fields_.back().value += ' ';
      fields_.back().value += more;
    }
    return;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return;
  const auto name = line.substr(0, colon);
  // A space before the colon fails this test, so "Name : x" is skipped whole.
  if (!std::all_of(name.begin(), name.end(), isTokenCharacter)) return;
  fields_.push_back({std::string(name), std::string(trimmed(line.substr(colon + 1)))});
}

}  // namespace platform
