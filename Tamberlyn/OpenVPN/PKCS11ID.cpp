#include "Tamberlyn/OpenVPN/PKCS11ID.hpp"

#include "CorvantisCore/Configuration/UnicodeCharacterSet.hpp"
#include "CorvantisCrypto/Certificates/Certificate.hpp"
#include "CorvantisCrypto/Certificates/DistinguishedName.hpp"
#include "CorvantisCrypto/Certificates/TextHelpers.hpp"
#include "platform/foundation/URL.hpp"

namespace tamberlyn {

namespace {

constexpr std::u32string_view kScheme = U"pkcs11:";  // compared in lower case

// Percent escapes decoded as UTF-8; the raw value when an escape is malformed or the bytes are
// not UTF-8.
std::string decodedText(std::string_view raw) {
  auto decoded = platform::percentDecode(raw);
  if (!decoded || !corvantis::crypto::isValidUTF8(*decoded)) return std::string(raw);
  return *decoded;
}

int hexDigit(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two bytes read as an unsigned 8-bit hexadecimal number: two digits, a plus sign and one
// digit, or a minus sign before a zero.
std::optional<std::uint8_t> hexByte(std::uint8_t first, std::uint8_t second) {
  const int low = hexDigit(second);
  if (low < 0) return std::nullopt;
  if (first == '+') return static_cast<std::uint8_t>(low);
  if (first == '-') return low == 0 ? std::optional<std::uint8_t>(0) : std::nullopt;
  const int high = hexDigit(first);
  if (high < 0) return std::nullopt;
  return static_cast<std::uint8_t>(high * 16 + low);
}

}  // namespace

std::vector<std::uint8_t> PKCS11URI::decodeIDBytes(std::string_view value) {
  std::vector<std::uint8_t> bytes;
  const auto* p = reinterpret_cast<const std::uint8_t*>(value.data());
  const std::size_t n = value.size();
  for (std::size_t i = 0; i < n;) {
    if (p[i] == '%' && i + 2 < n) {
      if (auto byte = hexByte(p[i + 1], p[i + 2])) {
        bytes.push_back(*byte);
        i += 3;
        continue;
      }
    }
    bytes.push_back(p[i]);
    ++i;
  }
  return bytes;
}

PKCS11URI::PKCS11URI(std::string_view string) {
  using namespace corvantis::unicode_text;
  const std::string_view trimmed = corvantis::crypto::trimmingWhitespaceAndNewlines(string);
  // The scheme in any case, counted in characters: what follows keeps its case. Seven valid
  // characters are needed for a match, so their encoding is their bytes.
  const std::u32string scalars = decode(trimmed);
  if (scalars.size() < kScheme.size()) return;
  const std::string head = encode(std::u32string_view(scalars).substr(0, kScheme.size()));
  if (lowercased(head) != "pkcs11:" || trimmed.substr(0, head.size()) != head) return;
  const std::string_view rest = trimmed.substr(head.size());
  const std::string_view path = rest.substr(0, rest.find('?'));

  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(';', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view piece = path.substr(start, end - start);
    start = end + 1;
    const std::size_t equals = piece.find('=');
    if (piece.empty() || equals == std::string_view::npos) continue;
    const std::string name = lowercased(piece.substr(0, equals));
    const std::string_view value = piece.substr(equals + 1);
    if (name == "id") {
      id = decodeIDBytes(value);
    } else if (name == "model") {
      model = decodedText(value);
    } else if (name == "token") {
      token = decodedText(value);
    } else if (name == "manufacturer") {
      manufacturer = decodedText(value);
    } else if (name == "serial") {
      serial = decodedText(value);
    } else if (name == "object") {
      object = decodedText(value);
    } else if (name == "type") {
      type = decodedText(value);
    } else {
      extraAttributes[name] = decodedText(value);
    }
  }
}

PKCS11ID::PKCS11ID(PKCS11URI parsed, std::string original, std::shared_ptr<corvantis::crypto::Certificate> cert)
    : uri(std::move(parsed)), originalURIString(std::move(original)), certificate(std::move(cert)) {}

std::shared_ptr<PKCS11ID> PKCS11ID::create(const std::string& certificateData, const std::string& uri) {
  auto certificate = corvantis::crypto::Certificate::fromBase64DER(
      certificateData, corvantis::crypto::Certificate::PreferredBacking::openSSL);
  if (!certificate) return nullptr;
  return std::shared_ptr<PKCS11ID>(new PKCS11ID(PKCS11URI(uri), uri, std::move(certificate)));
}

std::string PKCS11ID::displayName() const {
  const std::optional<std::string> primary = certificate->commonName();
  std::optional<std::string> secondary = certificate->emailAddress();
  if (!secondary) {
    if (auto subject = certificate->subject()) secondary = subject->organizationName();
  }
  if (primary && secondary) return *primary + " (" + *secondary + ")";
  if (primary) return *primary;
  if (secondary) return *secondary;
  return "Unknown";
}

}  // namespace tamberlyn
