#include "CorvantisCrypto/Certificates/URLSessionTrust.hpp"

namespace corvantis::crypto {

namespace {

// Leaf first, each linked to the next; empty when one does not decode.
std::vector<std::shared_ptr<Certificate>> decodedChain(const std::vector<Data>& certificates) {
  std::vector<std::shared_ptr<Certificate>> chain;
  for (const auto& der : certificates) {
    auto made = Certificate::fromDerData(der);
    if (!made) return {};
    if (!chain.empty()) chain.back()->setChainedCertificate(made);
    chain.push_back(std::move(made));
  }
  return chain;
}

}  // namespace

std::shared_ptr<Certificate> linkedCertificateChain(const std::vector<Data>& certificates) {
  auto chain = decodedChain(certificates);
  return chain.empty() ? nullptr : chain.front();
}

std::shared_ptr<ServerTrust> serverTrust(const platform::URLServerTrust& trust) {
  const auto chain = decodedChain(trust.certificates);
  if (chain.empty()) return nullptr;
  return ServerTrust::create(chain, ServerTrust::Policy::ssl(trust.host));
}

bool evaluateURLServerTrust(const std::string& host, const std::vector<Data>& certificates) {
  auto trust = serverTrust(platform::URLServerTrust{host, certificates});
  return trust && trust->evaluate();
}

void installURLSessionServerTrust() { platform::URLSession::setServerTrustEvaluator(evaluateURLServerTrust); }

}  // namespace corvantis::crypto
