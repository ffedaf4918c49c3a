/*
 * Reads one setting out of a configuration, giving nothing unless the first command's first
 * parameter has a known term before a colon. The second command is looked at only after the first
 * is accepted, so a cached certificate never comes back alone.
 */
#include "Tamberlyn/Editor/SystemIdentitySetting.hpp"

#include "CorvantisCore/Configuration/VPNConfiguration.hpp"
#include "CorvantisCrypto/Certificates/Certificate.hpp"

namespace tamberlyn {

using corvantis::crypto::Certificate;

std::optional<SystemIdentitySetting> readSystemIdentitySetting(const corvantis::VPNConfiguration& configuration) {
  auto parameters = configuration.getMetaCommand("system-identity");
  if (!parameters || parameters->empty()) return std::nullopt;
  const std::string& first = parameters->front();
  const size_t colon = first.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string term = first.substr(0, colon);
  if (term != "thumbprint" && term != "fingerprint" && term != "thumb") return std::nullopt;
  SystemIdentitySetting setting;
  // Only the first colon splits: "thumb:AB:CD" gives "AB:CD". The text is kept as written, without
  // a change of case or a check, and may be empty.
  setting.fingerprint = first.substr(colon + 1);
  setting.onToken = parameters->size() > 1 && (*parameters)[1] == "token";
  if (auto cached = configuration.getMetaCommand("system-identity-cached"); cached && !cached->empty())
    setting.cachedCertificate = Certificate::fromBase64DER(cached->front());
  return setting;
}

}  // namespace tamberlyn
