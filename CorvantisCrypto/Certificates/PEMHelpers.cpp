#include "CorvantisCrypto/Certificates/PEMHelpers.hpp"

#include "CorvantisCrypto/Certificates/Base64.hpp"
#include "CorvantisCrypto/Certificates/TextHelpers.hpp"

namespace corvantis::crypto {

std::string pemText(std::string_view label, std::span<const std::uint8_t> der) {
  const std::string body = base64Encoded(der);
  std::string text = "-----BEGIN ";
  text += label;
  text += "-----\n";
  for (std::size_t i = 0; i < body.size(); i += 64) {
    if (i > 0) text += "\r\n";
    text.append(body, i, 64);
  }
  text += "\n-----END ";
  text += label;
  text += "-----";
  return text;
}

std::optional<std::string_view> pemBodyText(std::string_view text, std::string_view beginMarker,
                                            std::string_view endMarker) {
  const std::size_t begin = text.find(beginMarker);
  if (begin == std::string_view::npos) return std::nullopt;
  const std::size_t bodyStart = begin + beginMarker.size();
  const std::size_t end = text.find(endMarker, bodyStart);
  if (end == std::string_view::npos) return std::nullopt;
  return text.substr(bodyStart, end - bodyStart);
}

std::optional<Data> pemBody(std::string_view text, std::string_view beginMarker, std::string_view endMarker) {
  const auto body = pemBodyText(text, beginMarker, endMarker);
  if (!body) return std::nullopt;
  return base64Decoded(removingWhitespaceAndNewlines(*body));
}

}  // namespace corvantis::crypto
