#include "CorvantisCrypto/Certificates/Digest.hpp"

#include <cstdio>
#include <cstdlib>

#include <openssl/evp.h>

namespace corvantis::crypto {

namespace {

// Fetched once and kept for the process: an implicit fetch on every call costs a provider
// lookup under OpenSSL's lock.
const EVP_MD* fetched(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) {
    std::fprintf(stderr, "Fatal error: digest %s is not available\n", name);
    std::abort();
  }
  return md;
}

Data digest(const EVP_MD* md, std::span<const std::uint8_t> data) {
  Data out(static_cast<std::size_t>(EVP_MD_get_size(md)));
  unsigned int length = 0;
  // Only an exhausted memory makes a one-shot digest fail.
  if (EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr) != 1) std::abort();
  out.resize(length);
  return out;
}

std::string upperHex(const Data& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0F]);
  }
  return text;
}

}  // namespace

Data sha1Digest(std::span<const std::uint8_t> data) {
  static const EVP_MD* md = fetched("SHA1");
  return digest(md, data);
}

Data sha256Digest(std::span<const std::uint8_t> data) {
  static const EVP_MD* md = fetched("SHA256");
  return digest(md, data);
}

Data sha384Digest(std::span<const std::uint8_t> data) {
  static const EVP_MD* md = fetched("SHA384");
  return digest(md, data);
}

Data sha512Digest(std::span<const std::uint8_t> data) {
  static const EVP_MD* md = fetched("SHA512");
  return digest(md, data);
}

Data md5Digest(std::span<const std::uint8_t> data) {
  static const EVP_MD* md = fetched("MD5");
  return digest(md, data);
}

std::string sha1HexDigest(std::span<const std::uint8_t> data) { return upperHex(sha1Digest(data)); }
std::string sha256HexDigest(std::span<const std::uint8_t> data) { return upperHex(sha256Digest(data)); }
std::string sha384HexDigest(std::span<const std::uint8_t> data) { return upperHex(sha384Digest(data)); }
std::string sha512HexDigest(std::span<const std::uint8_t> data) { return upperHex(sha512Digest(data)); }
std::string md5HexDigest(std::span<const std::uint8_t> data) { return upperHex(md5Digest(data)); }

}  // namespace corvantis::crypto
