#include "CorvantisCrypto/Certificates/Certificate.hpp"

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "CorvantisCrypto/Certificates/Base64.hpp"
#include "CorvantisCrypto/Certificates/OpenSSLCertificate.hpp"
#include "CorvantisCrypto/Certificates/TextHelpers.hpp"
#include "CorvantisCrypto/Certificates/PEMHelpers.hpp"

namespace corvantis::crypto {

namespace {

constexpr std::string_view kBeginMarker = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEndMarker = "-----END CERTIFICATE-----";

// The bodies between each BEGIN marker and the first END marker after it, in order; what
// "BEGIN(.*?)END" with a dot that spans lines finds, without a regex engine's recursion.
std::vector<std::string_view> pemBodies(std::string_view text) {
  std::vector<std::string_view> bodies;
  std::size_t from = 0;
  while (true) {
    const std::size_t begin = text.find(kBeginMarker, from);
    if (begin == std::string_view::npos) break;
    const std::size_t bodyStart = begin + kBeginMarker.size();
    const std::size_t end = text.find(kEndMarker, bodyStart);
    if (end == std::string_view::npos) break;
    bodies.push_back(text.substr(bodyStart, end - bodyStart));
    from = end + kEndMarker.size();
  }
  return bodies;
}

}  // namespace

Certificate::~Certificate() {
  std::shared_ptr<Certificate> next = std::move(chainedCertificate_);
  while (next && next.use_count() == 1) {
    std::shared_ptr<Certificate> after = std::move(next->chainedCertificate_);
    next.reset();  // its own chain is empty now, so this does not recurse
    next = std::move(after);
  }
}

std::shared_ptr<Certificate> Certificate::fromDerData(ByteView data, PreferredBacking preferredBacking) {
  // The Security framework's parse finds nothing here; only OpenSSL can give a certificate.
  if (preferredBacking == PreferredBacking::appleSecurity) return nullptr;
  auto backing = OpenSSLCertificate::fromDerData(data);
  if (!backing) return nullptr;
  return std::make_shared<Certificate>(std::move(backing));
}

std::shared_ptr<Certificate> Certificate::fromPemString(std::string_view text, PreferredBacking preferredBacking) {
  std::shared_ptr<Certificate> first;
  std::shared_ptr<Certificate> last;
  for (std::string_view body : pemBodies(text)) {
    const std::string compact = removingWhitespaceAndNewlines(body);
    if (compact.empty()) return nullptr;
    auto der = base64Decoded(compact);
    if (!der) return nullptr;
    auto certificate = fromDerData(*der, preferredBacking);
    if (!certificate) return nullptr;
    if (last) {
      last->setChainedCertificate(certificate);
    } else {
      first = certificate;
    }
    last = std::move(certificate);
  }
  return first;
}

std::shared_ptr<Certificate> Certificate::fromPemData(ByteView data, PreferredBacking preferredBacking) {
  if (!isValidUTF8(data)) return nullptr;
  return fromPemString(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), preferredBacking);
}

std::shared_ptr<Certificate> Certificate::fromPemOrDERData(ByteView data, PreferredBacking preferredBacking) {
  if (isValidUTF8(data)) {
    const std::string_view text =
        trimmingWhitespaceAndNewlines(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    if (text.starts_with(kBeginMarker)) return fromPemString(text, preferredBacking);
  }
  return fromDerData(data, preferredBacking);
}

std::shared_ptr<Certificate> Certificate::fromContentsOf(const std::filesystem::path& file,
                                                         PreferredBacking preferredBacking) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return nullptr;
  const Data content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return nullptr;
  return fromPemOrDERData(content, preferredBacking);
}

std::shared_ptr<Certificate> Certificate::fromBase64DER(std::string_view text, PreferredBacking preferredBacking) {
  auto der = base64Decoded(text);
  if (!der) return nullptr;
  return fromDerData(*der, preferredBacking);
}

Certificate::Backing Certificate::backing() const {
  return certificateBacking_->isSecurityFramework() ? Backing::appleSecurity : Backing::openSSL;
}

std::string Certificate::base64DER() const { return base64Encoded(derData()); }

std::string Certificate::pemString() const { return pemText("CERTIFICATE", derData()); }

std::string Certificate::pemChainString() const {
  std::string text = pemString();
  for (auto link = chainedCertificate_; link; link = link->chainedCertificate_) {
    text += '\n';
    text += link->pemString();
  }
  return text;
}

std::vector<Data> Certificate::derChain() const {
  std::vector<Data> chain{derData()};
  for (auto link = chainedCertificate_; link; link = link->chainedCertificate_) chain.push_back(link->derData());
  return chain;
}

std::vector<std::string> Certificate::base64DERChain() const {
  std::vector<std::string> chain{base64DER()};
  for (auto link = chainedCertificate_; link; link = link->chainedCertificate_) chain.push_back(link->base64DER());
  return chain;
}

bool Certificate::optionalEquals(const std::shared_ptr<Certificate>& a, const std::shared_ptr<Certificate>& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

nlohmann::json Certificate::encode() const { return nlohmann::json{{"pemData", pemChainString()}}; }

std::shared_ptr<Certificate> Certificate::decode(const nlohmann::json& encoded) {
  if (!encoded.is_object() || !encoded.contains("pemData")) {
    throw CertificateDecodingError(CertificateDecodingError::Kind::keyNotFound, "pemData",
                                   "No value associated with key \"pemData\"");
  }
  const auto& value = encoded.at("pemData");
  if (!value.is_string()) {
    throw CertificateDecodingError(CertificateDecodingError::Kind::typeMismatch, "pemData",
                                   "Expected a text under key \"pemData\"");
  }
  auto certificate = fromPemString(value.get<std::string>(), PreferredBacking::automatic);
  if (!certificate) {
    throw CertificateDecodingError(CertificateDecodingError::Kind::dataCorrupted, "pemData",
                                   "Invalid certificate PEM data");
  }
  return certificate;
}

std::string_view rawValue(Certificate::Backing backing) {
  return backing == Certificate::Backing::appleSecurity ? "AppleSecurity" : "OpenSSL";
}

std::optional<Certificate::Backing> certificateBackingFromRawValue(std::string_view text) {
  if (text == "AppleSecurity") return Certificate::Backing::appleSecurity;
  if (text == "OpenSSL") return Certificate::Backing::openSSL;
  return std::nullopt;
}

}  // namespace corvantis::crypto
