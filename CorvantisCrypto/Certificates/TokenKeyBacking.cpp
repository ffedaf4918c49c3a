#include "CorvantisCrypto/Certificates/TokenKeyBacking.hpp"

#include <mutex>

#include "platform/dispatch/DispatchQueue.hpp"

namespace corvantis::crypto {

namespace {

std::mutex& promptMutex() {
  static std::mutex mutex;
  return mutex;
}

TokenPinPrompt& installedPrompt() {
  static TokenPinPrompt prompt;
  return prompt;
}

// Asked on the main thread (in place when already there); nothing without a prompt.
std::optional<std::string> askPin(const std::string& tokenLabel) {
  TokenPinPrompt prompt;
  {
    std::lock_guard lock(promptMutex());
    prompt = installedPrompt();
  }
  if (!prompt) return std::nullopt;
  std::optional<std::string> pin;
  TokenPinRequest request{tokenLabel};
  platform::DispatchQueue::main()->sync([&] { pin = prompt(request); });
  return pin;
}

struct Choice {
  platform::TokenMechanism mechanism;
  std::optional<platform::TokenDigest> digest;
};

std::optional<Choice> choiceFor(Key::KeyType keyType, Key::SignatureAlgorithm algorithm) {
  using A = Key::SignatureAlgorithm;
  using platform::TokenDigest;
  using platform::TokenMechanism;
  if (keyType == Key::KeyType::rsa) {
    switch (algorithm) {
      case A::rsaRawPKCS1: return Choice{TokenMechanism::rsaPKCS1, std::nullopt};
      case A::rsaPSSSHA1: return Choice{TokenMechanism::rsaPSS, TokenDigest::sha1};
      case A::rsaPSSSHA224: return Choice{TokenMechanism::rsaPSS, TokenDigest::sha224};
      case A::rsaPSSSHA256: return Choice{TokenMechanism::rsaPSS, TokenDigest::sha256};
      case A::rsaPSSSHA384: return Choice{TokenMechanism::rsaPSS, TokenDigest::sha384};
      case A::rsaPSSSHA512: return Choice{TokenMechanism::rsaPSS, TokenDigest::sha512};
      default: return std::nullopt;
    }
  }
  if (keyType == Key::KeyType::ec) {
    switch (algorithm) {
      case A::ecdsa:
      case A::ecdsaSHA1:
      case A::ecdsaSHA224:
      case A::ecdsaSHA256:
      case A::ecdsaSHA384:
      case A::ecdsaSHA512: return Choice{TokenMechanism::ecdsa, std::nullopt};
      default: return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

void setTokenPinPrompt(TokenPinPrompt prompt) {
  std::lock_guard lock(promptMutex());
  installedPrompt() = std::move(prompt);
}

Key::KeyType TokenKeyBacking::keyType() const {
  return tokenKey_->keyType() == platform::SecItem::KeyType::rsa ? Key::KeyType::rsa : Key::KeyType::ec;
}

Key::SignatureResult TokenKeyBacking::sign(std::span<const std::uint8_t> data,
                                           std::optional<Key::SignatureAlgorithm> algorithm) const {
  return signOnToken(data, algorithm, nullptr);
}

Key::SignatureResult TokenKeyBacking::signKeepingLogin(std::span<const std::uint8_t> data,
                                                       std::optional<Key::SignatureAlgorithm> algorithm,
                                                       platform::TokenLogins& logins) const {
  return signOnToken(data, algorithm, &logins);
}

Key::SignatureResult TokenKeyBacking::signOnToken(std::span<const std::uint8_t> data,
                                                  std::optional<Key::SignatureAlgorithm> algorithm,
                                                  platform::TokenLogins* logins) const {
  // As for other keys, no algorithm means the type's default: raw RSA, which a token does not do.
  auto chosen = algorithm.value_or(keyType() == Key::KeyType::rsa ? Key::SignatureAlgorithm::rsaRaw
                                                                  : Key::SignatureAlgorithm::ecdsa);
  auto choice = choiceFor(keyType(), chosen);
  if (!choice) return {std::nullopt, std::string("The algorithm is not supported by the token's key")};
  std::string error;
  auto signature = tokenKey_->sign(choice->mechanism, choice->digest, data, askPin, &error, logins);
  if (!signature) return {std::nullopt, error};
  return {std::move(signature), std::nullopt};
}

Key::VerificationResult TokenKeyBacking::verify(std::span<const std::uint8_t> signature,
                                                std::span<const std::uint8_t> data,
                                                std::optional<Key::SignatureAlgorithm> algorithm) const {
  if (!publicKey_) return {false, std::string("The token's key has no public half")};
  return publicKey_->verify(signature, data, algorithm);
}

std::optional<Data> TokenKeyBacking::encrypt(std::span<const std::uint8_t> data,
                                             Key::EncryptionAlgorithm algorithm) const {
  if (!publicKey_) return std::nullopt;
  return publicKey_->encrypt(data, algorithm);
}

}  // namespace corvantis::crypto
