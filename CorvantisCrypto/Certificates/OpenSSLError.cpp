#include "CorvantisCrypto/Certificates/OpenSSLError.hpp"

#include <array>
#include <cstring>

#include <openssl/err.h>

namespace corvantis::crypto {

std::string opensslErrorDescription(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  if (code == 0) return std::string(fallback);
  std::array<char, 256> buffer{};
  ERR_error_string_n(code, buffer.data(), buffer.size());
  return std::string(buffer.data(), strnlen(buffer.data(), buffer.size()));
}

}  // namespace corvantis::crypto
