// An asymmetric key, public or private, on one backing. On Linux the OpenSSL backing is the one
// that exists; the Security-framework choices of PreferredBacking find no key, and "automatic"
// therefore always ends up on OpenSSL.
//
//   auto key = Key::fromPemString(text);                    // nullptr when unreadable
//   auto der = key->keyBacking()->rawData();
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "CorvantisCore/Core/Data.hpp"

namespace corvantis::crypto {

class KeyBacking;
class OpenSSLKey;

class Key final {
 public:
  using ByteView = std::span<const std::uint8_t>;

  enum class KeyClass { publicKey, privateKey };
  enum class KeyType { rsa, dsa, aes, ec, ed25519, ed448 };
  enum class Backing { appleSecurity, openSSL };
  enum class PreferredBacking { automatic, appleSecurity, openSSL };
  enum class KeyFormat { pem, pkcs8, pkcs12, base64, raw };
  enum class SupportedCurve { secp256r1, secp384r1, secp521r1, ed25519, ed448 };

  // Never fails: class and type come from the OpenSSL key, the size from OpenSSL.
  static std::shared_ptr<Key> fromOpenSSLKey(std::shared_ptr<OpenSSLKey> opensslKey);

  // Any form: text starting with "-----BEGIN" after trimming is PEM, everything else DER.
  static std::shared_ptr<Key> fromData(ByteView data, const std::optional<std::string>& password = std::nullopt,
                                       PreferredBacking preferredBacking = PreferredBacking::automatic);
  static std::shared_ptr<Key> fromPemData(ByteView data, const std::optional<std::string>& password = std::nullopt,
                                          PreferredBacking preferredBacking = PreferredBacking::automatic);
  static std::shared_ptr<Key> fromPemString(std::string_view text,
                                            const std::optional<std::string>& password = std::nullopt,
                                            PreferredBacking preferredBacking = PreferredBacking::automatic);
  // Strict DER: trailing bytes refuse the input. A given type or class must match.
  static std::shared_ptr<Key> fromDerData(ByteView data, std::optional<KeyType> keyType = std::nullopt,
                                          std::optional<KeyClass> keyClass = std::nullopt,
                                          PreferredBacking preferredBacking = PreferredBacking::automatic);
  // Base64 of DER, strict (no line breaks or spaces).
  static std::shared_ptr<Key> fromBase64String(std::string_view text, std::optional<KeyType> keyType = std::nullopt,
                                               std::optional<KeyClass> keyClass = std::nullopt,
                                               PreferredBacking preferredBacking = PreferredBacking::automatic);
  static std::shared_ptr<Key> fromContentsOf(const std::filesystem::path& file, KeyFormat keyFormat,
                                             const std::optional<std::string>& password = std::nullopt,
                                             PreferredBacking preferredBacking = PreferredBacking::automatic);

  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  KeyClass keyClass() const { return keyClass_; }
  KeyType keyType() const { return keyType_; }
  std::int64_t keySize() const { return keySize_; }
  const std::shared_ptr<KeyBacking>& keyBacking() const { return keyBacking_; }
  Backing backing() const;

  // Only Security-framework keys live in a keychain, and there are none here: false, false, false.
  bool isInKeychain() const;
  bool addToKeychain();
  bool removeFromKeychain();

  // Curves that work with the loaded providers, probed once per process.
  static const std::vector<SupportedCurve>& supportedCurves();
  static std::vector<SupportedCurve> supportedECCurves();
  // OpenSSL short names of every usable built-in EC curve, in code-point order.
  static const std::vector<std::string>& supportedOpenSSLCurveNames();
  static bool isCurveSupported(SupportedCurve curve);
  // "ed25519", "ed448", "prime256v1" and the case texts (any case, trimmed); other texts are
  // looked up as OpenSSL curve names.
  static bool isCurveSupported(std::string_view name);
  // OpenSSL short or long name or dotted identifier, as given or lower-cased.
  static bool isOpenSSLCurveSupported(std::string_view name);

 private:
  explicit Key(std::shared_ptr<KeyBacking> backing);

  std::shared_ptr<KeyBacking> keyBacking_;
  KeyClass keyClass_;
  KeyType keyType_;
  std::int64_t keySize_;
};

inline constexpr std::array<Key::SupportedCurve, 5> kAllSupportedCurves = {
    Key::SupportedCurve::secp256r1, Key::SupportedCurve::secp384r1, Key::SupportedCurve::secp521r1,
    Key::SupportedCurve::ed25519, Key::SupportedCurve::ed448};

// Text forms ("PublicKey", "RSA", "OpenSSL", "PEM", "secp256r1" ...); the readers match exactly.
std::string_view rawValue(Key::KeyClass value);
std::string_view rawValue(Key::KeyType value);
std::string_view rawValue(Key::Backing value);
std::string_view rawValue(Key::KeyFormat value);
std::string_view rawValue(Key::SupportedCurve value);
std::optional<Key::KeyClass> keyClassFromRawValue(std::string_view text);
std::optional<Key::KeyType> keyTypeFromRawValue(std::string_view text);
std::optional<Key::Backing> backingFromRawValue(std::string_view text);
std::optional<Key::KeyFormat> keyFormatFromRawValue(std::string_view text);
std::optional<Key::SupportedCurve> supportedCurveFromRawValue(std::string_view text);

// The type of a key on that curve.
Key::KeyType keyType(Key::SupportedCurve curve);

}  // namespace corvantis::crypto
