#include "helper-networking/Security/KRCertificate.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

// Certificate text comes from files and peers. What is read must write out and read back as
// the same chain.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto certificate = kr::KRCertificate::certificateWithPEMString(text);
    if (certificate) {
        auto again = kr::KRCertificate::certificateWithPEMString(certificate->certificatesAsPEM());
        if (!again || !again->isEqualToCertificate(certificate.get())) __builtin_trap();
        (void)certificate->issuer();
        (void)certificate->publicKeyHash();
    }
    (void)kr::KRCertificate::certificateWithData(kr::Data(data, data + size));
    return 0;
}
