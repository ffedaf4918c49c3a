#include "CorvantisCrypto/Certificates/Key.hpp"

#include <fstream>
#include <iterator>

#include "CorvantisCrypto/Certificates/Base64.hpp"
#include "CorvantisCrypto/Certificates/KeyBacking.hpp"
#include "CorvantisCrypto/Certificates/OpenSSLKey.hpp"
#include "CorvantisCrypto/Certificates/OpenSSLKeyBacking.hpp"
#include "CorvantisCrypto/Certificates/TextHelpers.hpp"

namespace corvantis::crypto {

namespace {

template <typename Enum, std::size_t N>
struct TextTable {
  std::array<std::pair<Enum, std::string_view>, N> rows;

  std::string_view text(Enum value) const {
    for (const auto& [key, text] : rows) {
      if (key == value) return text;
    }
    return {};
  }
  std::optional<Enum> value(std::string_view text) const {
    for (const auto& [key, candidate] : rows) {
      if (candidate == text) return key;
    }
    return std::nullopt;
  }
};

constexpr TextTable<Key::KeyClass, 2> kKeyClasses{{{
    {Key::KeyClass::publicKey, "PublicKey"},
    {Key::KeyClass::privateKey, "PrivateKey"},
}}};

constexpr TextTable<Key::KeyType, 6> kKeyTypes{{{
    {Key::KeyType::rsa, "RSA"},
    {Key::KeyType::dsa, "DSA"},
    {Key::KeyType::aes, "AES"},
    {Key::KeyType::ec, "EC"},
    {Key::KeyType::ed25519, "Ed25519"},
    {Key::KeyType::ed448, "Ed448"},
}}};

constexpr TextTable<Key::Backing, 2> kBackings{{{
    {Key::Backing::appleSecurity, "AppleSecurity"},
    {Key::Backing::openSSL, "OpenSSL"},
}}};

constexpr TextTable<Key::KeyFormat, 5> kKeyFormats{{{
    {Key::KeyFormat::pem, "PEM"},
    {Key::KeyFormat::pkcs8, "PKCS8"},
    {Key::KeyFormat::pkcs12, "PKCS12"},
    {Key::KeyFormat::base64, "Base64"},
    {Key::KeyFormat::raw, "Raw"},
}}};

constexpr TextTable<Key::SupportedCurve, 5> kCurves{{{
    {Key::SupportedCurve::secp256r1, "secp256r1"},
    {Key::SupportedCurve::secp384r1, "secp384r1"},
    {Key::SupportedCurve::secp521r1, "secp521r1"},
    {Key::SupportedCurve::ed25519, "ed25519"},
    {Key::SupportedCurve::ed448, "ed448"},
}}};

// PEM after trimming, DER otherwise (also for bytes that are no text at all).
std::shared_ptr<OpenSSLKey> readPEMOrDER(std::span<const std::uint8_t> data,
                                         const std::optional<std::string>& password) {
  if (isValidUTF8(data)) {
    const std::string_view text =
        trimmingWhitespaceAndNewlines(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    if (text.starts_with("-----BEGIN")) {
      return OpenSSLKey::readPEM({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, password);
    }
  }
  return OpenSSLKey::readDER(data);
}

// The Security framework's step finds nothing on this platform, so only the OpenSSL step can
// give a key, and not when the caller asked for the Security framework alone.
bool mayUseOpenSSL(Key::PreferredBacking preferred) { return preferred != Key::PreferredBacking::appleSecurity; }

std::shared_ptr<Key> wrap(std::shared_ptr<OpenSSLKey> key) {
  if (!key) return nullptr;
  return Key::fromOpenSSLKey(std::move(key));
}

}  // namespace

std::string_view rawValue(Key::KeyClass value) { return kKeyClasses.text(value); }
std::string_view rawValue(Key::KeyType value) { return kKeyTypes.text(value); }
std::string_view rawValue(Key::Backing value) { return kBackings.text(value); }
std::string_view rawValue(Key::KeyFormat value) { return kKeyFormats.text(value); }
std::string_view rawValue(Key::SupportedCurve value) { return kCurves.text(value); }
std::optional<Key::KeyClass> keyClassFromRawValue(std::string_view text) { return kKeyClasses.value(text); }
std::optional<Key::KeyType> keyTypeFromRawValue(std::string_view text) { return kKeyTypes.value(text); }
std::optional<Key::Backing> backingFromRawValue(std::string_view text) { return kBackings.value(text); }
std::optional<Key::KeyFormat> keyFormatFromRawValue(std::string_view text) { return kKeyFormats.value(text); }
std::optional<Key::SupportedCurve> supportedCurveFromRawValue(std::string_view text) { return kCurves.value(text); }

Key::KeyType keyType(Key::SupportedCurve curve) {
  switch (curve) {
    case Key::SupportedCurve::ed25519: return Key::KeyType::ed25519;
    case Key::SupportedCurve::ed448: return Key::KeyType::ed448;
    default: return Key::KeyType::ec;
  }
}

Key::Key(std::shared_ptr<KeyBacking> backing)
    : keyBacking_(std::move(backing)),
      keyClass_(keyBacking_->keyClass()),
      keyType_(keyBacking_->keyType()),
      keySize_(keyBacking_->keySize()) {}

Key::Backing Key::backing() const {
  return keyBacking_->isSecurityFramework() ? Backing::appleSecurity : Backing::openSSL;
}

std::shared_ptr<Key> Key::fromOpenSSLKey(std::shared_ptr<OpenSSLKey> opensslKey) {
  if (!opensslKey) return nullptr;
  return std::shared_ptr<Key>(new Key(std::make_shared<OpenSSLKeyBacking>(std::move(opensslKey))));
}

std::shared_ptr<Key> Key::fromKeyBacking(std::shared_ptr<KeyBacking> backing) {
  if (!backing) return nullptr;
  return std::shared_ptr<Key>(new Key(std::move(backing)));
}

std::shared_ptr<Key> Key::fromData(ByteView data, const std::optional<std::string>& password,
                                   PreferredBacking preferredBacking) {
  if (!mayUseOpenSSL(preferredBacking)) return nullptr;
  return wrap(readPEMOrDER(data, password));
}

std::shared_ptr<Key> Key::fromPemData(ByteView data, const std::optional<std::string>& password,
                                      PreferredBacking preferredBacking) {
  if (!mayUseOpenSSL(preferredBacking)) return nullptr;
  return wrap(OpenSSLKey::readPEM(data, password));
}

std::shared_ptr<Key> Key::fromPemString(std::string_view text, const std::optional<std::string>& password,
                                        PreferredBacking preferredBacking) {
  return fromPemData({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, password, preferredBacking);
}

std::shared_ptr<Key> Key::fromDerData(ByteView data, std::optional<KeyType> keyType,
                                      std::optional<KeyClass> keyClass, PreferredBacking preferredBacking) {
  if (!mayUseOpenSSL(preferredBacking)) return nullptr;
  auto backing = OpenSSLKeyBacking::create(OpenSSLKey::readDER(data, keyClass, keyType), keyClass, keyType);
  if (!backing) return nullptr;
  return std::shared_ptr<Key>(new Key(std::move(backing)));
}

std::shared_ptr<Key> Key::fromBase64String(std::string_view text, std::optional<KeyType> keyType,
                                           std::optional<KeyClass> keyClass, PreferredBacking preferredBacking) {
  if (!mayUseOpenSSL(preferredBacking)) return nullptr;
  auto der = base64Decoded(text);
  if (!der) return nullptr;
  return fromDerData(*der, keyType, keyClass, preferredBacking);
}

std::shared_ptr<Key> Key::fromContentsOf(const std::filesystem::path& file, KeyFormat keyFormat,
                                         const std::optional<std::string>& password,
                                         PreferredBacking preferredBacking) {
  if (!mayUseOpenSSL(preferredBacking)) return nullptr;
  std::ifstream in(file, std::ios::binary);
  if (!in) return nullptr;
  const Data content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return nullptr;

  switch (keyFormat) {
    case KeyFormat::pem: return wrap(OpenSSLKey::readPEM(content, password));
    case KeyFormat::pkcs8: return wrap(readPEMOrDER(content, password));
    case KeyFormat::pkcs12: return wrap(OpenSSLKey::readPKCS12(content, password));
    case KeyFormat::base64: {
      auto der = base64Decoded(std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
      if (!der) return nullptr;
      return wrap(OpenSSLKey::readDER(*der));
    }
    case KeyFormat::raw: return wrap(OpenSSLKey::readDER(content));
  }
  return nullptr;
}

bool Key::isInKeychain() const { return false; }
bool Key::addToKeychain() { return false; }
bool Key::removeFromKeychain() { return false; }

}  // namespace corvantis::crypto
