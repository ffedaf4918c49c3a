#include "CorvantisCore/Core/SecureRandom.hpp"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "CorvantisCore/Core/internal/Utf8Text.hpp"

namespace corvantis {

namespace {

std::atomic<Random::SecureSource> currentSecureSource{nullptr};

bool drawSecure(void* bytes, std::size_t count) {
  if (count == 0) return true;
  return Random::secureSource()(bytes, count);
}

// One word below n from `draw` (Lemire's nearly divisionless method: no modulo of the word).
template <typename Draw>
std::optional<std::uint64_t> uniformBelow(std::uint64_t n, Draw&& draw) {
  auto word = draw();
  if (!word) return std::nullopt;
  unsigned __int128 product = static_cast<unsigned __int128>(*word) * n;
  auto low = static_cast<std::uint64_t>(product);
  if (low < n) {
    const std::uint64_t threshold = (0 - n) % n;
    while (low < threshold) {
      word = draw();
      if (!word) return std::nullopt;
      product = static_cast<unsigned __int128>(*word) * n;
      low = static_cast<std::uint64_t>(product);
    }
  }
  return static_cast<std::uint64_t>(product >> 64);
}

std::optional<std::uint64_t> generalWord() {
  std::uint64_t word;
  arc4random_buf(&word, sizeof word);
  return word;
}

}  // namespace

bool Random::systemSecureSource(void* bytes, std::size_t count) {
  auto* out = static_cast<std::uint8_t*>(bytes);
  while (count > 0) {
    const ssize_t got = getrandom(out, count, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += got;
    count -= static_cast<std::size_t>(got);
  }
  return true;
}

Random::SecureSource Random::exchangeSecureSourceForTesting(SecureSource source) {
  SecureSource previous = currentSecureSource.exchange(source);
  return previous ? previous : &Random::systemSecureSource;
}

Random::SecureSource Random::secureSource() {
  SecureSource source = currentSecureSource.load();
  return source ? source : &Random::systemSecureSource;
}

Data Random::randomBytes(std::size_t length) {
  Data data(length);
  if (length > 0) arc4random_buf(data.data(), length);
  return data;
}

std::optional<Data> Random::secureRandomBytes(std::size_t length) {
  Data data(length);
  if (!drawSecure(data.data(), length)) return std::nullopt;
  return data;
}

std::string Random::uuidString() {
  auto bytes = secureRandomBytes(16).value_or(randomBytes(16));
  bytes[6] = std::uint8_t((bytes[6] & 0x0F) | 0x40);
  bytes[8] = std::uint8_t((bytes[8] & 0x3F) | 0x80);
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 0x0F]);
  }
  return text;
}

std::string Random::randomString(std::size_t length, std::string_view allowedCharacters) {
  if (length == 0) return {};
  const auto characters = internal::splitCharacters(allowedCharacters);
  std::string result;
  if (characters.empty()) return result;
  for (std::size_t i = 0; i < length; ++i) {
    const auto index = uniformBelow(characters.size(), generalWord);
    result.append(characters[static_cast<std::size_t>(*index)]);
  }
  return result;
}

namespace detail {

std::optional<std::uint64_t> secureRandomWord() {
  // Read in the machine's byte order.
  std::uint64_t word;
  if (!drawSecure(&word, sizeof word)) return std::nullopt;
  return word;
}

std::optional<std::uint64_t> secureRandomBelow(std::uint64_t n) {
  return uniformBelow(n, secureRandomWord);
}

}  // namespace detail

std::optional<double> secureRandomDouble() {
  auto word = detail::secureRandomWord();
  if (!word) return std::nullopt;
  constexpr double kStep = 1.0 / 9007199254740992.0;  // 2^-53
  return static_cast<double>(*word & ((std::uint64_t{1} << 53) - 1)) * kStep;
}

bool appendSecureRandomBytes(Data& data, std::int64_t length) {
  if (length < 0) return false;
  if (length == 0) return true;
  const std::size_t previousCount = data.size();
  data.resize(previousCount + static_cast<std::size_t>(length), 0);
  if (!drawSecure(data.data() + previousCount, static_cast<std::size_t>(length))) {
    data.resize(previousCount);
    return false;
  }
  return true;
}

}  // namespace corvantis
