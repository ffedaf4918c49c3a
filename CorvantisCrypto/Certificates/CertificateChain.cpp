#include "CorvantisCrypto/Certificates/Certificate.hpp"

#include <unordered_set>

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

namespace corvantis::crypto {

std::string Certificate::chainPEM() const {
  std::string text;
  for (const Certificate* next = chainedCertificate_.get(); next != nullptr; next = next->chainedCertificate_.get()) {
    if (!text.empty()) text += '\n';
    text += next->pemString();
  }
  return text;
}

void Certificate::setChain(const std::vector<std::shared_ptr<Certificate>>& chain) {
  chainedCertificate_.reset();
  Certificate* previous = this;
  for (const auto& next : chain) {
    previous->chainedCertificate_ = next;
    previous = next.get();
  }
  // A list naming a certificate twice, or a last link leading back into the list, would make a
  // cycle that every chain walk follows forever: the link that closes it is cut.
  std::unordered_set<const Certificate*> seen{this};
  for (Certificate* at = this; at->chainedCertificate_ != nullptr; at = at->chainedCertificate_.get()) {
    if (!seen.insert(at->chainedCertificate_.get()).second) {
      at->chainedCertificate_.reset();
      break;
    }
  }
}

}  // namespace corvantis::crypto
