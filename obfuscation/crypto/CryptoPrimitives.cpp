#include "obfuscation/crypto/CryptoPrimitives.hpp"

#include <algorithm>
#include <cstdlib>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include "CorvantisCrypto/Certificates/Digest.hpp"
#include "obfuscation/core/VpnObfsError.hpp"
#include "obfuscation/crypto/OpenSSLHandles.hpp"

namespace obfuscation::CryptoPrimitives {
namespace {

constexpr std::int64_t kHashLength = 32;
constexpr std::int64_t kMaximumHKDFLength = 255 * kHashLength;

VpnObfsError randomFailure() { return VpnObfsError::startup("secure random generation failed"); }

std::optional<std::uint64_t> secureWord() {
  auto bytes = corvantis::Random::secureRandomBytes(8);
  if (!bytes || bytes->size() != 8) return std::nullopt;
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | (*bytes)[static_cast<std::size_t>(i)];
  return value;
}

// HMAC-SHA256 is fetched and bound to its digest once; each call works on a duplicate, which
// costs neither a provider lookup nor a lock.
const EVP_MAC_CTX* hmacTemplate() {
  static EVP_MAC_CTX* const context = [] {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr) std::abort();
    EVP_MAC_CTX* made = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (made == nullptr || EVP_MAC_CTX_set_params(made, params) != 1) std::abort();
    return made;
  }();
  return context;
}

void checkHKDFLength(std::int64_t length) {
  if (length < 0) throw VpnObfsError::invalidArgument("HKDF output length must be >= 0");
  if (length > kMaximumHKDFLength) throw VpnObfsError::invalidArgument("HKDF output length too large");
}

Data expand(ByteView pseudoRandomKey, ByteView info, std::int64_t length) {
  Data output;
  output.reserve(static_cast<std::size_t>(length));
  Data block;
  Data input;
  for (std::uint8_t counter = 1; static_cast<std::int64_t>(output.size()) < length; ++counter) {
    input.assign(block.begin(), block.end());
    input.insert(input.end(), info.begin(), info.end());
    input.push_back(counter);
    block = hmacSHA256(pseudoRandomKey, input);
    const auto wanted = std::min<std::size_t>(block.size(), static_cast<std::size_t>(length) - output.size());
    output.insert(output.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(wanted));
  }
  OPENSSL_cleanse(block.data(), block.size());
  OPENSSL_cleanse(input.data(), input.size());
  return output;
}

}  // namespace

Data randomBytes(std::size_t count) {
  auto bytes = corvantis::Random::secureRandomBytes(count);
  if (!bytes || bytes->size() != count) throw randomFailure();
  return std::move(*bytes);
}

void fillRandom(Data& bytes) {
  Data fresh = randomBytes(bytes.size());
  bytes.swap(fresh);
  wipe(fresh);
}

std::uint64_t randomUInt64() {
  auto word = secureWord();
  if (!word) throw randomFailure();
  return *word;
}

std::int64_t randomInteger(std::int64_t bound) {
  const auto n = static_cast<std::uint64_t>(bound);
  const std::uint64_t limit = UINT64_MAX / n * n;
  for (;;) {
    // Only a sample in the uneven top remainder is drawn again; a failed draw throws out of the loop.
    const std::uint64_t value = randomUInt64();
    if (value < limit) return static_cast<std::int64_t>(value % n);
  }
}

std::int64_t randomInteger(corvantis::ClosedRange<std::int64_t> range) {
  return range.lower + randomInteger(range.upper - range.lower + 1);
}

double randomDouble() {
  auto word = secureWord();
  if (!word) return 0.0;
  return static_cast<double>(*word >> 11) * 0x1.0p-53;
}

Data sha256(ByteView data) { return corvantis::crypto::sha256Digest(data); }

Data sha512(ByteView data) { return corvantis::crypto::sha512Digest(data); }

Data hmacSHA256(ByteView key, ByteView data) {
  openssl::MacContext context(EVP_MAC_CTX_dup(hmacTemplate()));
  // An empty key is 64 zero bytes once padded, as is a single zero byte; OpenSSL wants a key.
  static constexpr std::uint8_t zeroKey[1] = {0};
  const std::uint8_t* keyBytes = key.empty() ? zeroKey : key.data();
  const std::size_t keyLength = key.empty() ? 1 : key.size();
  Data tag(kHashLength);
  std::size_t written = 0;
  if (!context || EVP_MAC_init(context.get(), keyBytes, keyLength, nullptr) != 1 ||
      EVP_MAC_update(context.get(), data.data(), data.size()) != 1 ||
      EVP_MAC_final(context.get(), tag.data(), &written, tag.size()) != 1 || written != tag.size()) {
    // Only an exhausted allocator gets here; a wrong tag would be worse than stopping.
    std::abort();
  }
  return tag;
}

Data hkdfSHA256(ByteView inputKeyMaterial, ByteView salt, ByteView info, std::int64_t length) {
  checkHKDFLength(length);
  if (length == 0) return {};
  Data pseudoRandomKey = hmacSHA256(salt, inputKeyMaterial);
  Data output = expand(pseudoRandomKey, info, length);
  wipe(pseudoRandomKey);
  return output;
}

Data hkdfExpandSHA256(ByteView pseudoRandomKey, ByteView info, std::int64_t length) {
  checkHKDFLength(length);
  if (length == 0) return {};
  return expand(pseudoRandomKey, info, length);
}

bool constantTimeEquals(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool isAllZero(ByteView data) {
  volatile std::uint8_t accumulated = 0;
  for (std::uint8_t byte : data) accumulated = accumulated | byte;
  return accumulated == 0;
}

void wipe(Data& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

void initialiseSodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}

}  // namespace obfuscation::CryptoPrimitives
