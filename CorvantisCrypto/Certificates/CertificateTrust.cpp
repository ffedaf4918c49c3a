// Server-trust evaluation of certificates, with the user's say where a failure allows it.
#include <memory>

#include "CorvantisCrypto/Certificates/Certificate.hpp"
#include "CorvantisCrypto/Certificates/ServerTrust.hpp"
#include "CorvantisCrypto/Certificates/ServerTrustPanel.hpp"
#include "CorvantisCrypto/Certificates/TextHelpers.hpp"

namespace corvantis::crypto {

namespace {

using State = Certificate::CertificateTrustState;

bool isStanding(ServerTrust::Result result) {
  return result == ServerTrust::Result::deny || result == ServerTrust::Result::fatalTrustFailure;
}

// The chain with this certificate at its head, as shared objects: the head is a copy read
// back from its DER form, since the evaluated object need not be shared.
std::vector<std::shared_ptr<Certificate>> chainOf(const Certificate& head) {
  auto copy = Certificate::fromDerData(head.derData(), Certificate::PreferredBacking::openSSL);
  if (!copy) return {};
  copy->setChainedCertificate(head.chainedCertificate());
  return certificateChainList(copy);
}

State askUser(const ServerTrust& trust, std::string_view host, std::string_view applicationName) {
  auto accepted = std::make_shared<bool>(false);
  showServerTrustPanel(applicationName, host, trust, accepted);
  return *accepted ? State::trusted : State::untrusted;
}

}  // namespace

std::optional<Certificate::CertificateTrustState> certificateTrustStateFromRawValue(int value) {
  switch (value) {
    case 0: return State::trusted;
    case 1: return State::denied;
    case 2: return State::untrusted;
    default: return std::nullopt;
  }
}

Certificate::CertificateTrustState Certificate::evaluateServerTrust(
    std::string_view host, bool promptUser, std::string_view applicationName,
    const std::shared_ptr<Certificate>& anchorCertificate) const {
  const std::string_view trimmed = trimmingWhitespaceAndNewlines(host);
  if (trimmed.empty()) return State::untrusted;
  return evaluateServerTrustTrimmedHost(trimmed, promptUser, applicationName, anchorCertificate);
}

Certificate::CertificateTrustState Certificate::evaluateServerTrustTrimmedHost(
    std::string_view trimmedHost, bool promptUser, std::string_view applicationName,
    const std::shared_ptr<Certificate>& anchorCertificate) const {
  auto trust = ServerTrust::create(chainOf(*this), ServerTrust::Policy::ssl(std::string(trimmedHost)));
  if (!trust) return State::untrusted;
  // An anchor that cannot be read is left out; the system's roots still count.
  if (anchorCertificate) trust->setAnchorCertificates(certificateChainList(anchorCertificate));
  trust->setAnchorCertificatesOnly(false);
  if (trust->evaluate()) return State::trusted;
  if (isStanding(trust->trustResult())) return State::denied;
  if (promptUser) return askUser(*trust, trimmedHost, applicationName);
  return State::untrusted;
}

Certificate::CertificateTrustState Certificate::evaluateTrust(const std::shared_ptr<Certificate>& certificateAuthority,
                                                              const std::optional<std::string>& host,
                                                              bool promptUser,
                                                              std::string_view applicationName) const {
  std::optional<std::string> trimmedHost;
  if (host) {
    const std::string_view trimmed = trimmingWhitespaceAndNewlines(*host);
    if (!trimmed.empty()) trimmedHost = std::string(trimmed);
  }
  if (!certificateAuthority) return State::untrusted;
  auto trust = ServerTrust::create(chainOf(*this), trimmedHost ? ServerTrust::Policy::ssl(*trimmedHost)
                                                                             : ServerTrust::Policy::basicX509());
  if (!trust) return State::untrusted;
  if (!trust->setAnchorCertificates(certificateChainList(certificateAuthority))) return State::untrusted;
  trust->setAnchorCertificatesOnly(true);
  if (trust->evaluate()) return State::trusted;
  if (isStanding(trust->trustResult())) return State::denied;
  if (trimmedHost && promptUser) return askUser(*trust, *trimmedHost, applicationName);
  return State::untrusted;
}

}  // namespace corvantis::crypto
