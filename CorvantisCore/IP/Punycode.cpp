#include "CorvantisCore/IP/Punycode.hpp"

#include <algorithm>
#include <vector>

#include "CorvantisCore/IP/UnicodeText.hpp"

namespace corvantis {

namespace {

std::optional<std::int64_t> digitValue(char32_t c) {
  if (c >= 'a' && c <= 'z') return static_cast<std::int64_t>(c - 'a');
  if (c >= '0' && c <= '9') return static_cast<std::int64_t>(c - '0') + 26;
  return std::nullopt;
}

std::int64_t threshold(std::int64_t k, std::int64_t bias) {
  if (k <= bias) return Punycode::tMin;
  if (k >= bias + Punycode::tMax) return Punycode::tMax;
  return k - bias;
}

// The characters RFC 3986 allows in a URL host without percent-encoding.
bool isURLHostCharacter(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:[]").find(static_cast<char>(c)) != std::string_view::npos;
}

std::vector<std::string_view> labels(std::string_view name) {
  std::vector<std::string_view> out;
  while (true) {
    auto dot = name.find('.');
    auto label = name.substr(0, dot);
    if (!label.empty()) out.push_back(label);
    if (dot == std::string_view::npos) return out;
    name.remove_prefix(dot + 1);
  }
}

bool add(std::int64_t& into, std::int64_t value) { return !__builtin_add_overflow(into, value, &into); }
bool multiply(std::int64_t& into, std::int64_t value) { return !__builtin_mul_overflow(into, value, &into); }

}  // namespace

std::optional<char> Punycode::characterForDigit(std::int64_t digit) const {
  if (digit < 0 || digit > 35) return std::nullopt;
  if (digit >= 26) return static_cast<char>('0' + (digit - 26));
  return static_cast<char>('a' + digit);
}

std::int64_t Punycode::adapt(std::int64_t delta, std::int64_t numPoints, bool firstTime) {
  delta = firstTime ? delta / damp : delta / 2;
  delta += delta / numPoints;
  std::int64_t k = 0;
  while (delta > ((base - tMin) * tMax) / 2) {
    delta /= base - tMin;
    k += base;
  }
  return k + (base - tMin + 1) * delta / (delta + skew);
}

std::optional<std::string> Punycode::encode(std::string_view label) const {
  // Every scalar gives at least one character of the result.
  constexpr std::size_t longest = maximumLabelLength - ace.size();
  if (label.size() > 4 * longest) return std::nullopt;
  auto scalars = unicode::decodeUTF8(label);
  if (!scalars || scalars->size() > longest) return std::nullopt;
  std::string output;
  for (char32_t c : *scalars)
    if (c < 0x80) output += static_cast<char>(c);
  const std::int64_t basicCount = static_cast<std::int64_t>(output.size());
  const std::int64_t total = static_cast<std::int64_t>(scalars->size());
  std::int64_t h = basicCount;
  if (basicCount >= 1) output += delimiter;

  std::int64_t n = initialN, delta = 0, bias = initialBias;
  while (h < total) {
    std::int64_t m = INT64_MAX;
    for (char32_t c : *scalars)
      if (static_cast<std::int64_t>(c) >= n) m = std::min<std::int64_t>(m, c);
    std::int64_t step = m - n;
    if (!multiply(step, h + 1) || !add(delta, step)) return std::nullopt;
    n = m;
    for (char32_t c : *scalars) {
      if (static_cast<std::int64_t>(c) < n && !add(delta, 1)) return std::nullopt;
      if (static_cast<std::int64_t>(c) == n) {
        std::int64_t q = delta;
        for (std::int64_t k = base;; k += base) {
          std::int64_t t = threshold(k, bias);
          if (q < t) break;
          output += *characterForDigit(t + (q - t) % (base - t));
          q = (q - t) / (base - t);
        }
        output += *characterForDigit(q);
        bias = adapt(delta, h + 1, h == basicCount);
        delta = 0;
        ++h;
      }
    }
    if (!add(delta, 1) || !add(n, 1)) return std::nullopt;
  }
  // An all-basic label takes this path too: its delimiter can take it past what DNS holds.
  if (output.size() > longest) return std::nullopt;
  return output;
}

std::optional<std::string> Punycode::decode(std::string_view label) const {
  if (label.size() > maximumLabelLength - ace.size()) return std::nullopt;
  std::u32string output;
  std::string_view rest = label;
  auto lastDelimiter = label.rfind(delimiter);
  if (lastDelimiter != std::string_view::npos && lastDelimiter != 0) {
    auto basic = unicode::decodeUTF8(label.substr(0, lastDelimiter));
    if (!basic) return std::nullopt;
    output = *basic;
    rest = label.substr(lastDelimiter + 1);
  }

  std::int64_t n = initialN, i = 0, bias = initialBias;
  std::size_t position = 0;
  while (position < rest.size()) {
    std::int64_t oldi = i, w = 1;
    for (std::int64_t k = base;; k += base) {
      if (position >= rest.size()) return std::nullopt;
      auto digit = digitValue(static_cast<unsigned char>(rest[position++]));
      if (!digit) return std::nullopt;
      std::int64_t term = *digit;
      if (!multiply(term, w) || !add(i, term)) return std::nullopt;
      std::int64_t t = threshold(k, bias);
      if (*digit < t) break;
      if (!multiply(w, base - t)) return std::nullopt;
    }
    std::int64_t length = static_cast<std::int64_t>(output.size()) + 1;
    bias = adapt(i - oldi, length, oldi == 0);
    if (!add(n, i / length)) return std::nullopt;
    i %= length;
    if (n < initialN || (n >= 0xd800 && n <= 0xdfff) || n > 0x10ffff) return std::nullopt;
    output.insert(output.begin() + i, static_cast<char32_t>(n));
    ++i;
  }
  return unicode::encodeUTF8(output);
}

std::optional<std::string> Punycode::encodeDomain(std::string_view name) const {
  std::string result;
  for (std::string_view label : labels(name)) {
    if (!result.empty()) result += '.';
    bool needsEncoding = std::any_of(label.begin(), label.end(),
                                     [](char c) { return !isURLHostCharacter(static_cast<unsigned char>(c)); });
    if (!needsEncoding) {
      result += label;
      continue;
    }
    auto lower = unicode::lowercased(label);
    if (!lower) return std::nullopt;
    auto encoded = Punycode().encode(*lower);
    if (!encoded) return std::nullopt;
    result += ace;
    result += *encoded;
  }
  return result;
}

std::optional<std::string> Punycode::decodeDomain(std::string_view name) const {
  std::string result;
  for (std::string_view label : labels(name)) {
    if (!result.empty()) result += '.';
    if (label.substr(0, ace.size()) == ace) {
      auto decoded = Punycode().decode(label.substr(ace.size()));
      if (!decoded) return std::nullopt;
      result += *decoded;
    } else {
      result += label;
    }
  }
  return result;
}

}  // namespace corvantis
