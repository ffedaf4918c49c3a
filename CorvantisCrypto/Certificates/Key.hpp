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

#include <openssl/types.h>

#include "CorvantisCore/Core/Data.hpp"

namespace platform {
class TokenLogins;
}  // namespace platform

namespace corvantis::crypto {

class KeyBacking;
class OpenSSLKey;
struct KeyAlgorithm;

class Key final : public std::enable_shared_from_this<Key> {
 public:
  using ByteView = std::span<const std::uint8_t>;

  enum class KeyClass { publicKey, privateKey };
  enum class KeyType { rsa, dsa, aes, ec, ed25519, ed448 };
  enum class Backing { appleSecurity, openSSL };
  enum class PreferredBacking { automatic, appleSecurity, openSSL };
  enum class KeyFormat { pem, pkcs8, pkcs12, base64, raw };
  enum class PrivateKeyPEMEncoding { traditionalOpenSSL, pkcs8 };
  enum class SupportedCurve { secp256r1, secp384r1, secp521r1, ed25519, ed448 };

  // Every algorithm but EdDSA signs bytes the caller prepared: a digest of the stated length, or
  // any bytes for the digest-less ones. EdDSA signs the whole message.
  enum class SignatureAlgorithm {
    rsaRaw,
    rsaRawPKCS1,
    ecdsa,
    ecdsaSHA1,
    ecdsaSHA224,
    ecdsaSHA256,
    ecdsaSHA384,
    ecdsaSHA512,
    rsaPSSSHA1,
    rsaPSSSHA224,
    rsaPSSSHA256,
    rsaPSSSHA384,
    rsaPSSSHA512,
    ed25519,
    ed448,
  };
  enum class EncryptionAlgorithm { rsaRaw, rsaRawPKCS1 };

  struct SignatureResult {
    std::optional<Data> signature;
    std::optional<std::string> error;
  };
  // A signature that simply does not match is {false, nullopt}.
  struct VerificationResult {
    bool valid = false;
    std::optional<std::string> error;
  };

  // Never fails: class and type come from the OpenSSL key, the size from OpenSSL.
  static std::shared_ptr<Key> fromOpenSSLKey(std::shared_ptr<OpenSSLKey> opensslKey);
  // A key whose operations run elsewhere (on a token); nullptr without a backing.
  static std::shared_ptr<Key> fromKeyBacking(std::shared_ptr<KeyBacking> backing);
  // A fresh private key (built with the PKI library); throws PKIError. appleSecurity has no backing
  // here and fails as an import into it would.
  static std::shared_ptr<Key> generate(const KeyAlgorithm& algorithm,
                                       PreferredBacking preferredBacking = PreferredBacking::automatic);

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

  // No algorithm takes the key type's default (RSA: rsaRaw, EC: ecdsa, EdDSA: its own).
  SignatureResult sign(ByteView data, std::optional<SignatureAlgorithm> algorithm = std::nullopt) const;
  // The same; a token key keeps the login it makes in `logins`, so that later signatures on its
  // token ask for no PIN while `logins` lives. Other keys need no login and sign as above.
  SignatureResult sign(ByteView data, std::optional<SignatureAlgorithm> algorithm, platform::TokenLogins& logins) const;
  VerificationResult verify(ByteView signature, ByteView data,
                            std::optional<SignatureAlgorithm> algorithm = std::nullopt) const;
  std::optional<Data> encrypt(ByteView data, EncryptionAlgorithm algorithm) const;
  // removePadding reduces a PKCS#1 v1.5 block left in the result to its message; see
  // removingPKCS1Padding, and never use that to check a signature.
  std::optional<Data> decrypt(ByteView data, EncryptionAlgorithm algorithm, bool removePadding = false) const;

  // The PKI builder's view of the key (built with the PKI library); all of them throw PKIError.
  // An owned EVP_PKEY (the caller frees it), or nullptr when the key has no OpenSSL form.
  EVP_PKEY* makeOpenSSLKey() const;
  // A public key is itself; a private key gives its public half over the same OpenSSL key.
  std::shared_ptr<Key> publicKey() const;
  // No password is offered: any password, the empty one included, is refused as unsupported.
  std::string privateKeyPEM(PrivateKeyPEMEncoding encoding,
                            const std::optional<std::string>& password = std::nullopt) const;
  // The key's bytes in one format; PKCS#12 comes only from Identity::exportPKCS12.
  Data exportKey(KeyFormat format, const std::optional<std::string>& password = std::nullopt) const;
  Data signature(ByteView data, std::optional<SignatureAlgorithm> algorithm = std::nullopt) const;
  // False for a plain mismatch; a failure the backing reports is thrown.
  bool verifySignature(ByteView signature, ByteView data,
                       std::optional<SignatureAlgorithm> algorithm = std::nullopt) const;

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

// The key type a signature algorithm belongs to.
Key::KeyType keyType(Key::SignatureAlgorithm algorithm);
// The input length a digest algorithm requires; nullopt for the algorithms that take any bytes.
std::optional<std::size_t> requiredDigestLength(Key::SignatureAlgorithm algorithm);

// Strips a PKCS#1 v1.5 block (00, 01 or 02, filler, 00) down to what follows the first zero
// separator; anything else comes back unchanged. It checks neither the filler nor its length,
// so it recovers a message but proves nothing about a signature.
Data removingPKCS1Padding(std::span<const std::uint8_t> block);

// A PKCS#1 v1.5 RSA signature over `digest` (SHA-1, -224, -256, -384 or -512, told apart by
// length), checked by OpenSSL against the full DigestInfo encoding: the way to verify such a
// signature. False for anything else, including a non-RSA key.
bool verifyPKCS1v15DigestSignature(const Key& publicKey, std::span<const std::uint8_t> signature,
                                   std::span<const std::uint8_t> digest);

}  // namespace corvantis::crypto
