#include "CorvantisCrypto/Certificates/Certificate.hpp"

namespace corvantis::crypto {

std::vector<std::shared_ptr<Certificate>> Certificate::chainedCertificates() const {
  std::vector<std::shared_ptr<Certificate>> chain;
  for (auto next = chainedCertificate_; next; next = next->chainedCertificate_) chain.push_back(next);
  return chain;
}

std::vector<const Certificate*> Certificate::certificateChain() const {
  std::vector<const Certificate*> chain{this};
  for (const Certificate* next = chainedCertificate_.get(); next != nullptr; next = next->chainedCertificate_.get())
    chain.push_back(next);
  return chain;
}

std::vector<Data> Certificate::chainedCertificatesDER() const {
  std::vector<Data> ders;
  for (const Certificate* next = chainedCertificate_.get(); next != nullptr; next = next->chainedCertificate_.get())
    ders.push_back(next->derData());
  return ders;
}

}  // namespace corvantis::crypto
