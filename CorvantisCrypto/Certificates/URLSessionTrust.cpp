#include "CorvantisCrypto/Certificates/URLSessionTrust.hpp"

namespace corvantis::crypto {

std::shared_ptr<ServerTrust> serverTrust(const platform::URLServerTrust& trust) {
  std::vector<std::shared_ptr<Certificate>> chain;
  for (const auto& der : trust.certificates) {
    auto made = Certificate::fromDerData(der);
    if (!made) return nullptr;
    if (!chain.empty()) chain.back()->setChainedCertificate(made);
    chain.push_back(std::move(made));
  }
  return ServerTrust::create(chain, ServerTrust::Policy::ssl(trust.host));
}

bool evaluateURLServerTrust(const std::string& host, const std::vector<Data>& certificates) {
  auto trust = serverTrust(platform::URLServerTrust{host, certificates});
  return trust && trust->evaluate();
}

void installURLSessionServerTrust() { platform::URLSession::setServerTrustEvaluator(evaluateURLServerTrust); }

}  // namespace corvantis::crypto
