#include "CorvantisCrypto/Certificates/Base64.hpp"

#include "platform/foundation/Base64.hpp"

namespace corvantis::crypto {

std::string base64Encoded(std::span<const std::uint8_t> data) { return platform::base64Encode(data); }

std::optional<Data> base64Decoded(std::string_view text) {
  return platform::base64Decode(text, {platform::Base64Alphabet::standard, platform::Base64Padding::required,
                                       platform::Base64Skipping::nothing});
}

}  // namespace corvantis::crypto
